#include "mail/MaildirSender.h"

#include "mail/MailCommon.h"
#include "mail/Maildir.h"

namespace lw {

// Maildir files keep LF line ends; the envelope is not recorded (the header names both ends).
int CMaildirSender::Send(const std::string& message, const std::string& /*from*/, const std::string& /*to*/,
                         std::string* error)
{
    return DeliverToMaildir(m_path, ToLf(message), error);
}

} // namespace lw
