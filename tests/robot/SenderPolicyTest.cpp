#include "robot/SenderPolicy.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(SenderPolicyTest, OnlyListedAddressesAndDomains)
{
    const CSenderPolicy policy({"Captain@Ship.example", "@fleet.example", "  "}, 10);
    struct Case
    {
        const char* from;
        bool allowed;
    };
    const Case cases[] = {
        {"captain@ship.example", true},
        {"The Captain <CAPTAIN@ship.example>", true},
        {"cook@fleet.example", true},
        {"cook@sub.fleet.example", false},
        {"cook@fleet.example.evil", false},
        {"mate@ship.example", false},
        {"captain@ship.example.evil", false},
        {"\"captain@ship.example\" <x@evil.example>", false},
        {"", false},
        {"@fleet.example", false},
        {"nobody", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(policy.IsAllowed(c.from), c.allowed) << c.from;
    EXPECT_FALSE(CSenderPolicy({}, 10).IsAllowed("captain@ship.example"));
}

TEST(SenderPolicyTest, RequestsPerHourPerSender)
{
    CSenderPolicy policy({"@ship.example"}, 2);
    const auto start = CSenderPolicy::Clock::now();
    EXPECT_TRUE(policy.TakeRequest("a@ship.example", start));
    EXPECT_TRUE(policy.TakeRequest("A <A@ship.example>", start + std::chrono::minutes(1)));
    EXPECT_FALSE(policy.TakeRequest("a@ship.example", start + std::chrono::minutes(2)));
    EXPECT_TRUE(policy.TakeRequest("b@ship.example", start + std::chrono::minutes(2))); // each their own
    EXPECT_TRUE(policy.TakeRequest("a@ship.example", start + std::chrono::minutes(60)));
    EXPECT_FALSE(policy.TakeRequest("a@ship.example", start + std::chrono::minutes(60)));
}

} // namespace
} // namespace lw
