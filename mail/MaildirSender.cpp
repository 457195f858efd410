#include "mail/MaildirSender.h"

#include "mail/MailCommon.h"
#include "mail/Maildir.h"

namespace lw {

// Maildir files keep LF line ends; the envelope is not recorded (the header names both ends).
CMailResult CMaildirSender::Send(const std::string& message, const std::string& /*from*/,
                                 const std::string& /*to*/)
{
    return DeliverToMaildir(m_path, ToLf(message));
}

} // namespace lw
