/*
 * Tests the reading of Authentication-Results header values and the sender check built on it.
 * ParseAuthenticationResults turns one field value into a CAuthenticationResults: an authserv-id,
 * a valid flag, and method results with their typed properties. CheckSenderAuthentication takes a
 * list of field values, the authserv-id to heed and a sender address, and returns an authenticated
 * flag with a reason text. The first test flattens each parse through Summary and compares whole
 * strings. The second checks the verdict, and that the reason contains a given fragment, treating
 * the first vector entry as the topmost field.
 */
#include "robot/AuthenticationResults.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

// "method=result type.name=value ..." of every result, to compare whole readings at a glance.
std::string Summary(const CAuthenticationResults& field)
{
    // An invalid reading still carries the authserv-id it reached, so the summary keeps it and
    // appends the mark. When no id could be read the id is empty, which is why some expected
    // summaries are just " INVALID" with a leading space.
    std::string text = field.authservId + (field.valid ? "" : " INVALID");
    // Comments and the version are absent from the reading, so they never show here. A field
    // saying none has no results, so its summary is the id alone, as in "mx.home.example".
    for (const CAuthResult& result : field.results) {
        // A property with an empty name, such as reason, prints as its type alone, so reason="good
        // sig" reads "reason=good sig". Quoted values come back unquoted.
        text += "; " + result.method + "=" + result.result;
        for (const CAuthProperty& property : result.properties)
            text += " " + property.type + (property.name.empty() ? "" : "." + property.name) + "=" +
                    property.value;
    }
    return text;
}

// Each case pairs a raw value, folded, commented and quoted as servers emit it, with the summary
// expected. Every broken case expects only the id read so far plus the mark, never a partial list
// of results.
TEST(AuthenticationResultsTest, ReadsWhatServersWrite)
{
    struct Case
    {
        const char* value;
        const char* summary;
    };
    // A trailing ';' after the last result is accepted, as the dmarc=fail case shows. An empty
    // result between semicolons, a result after none, or a non-numeric method version makes the
    // whole field invalid.
    const Case cases[] = {
        // Exim, folded over lines as it arrives.
        {" mx.home.example;\r\n\tiprev=pass (mail.ship.example) smtp.remote-ip=2001:db8::25;\r\n"
         "\tspf=pass smtp.mailfrom=ship.example;\r\n\tdkim=pass header.d=ship.example header.s=s1 "
         "header.a=rsa-sha256;\r\n\tdmarc=pass header.from=ship.example",
         "mx.home.example; iprev=pass smtp.remote-ip=2001:db8::25; spf=pass smtp.mailfrom=ship.example; "
         "dkim=pass header.d=ship.example header.s=s1 header.a=rsa-sha256; dmarc=pass "
         "header.from=ship.example"},
        // Comments anywhere, nested and with quoted characters; base64 and '@' in values.
        {"mx.google.com;\r\n       dkim=pass header.i=@ship.example header.s=2021 header.b=Ab+/c9=;\r\n"
         "       spf=pass (google.com: domain of a@ship.example (really \\) here) designates 192.0.2.1 "
         "as permitted sender) smtp.mailfrom=a@ship.example",
         "mx.google.com; dkim=pass header.i=@ship.example header.s=2021 header.b=Ab+/c9=; spf=pass "
         "smtp.mailfrom=a@ship.example"},
        // Letter case, a version, a method version, reason, quoted values, space around '=' and '.'.
        {"(comment first) \"mx.home.example\" 1; DKIM/1 = PASS reason=\"good sig\" Header . D = "
         "\"ship.example\"",
         "mx.home.example; dkim=pass reason=good sig header.d=ship.example"},
        {"mx.home.example; none", "mx.home.example"},
        {"mx.home.example 1 ; none (nothing checked)", "mx.home.example"},
        {"mx.home.example; dmarc=fail (p=reject) header.from=ship.example;",
         "mx.home.example; dmarc=fail header.from=ship.example"},
        {"mx.home.example; spf=pass smtp.mailfrom=\"odd name\"@ship.example",
         "mx.home.example; spf=pass smtp.mailfrom=odd name@ship.example"},
        // Broken: read as far as its authserv-id, and no further.
        {"mx.home.example", "mx.home.example INVALID"},
        {"mx.home.example; dkim", "mx.home.example INVALID"},
        {"mx.home.example; dkim=", "mx.home.example INVALID"},
        {"mx.home.example; dkim=pass header.d", "mx.home.example INVALID"},
        {"mx.home.example; dkim=pass header.d=", "mx.home.example INVALID"},
        {"mx.home.example; dkim=pass (unclosed comment", "mx.home.example INVALID"},
        {"mx.home.example; dkim=pass header.d=\"unclosed", "mx.home.example INVALID"},
        {"mx.home.example; dkim=pass; ; spf=pass", "mx.home.example INVALID"},
        {"mx.home.example; none; dkim=pass header.d=ship.example", "mx.home.example INVALID"},
        {"mx.home.example; dkim/x=pass", "mx.home.example INVALID"},
        {"\"mx.home.example", " INVALID"},
        {"; dkim=pass", " INVALID"},
        {"", " INVALID"},
        {"(only a comment)", " INVALID"},
    };
    for (const Case& c : cases) {
        // Prints the raw value on any failure, since two inputs can share one expected summary.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Summary(ParseAuthenticationResults(c.value)), c.summary);
    }
}

