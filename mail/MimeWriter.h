// Writing a request mail: plain text, from the profile's address to one recipient.
#pragma once

#include "mail/MailSystem.h"

#include <string>

namespace lw {

// The whole mail (CR LF line ends): US-ASCII and 7bit wherever the texts allow it, since robots
// read the raw text; UTF-8 and quoted-printable otherwise. Control characters in the subject
// become spaces, so it cannot start a header line of its own. Throws std::exception only when
// the mail library fails.
std::string ComposeTextMail(const std::string& from, const CMailRecipient& to, const std::string& subject,
                            const std::string& noteText);

} // namespace lw
