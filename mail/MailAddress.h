// Mail addresses as this gateway accepts them: a plain dot-atom local part and a host name or
// [IPv4] literal, no quoted local parts, no comments.
#pragma once

#include "mail/MailSystem.h"

#include <optional>
#include <string>

namespace lw {

bool IsValidLocalPart(const std::string& local);
bool IsValidMailDomain(const std::string& domain);
bool IsValidMailAddress(const std::string& address);

// "user@domain", "<user@domain>" or "Display Name <user@domain>" (the name may be quoted).
std::optional<CMailRecipient> ParseRecipient(const std::string& text);

// login name @ host name, for a profile without a From address.
std::string FallbackMailAddress();

} // namespace lw
