/*
 * Reduces From values and allow-list entries to bare lower-case addresses, then matches a sender
 * against the entries: either the whole address, or its domain for an entry that starts with '@'.
 */
#include "robot/SenderPolicy.h"

#include "resources/AsciiCase.h"

namespace lw {
std::string BareAddress(std::string_view from)
{
    const std::size_t open = from.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = from.find('>', open);
        from = from.substr(open + 1,
                           close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    }
    while (!from.empty() && (from.front() == ' ' || from.front() == '\t'))
        from.remove_prefix(1);
    while (!from.empty() && (from.back() == ' ' || from.back() == '\t'))
        from.remove_suffix(1);
    return AsciiLowered(from);
}

// Entries that reduce to nothing are dropped, so each kept entry has a first character for
// IsAllowed to test.
CSenderPolicy::CSenderPolicy(const std::vector<std::string>& allowed)
{
    for (const std::string& entry : allowed) {
        const std::string bare = BareAddress(entry);
        if (!bare.empty())
            m_allowed.push_back(bare);
    }
}

bool CSenderPolicy::IsAllowed(std::string_view senderAddress) const
{
    const std::string sender = BareAddress(senderAddress);
    const std::size_t at = sender.rfind('@');
    if (sender.empty() || at == std::string::npos || at == 0 || at + 1 == sender.size())
        return false;
    const std::string_view domain = std::string_view(sender).substr(at);
    for (const std::string& entry : m_allowed) {
        if (entry == sender || (entry.front() == '@' && entry == domain))
            return true;
    }
    return false;
}

} // namespace lw
