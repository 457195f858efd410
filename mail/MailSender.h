// Where mail is handed over for delivery: one implementation per transport (SMTP, sendmail,
// Maildir). Owned and used by one thread: the mail system's.
#pragma once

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
    // the envelope sender. MailOk, MailRefused (refused for good), MailUnreachable (try again
    // later) or MailFailure, with the reason in *error. Throws nothing.
    virtual int Send(const std::string& message, const std::string& from, const std::string& to,
                     std::string* error) = 0;
};

} // namespace lw