TEST(AuthenticationResultsTest, OnlyTheTrustedServersTopmostFieldVouches)
{
    constexpr const char* Trusted = "mx.home.example";
    struct Case
    {
        const char* name;
        std::vector<std::string> fields;
        bool authenticated;
        // Fragment the reason must contain. An empty string is found in any reason, so it is used
        // where only the verdict matters.
        const char* reasonHas;
    };
    // Only the first field whose authserv-id equals Trusted, ignoring letter case, decides. A
    // later field with that id is not consulted even when the first says fail, none or cannot be
    // read. Fields of other servers, above or below it, leave the verdict unchanged.
    const Case cases[] = {
        {"dmarc pass", {" mx.home.example; dmarc=pass header.from=ship.example"}, true, "dmarc=pass"},
        {"dmarc pass naming no domain", {"mx.home.example; dmarc=pass"}, true, "dmarc=pass"},
        {"dkim pass, d", {"mx.home.example; dkim=pass header.d=Ship.Example."}, true, "header.d"},
        {"dkim pass, i", {"mx.home.example; dkim=pass header.i=captain@ship.example"}, true, "header.i"},
        {"spf pass", {"mx.home.example; spf=pass smtp.mailfrom=bounce@ship.example"}, true, "spf=pass"},
        {"spf pass, domain only", {"mx.home.example; spf=pass smtp.mailfrom=ship.example"}, true, "spf"},
        {"authserv-id in other letter case", {"MX.Home.Example; dkim=pass header.d=ship.example"}, true, ""},
        {"one of several results",
         {"mx.home.example; spf=fail smtp.mailfrom=x.example; dkim=pass header.d=ship.example"},
         true,
         "dkim=pass"},
        {"no field", {}, false, "no Authentication-Results of mx.home.example"},
        {"another server's pass",
         {"mx.other.example; dmarc=pass header.from=ship.example"},
         false,
         "no Authentication-Results"},
        {"a look-alike authserv-id",
         {"mx.home.example.evil; dmarc=pass"},
         false,
         "no Authentication-Results"},
        {"dkim fail", {"mx.home.example; dkim=fail header.d=ship.example"}, false, "dkim=fail"},
        {"spf softfail", {"mx.home.example; spf=softfail smtp.mailfrom=ship.example"}, false, "softfail"},
        {"none", {"mx.home.example; none"}, false, "(none)"},
        {"dkim pass for another domain",
         {"mx.home.example; dkim=pass header.d=evil.example"},
         false,
         "dkim=pass header.d=evil.example"},
        {"dkim pass for a parent domain", {"mx.home.example; dkim=pass header.d=example"}, false, "no pass"},
        {"dkim pass for a sub-domain",
         {"mx.home.example; dkim=pass header.d=mail.ship.example"},
         false,
         "no pass"},
        {"spf pass for another domain",
         {"mx.home.example; spf=pass smtp.mailfrom=x@evil.example"},
         false,
         "no pass"},
        {"spf pass of the HELO name", {"mx.home.example; spf=pass smtp.helo=ship.example"}, false, "no pass"},
        {"dmarc pass for another From",
         {"mx.home.example; dmarc=pass header.from=evil.example"},
         false,
         "no pass"},
        {"a forged pass below the server's fail",
         {"mx.home.example; dkim=fail header.d=ship.example",
          "mx.home.example; dkim=pass header.d=ship.example"},
         false,
         "dkim=fail"},
        {"a forged pass below the server's none",
         {"mx.home.example; none", "mx.home.example; dmarc=pass header.from=ship.example"},
         false,
         "no pass"},
        {"a forged pass below a field the server wrote badly",
         {"mx.home.example; dkim=pass header.d", "mx.home.example; dkim=pass header.d=ship.example"},
         false,
         "cannot be read"},
        {"the server's pass above another server's fail",
         {"mx.home.example; dkim=pass header.d=ship.example", "mx.other.example; dkim=fail"},
         true,
         ""},
        {"another server's field above the trusted one",
         {"mx.other.example; dkim=fail", "mx.home.example; spf=pass smtp.mailfrom=ship.example"},
         true,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CSenderAuthentication check =
            CheckSenderAuthentication(c.fields, Trusted, "captain@ship.example");
        EXPECT_EQ(check.authenticated, c.authenticated);
        EXPECT_NE(check.reason.find(c.reasonHas), std::string::npos) << check.reason;
    }
    EXPECT_FALSE(CheckSenderAuthentication({"mx.home.example; dmarc=pass"}, Trusted, "nobody").authenticated);
}

} // namespace
} // namespace lw
