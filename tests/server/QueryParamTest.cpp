// Query parameters of the local pages: only the table's escapes are decoded, and a name is found
// as a plain substring.
#include "server/QueryParam.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(UnescapeUrl, DecodesOnlyTheTableEscapes)
{
    const struct
    {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a%20b%2Fc%2fd", "a b/c/d"},
        {"a%26b+c", "a%26b+c"}, // ampersand stays escaped, plus is not a space
        {"%60", "`"},
        {"%27", "%27"}, // apostrophe is not in the table
        {"%25%3A%3F%2B%41", "%25%3A%3F%2B%41"},
        {"%09%22%3c%3C%3e%3E%5b%5B%5c%5C%5d%5D%5e%5E%7b%7B%7c%7C%7d%7D%7e%7E", "\t\"<<>>[[\\\\]]^^{{||}}~~"},
        {"%252f", "%252f"}, // a decoded character never forms a new escape
        {"%2", "%2"},
        {"%", "%"},
        {"100%", "100%"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnescapeUrl(c.text), c.expected) << c.text;
}

TEST(QueryParam, FirstSubstringWins)
{
    const struct
    {
        const char* query;
        const char* name;
        const char* expected;
    } cases[] = {
        {"id=3&rid=5", "rid", "5"},
        {"id=3&rid=5", "id", "3"},
        {"rid=5&id=3", "id", "5"}, // "id=" is found inside "rid=" first
        {"url=", "url", ""},
        {"a=1", "url", ""},
        {"http://localserver/browse.lwx?url=*a%20b*&cont=x", "url", "*a b*"},
        {"http://localserver/browse.lwx?url=a+b&cont=%22q%22", "cont", "\"q\""},
        {"x?sts=2&sts=3", "sts", "2"},
        {"x?ord=4", "ord", "4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QueryParam(c.query, c.name), c.expected) << c.query << " / " << c.name;
}

} // namespace
} // namespace lw
