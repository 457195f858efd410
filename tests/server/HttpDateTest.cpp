/*
 * Checks the HTTP date helpers. HttpDateText writes a time in one fixed GMT form, and
 * ParseHttpDate reads the three request forms into an optional time. DigitsValue and MonthIndex
 * each read a single field of a date.
 */
#include "server/HttpDate.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

constexpr std::time_t Nov6Of1994 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, WritesTheOneForm)
{
    EXPECT_EQ(HttpDateText(Nov6Of1994), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDateText(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(HttpDateText(2145916799), "Thu, 31 Dec 2037 23:59:59 GMT");
}

TEST(HttpDate, ParsesThreeForms)
{
    struct DateCase
    {
        const char* text;
        std::optional<std::time_t> expected;
    };
    // Besides the three forms, the table fixes the lenient rules: month names match in any case,
    // the zone word may be anything or missing, and an unknown month reads as 13. Minute 75,
    // minute 60 and second 60 are expected to give no value, yet hour 25 rolls over to 25 - 8 = 17
    // hours past the base time. Year 0, a missing ", ", a five-digit year and cut-off text give no
    // value.
    const DateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", Nov6Of1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", Nov6Of1994},
        {"Sun Nov  6 08:49:37 1994", Nov6Of1994},
        {"Sun, 06 NOV 1994 08:49:37 GMT", Nov6Of1994},
        {"Sun, 06 Nov 1994 08:49:37 PST", Nov6Of1994}, // zone text ignored
        {"Sun, 06 Nov 1994 08:49:37", Nov6Of1994},
        {"Wednesday, 06-Nov-50 08:49:37 GMT", 2551337377}, // 50 is 2050
        {"Monday, 06-Nov-51 08:49:37 GMT", -572886623},    // 51 is 1951
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 789382177},      // unknown month is 13: January 1995
        {"Sun, 06 Nov 1994 08:75:37 GMT", std::nullopt},   // minute 75 normalises to 15
        {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},           // second 60 carries into the minute
        {"Sun, 06 Nov 1994 25:49:37 GMT", Nov6Of1994 + 17 * 3600}, // hour 25 is the next day
        {"Sun, 06 Nov 0000 08:49:37 GMT", std::nullopt},           // year 0
        {"Sunday 06-Nov-94 08:49:37 GMT", std::nullopt},           // RFC 850 without ", "
        {"", std::nullopt},
        {"Sun", std::nullopt},
        {"Sun,", std::nullopt},
        {"Sun, 06 Nov 99999 08:49:37 GMT", std::nullopt},
        {"Thu, 31 Dec 2037 23:59:59 GMT", 2145916799},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(ParseHttpDate(c.text), c.expected) << c.text;
}

TEST(HttpDate, FieldHelpers)
{
    // Leading spaces are skipped, as in the space-padded day of the third form, and an empty field
    // reads as 0.
    EXPECT_EQ(DigitsValue(" 6"), 6);
    EXPECT_EQ(DigitsValue("08"), 8);
    EXPECT_EQ(DigitsValue(""), 0);
    // Any text that is not one of the twelve names, even a two-letter prefix, gives 13.
    EXPECT_EQ(MonthIndex("jan"), 1);
    EXPECT_EQ(MonthIndex("DeC"), 12);
    EXPECT_EQ(MonthIndex("no"), 13);
    EXPECT_EQ(MonthIndex("xyz"), 13);
}

} // namespace
} // namespace lw
