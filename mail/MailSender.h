// Where mail is handed over for delivery: one implementation per transport (SMTP, sendmail,
// Maildir). Owned and used by one thread: the mail system's.
#pragma once

#include "mail/MailResult.h"

#include <string>

namespace lw {

class CMailSender
{
public:
    virtual ~CMailSender() = default;

    // Opens the connection now, so that a refused log-on shows at once. Throws the mail
    // library's exceptions.
    virtual void Connect() {}
    virtual void Disconnect(bool /*polite*/) {}

    // Hands over one whole mail (CR LF line ends, header and body) for one recipient; from is
    // the envelope sender. Ok, Refused (refused for good), Unreachable (try again later) or
    // Failure, with the reason. Throws nothing.
    virtual CMailResult Send(const std::string& message, const std::string& from, const std::string& to) = 0;
};

} // namespace lw
