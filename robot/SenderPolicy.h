// Who the robot answers: only senders on the allow-list. A robot that fetched for anyone would be
// an open relay for the web. (How often each may ask is kept in the robot's state file.)
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw {

class CSenderPolicy
{
public:
    // Entries are addresses ("user@ship.example") or whole domains ("@ship.example"), compared
    // without letter case. An empty list allows nobody.
    explicit CSenderPolicy(const std::vector<std::string>& allowed);

    bool IsAllowed(std::string_view senderAddress) const;

private:
    std::vector<std::string> m_allowed;
};

// The bare address of a From value: "Name <user@host>" gives "user@host", in lower case.
std::string BareAddress(std::string_view from);

} // namespace lw
