// Mail addresses: the ones this gateway sends to (a plain dot-atom local part and a host name or
// [IPv4] literal), and the mailbox a received mail's From field names, in whatever form a mail
// program writes it.
#pragma once

#include "mail/MailSystem.h"

#include <optional>
#include <string>
#include <string_view>

namespace lw {

bool IsValidLocalPart(const std::string& local);
bool IsValidMailDomain(const std::string& domain);
bool IsValidMailAddress(const std::string& address);

// "user@domain", "<user@domain>" or "Display Name <user@domain>" (the name may be quoted).
std::optional<CMailRecipient> ParseRecipient(const std::string& text);

// A mailbox reduced to what identifies it.
struct CMailbox
{
    std::string local{};  // unquoted
    std::string domain{}; // a host name or [IPv4] literal, as written
};

// The one mailbox a header field's text names: "user@host", "<user@host>" or "Name <user@host>",
// with comments, quoted display names and quoted local parts. A display name may hold "@" and
// "." (mail programs write the address there), but it never decides: the address in the angle
// brackets does. Nothing for anything else: no mailbox or several, a group, a source route,
// text after the address, an unbalanced quote or comment, a domain that is no host name.
std::optional<CMailbox> ParseMailbox(std::string_view text);
// The mailbox as an address: the local part quoted only where it must be.
std::string MailboxText(const CMailbox& mailbox);
// Both texts name a mailbox and it is the same one: the whole local part and the whole domain
// equal, letters A to Z in either case. Local parts are compared without case because routers
// keep their addresses in lower case, and mail systems deliver them so.
bool IsSameMailbox(std::string_view a, std::string_view b);

// login name @ host name, for a profile without a From address.
std::string FallbackMailAddress();

} // namespace lw
