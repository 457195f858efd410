// Who the robot answers, and how often: only senders on the allow-list, each at most so many
// requests an hour. A robot that fetched for anyone would be an open relay for the web.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class CSenderPolicy
{
public:
    using Clock = std::chrono::steady_clock;

    // Entries are addresses ("user@ship.example") or whole domains ("@ship.example"), compared
    // without letter case. An empty list allows nobody.
    CSenderPolicy(const std::vector<std::string>& allowed, int requestsPerHour);

    bool IsAllowed(std::string_view senderAddress) const;
    // TRUE and counts the request when the sender has requests left in the last hour.
    bool TakeRequest(std::string_view senderAddress, Clock::time_point now = Clock::now());

private:
    std::vector<std::string> m_allowed;
    int m_requestsPerHour;
    std::map<std::string, std::deque<Clock::time_point>> m_recent;
};

// The bare address of a From value: "Name <user@host>" gives "user@host", in lower case.
std::string BareAddress(std::string_view from);

} // namespace lw
