/*
 * Checks that a From field is admitted only when its address, compared without regard to case and
 * taken from inside angle brackets, equals a listed address or sits directly in a listed @domain,
 * and that an empty list admits nobody.
 */
#include "robot/SenderPolicy.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(SenderPolicyTest, OnlyListedAddressesAndDomains)
{
    // The blank entry must match nothing: the cases with an empty From and a bare "@fleet.example"
    // stay refused.
    const CSenderPolicy policy({"Captain@Ship.example", "@fleet.example", "  "});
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
    // With no entries at all, even an address listed above is refused.
    EXPECT_FALSE(CSenderPolicy({}).IsAllowed("captain@ship.example"));
}

} // namespace
} // namespace lw
