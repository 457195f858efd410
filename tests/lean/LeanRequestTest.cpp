/*
 * Checks the request mail. ComposeRequest writes a CRequest as field lines under a version line,
 * gateway first, ended by a signature line. ReadRequest finds the version line, gets the key for
 * the named gateway through a callback, and checks the signature and each field. The tests cover
 * round trips, what mail does to text, tampering, signed text that breaks the language, the bounds
 * on have lines, and the PageBudget and PageBase readers of page fields. ComposeRequest throws
 * invalid_argument for values the text cannot carry, and ReadRequest answers nullopt with a
 * one-line reason.
 */
#include "lean/LeanRequest.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace lw::lean {
namespace {

constexpr std::string_view Gateway = "user@ship.example";
constexpr std::string_view OtherGateway = "mate@ship.example";

class LeanRequestTest : public ::testing::Test
{
protected:
    // A second known gateway with its own key, so naming it in a request signed with m_key fails
    // on the signature rather than on the lookup.
    CKey m_key = NewKey();
    CKey m_otherKey = NewKey();

    // The key lookup given to ReadRequest: two known gateways, and nullopt for any other, which
    // reads as an unknown gateway. The lambda holds this, so it must not outlive the fixture.
    std::function<std::optional<CKey>(std::string_view)> Keys() const
    {
        return [this](std::string_view gateway) -> std::optional<CKey> {
            if (gateway == Gateway)
                return m_key;
            if (gateway == OtherGateway)
                return m_otherKey;
            return std::nullopt;
        };
    }

    // The pages test URL shapes: a query with an escape and a fragment, a punycode host with a raw
    // UTF-8 path, and a field with an empty value. The resend entry lists parts 2 and 3 of a
    // bundle, have lists bodies by URL and 16-digit short hash, and fields holds an unknown field
    // whose value has blanks.
    static CRequest Sample()
    {
        CRequest request;
        request.gateway = std::string(Gateway);
        request.time = 1765957200;
        request.nonce = "0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e";
        request.maxMailKB = 256;
        request.pages = {{17, "http://example.org/", {{"mode", "lean"}, {"budget", "40000"}}},
                         {18, "https://example.net/a?b=c&d=%20#x", {}},
                         {19, "http://xn--caf-dma.example/caf\xc3\xa9.html", {{"have", ""}}}};
        request.resend = {{"5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c", {2, 3}}};
        request.have = {{"http://example.org/site.css", "8c1e04a9b2d3f570"},
                        {"http://example.org/logo.png?v=2", "00ff00ff00ff00ff"}};
        request.fields = {{"x-later", "a value with blanks"}};
        return request;
    }

    std::optional<CRequest> Read(std::string_view body, std::string& why) const
    {
        return ReadRequest(body, Keys(), why);
    }
};

// Sizes are asserted before each loop. ASSERT returns from this function, so no loop indexes past
// a shorter vector.
void ExpectSame(const CRequest& read, const CRequest& sent)
{
    EXPECT_EQ(read.gateway, sent.gateway);
    EXPECT_EQ(read.time, sent.time);
    EXPECT_EQ(read.nonce, sent.nonce);
    EXPECT_EQ(read.maxMailKB, sent.maxMailKB);
    ASSERT_EQ(read.pages.size(), sent.pages.size());
    for (std::size_t i = 0; i < sent.pages.size(); ++i) {
        EXPECT_EQ(read.pages[i].id, sent.pages[i].id);
        EXPECT_EQ(read.pages[i].url, sent.pages[i].url);
        EXPECT_EQ(read.pages[i].fields, sent.pages[i].fields);
    }
    ASSERT_EQ(read.resend.size(), sent.resend.size());
    for (std::size_t i = 0; i < sent.resend.size(); ++i) {
        EXPECT_EQ(read.resend[i].bundle, sent.resend[i].bundle);
        EXPECT_EQ(read.resend[i].parts, sent.resend[i].parts);
    }
    ASSERT_EQ(read.have.size(), sent.have.size());
    for (std::size_t i = 0; i < sent.have.size(); ++i) {
        EXPECT_EQ(read.have[i].url, sent.have[i].url);
        EXPECT_EQ(read.have[i].hash, sent.have[i].hash);
    }
    EXPECT_EQ(read.fields, sent.fields);
}

// `count` held bodies whose lines as written take `lineBytes` each.
std::vector<CHeld> HeldBodies(std::size_t count, std::size_t lineBytes)
{
    const std::size_t fixed = std::string_view("have: 0123456789abcdef \n").size();
    std::vector<CHeld> held;
    for (std::size_t i = 0; i < count; ++i) {
        std::string url = "http://example.org/" + std::to_string(i) + "/";
        url.resize(lineBytes - fixed, 'x');
        held.push_back({url, "0123456789abcdef"});
    }
    return held;
}

// Replaces the first match only, and records a failure if there is none.
std::string Replaced(std::string text, std::string_view from, std::string_view to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string WithCrLf(std::string_view text)
{
    std::string crlf;
    for (char c : text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    return crlf;
}

TEST_F(LeanRequestTest, ReadsBackWhatWasComposedAsReadableText)
{
    const CRequest sent = Sample();
    const std::string body = ComposeRequest(sent, m_key);
    EXPECT_EQ(body.rfind("LETTERWEB-REQUEST 1\ngateway: user@ship.example\n", 0), 0u) << body;
    // Page fields follow the URL as name=value in name order, so budget comes before mode.
    EXPECT_NE(body.find("\npage: 17 http://example.org/ budget=40000 mode=lean\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("\nresend: 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c 2 3\n"), std::string::npos) << body;
    // A have line gives the short hash before the URL.
    EXPECT_NE(body.find("\nhave: 8c1e04a9b2d3f570 http://example.org/site.css\n"), std::string::npos) << body;
    EXPECT_TRUE(IsLeanRequest(body));

    std::string why;
    const auto read = Read(body, why);
    ASSERT_TRUE(read) << why;
    ExpectSame(*read, sent);

    // With no pages, resends or unknown fields, the request still reads back.
    CRequest empty = Sample();
    empty.pages.clear();
    empty.resend.clear();
    empty.fields.clear();
    const auto emptyRead = Read(ComposeRequest(empty, m_key), why);
    ASSERT_TRUE(emptyRead) << why;
    ExpectSame(*emptyRead, empty);
}

// What mail programs and servers do to a text on the way, and what it must survive.
TEST_F(LeanRequestTest, ReadsThroughWhatMailDoesToText)
{
    const std::string body = ComposeRequest(Sample(), m_key);
    // The signature must still hold with CR LF ends, a greeting before the body, and a footer
    // after the signature line that even holds another version line. It must also hold with blanks
    // added at the end of the gateway line, and with quoted text and blank lines around. So lines
    // after the signature are not read as fields, and trailing blanks do not change what is
    // checked.
    const std::string cases[] = {
        WithCrLf(body),
        "Hello robot,\n\nplease fetch these.\n\n" + body,
        body + "\n-- \nSent from the bridge\nLETTERWEB-REQUEST 2\n",
        Replaced(body, "\ntime:", "   \ntime:"), // trailing blanks dropped by some programs, added by others
        WithCrLf("> quoted earlier mail\r\n\r\n" + body + "\r\n\r\n"),
    };
    for (const std::string& text : cases) {
        std::string why;
        const auto read = Read(text, why);
        ASSERT_TRUE(read) << why << "\n" << text;
        ExpectSame(*read, Sample());
    }
}

TEST_F(LeanRequestTest, RefusesTamperedText)
{
    const std::string body = ComposeRequest(Sample(), m_key);
    // 11 is the length of 'signature: ', and +5 changes the sixth digit.
    const std::size_t signatureAt = body.find("signature: ") + 11;
    std::string otherSignature = body;
    otherSignature[signatureAt + 5] = otherSignature[signatureAt + 5] == 'a' ? 'b' : 'a';
    struct Case
    {
        const char* what;
        std::string text;
        const char* why; // a word of the reason given
    };
    // A changed, added or removed signed line fails on the signature. A blank line inside the
    // fields, or a field continued on a line that starts with a blank, is refused as a field.
    // Naming another known gateway fails its signature, and an unknown one fails the lookup. The
    // version line must say version 1 exactly and start its line.
    const Case cases[] = {
        {"changed URL", Replaced(body, "http://example.org/", "http://example.com/"), "signature"},
        {"changed page field", Replaced(body, "mode=lean", "mode=full"), "signature"},
        {"changed page id", Replaced(body, "page: 18 ", "page: 81 "), "signature"},
        {"changed time", Replaced(body, "time: 1765957200", "time: 1765957201"), "signature"},
        {"changed nonce", Replaced(body, "nonce: 0f8e", "nonce: 1f8e"), "signature"},
        {"changed size", Replaced(body, "max-mail-kb: 256", "max-mail-kb: 2048"), "signature"},
        {"changed signature", otherSignature, "signature"},
        {"no signature", Replaced(body, "signature: ", "signatur: "), "signature"},
        {"line added", Replaced(body, "resend:", "page: 20 http://evil.example/\nresend:"), "signature"},
        {"blank line added", Replaced(body, "\nnonce:", "\n\nnonce:"), "field"},
        {"line removed", Replaced(body, "page: 18 https://example.net/a?b=c&d=%20#x\n", ""), "signature"},
        {"held hash changed", Replaced(body, "have: 8c1e", "have: 9c1e"), "signature"},
        {"held URL changed", Replaced(body, "org/site.css", "org/evil.css"), "signature"},
        {"held line removed", Replaced(body, "have: 00ff00ff00ff00ff http://example.org/logo.png?v=2\n", ""),
         "signature"},
        {"field split", Replaced(body, " budget=40000", "\n budget=40000"), "field"},
        {"gateway of another key", Replaced(body, "gateway: user@", "gateway: mate@"), "signature"},
        {"unknown gateway", Replaced(body, "gateway: user@", "gateway: cook@"), "unknown gateway"},
        {"gateway twice", Replaced(body, "time:", "gateway: user@ship.example\ntime:"), "twice"},
        {"no version line", Replaced(body, "LETTERWEB-REQUEST 1", "LETTERWEB-REQUEST 2"),
         "LETTERWEB-REQUEST 1"},
        {"version line indented", Replaced(body, "LETTERWEB-REQUEST 1", " LETTERWEB-REQUEST 1"), "LETTERWEB"},
        {"empty", "", "LETTERWEB"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(Read(c.text, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    }

    std::string why;
    const CKey wrongKey = NewKey();
    // Signed with a key no gateway has, a well-formed request fails on its signature.
    EXPECT_FALSE(Read(ComposeRequest(Sample(), wrongKey), why));
    EXPECT_NE(why.find("signature"), std::string::npos) << why;
}

// Text signed with the right key that still breaks the language: refused, saying where.
TEST_F(LeanRequestTest, RefusesSignedTextThatReadsWrong)
{
    // The version line and gateway that every case shares; time and nonce are added or left out
    // per case.
    const std::string head = "LETTERWEB-REQUEST 1\ngateway: user@ship.example\n";
    const std::string time = "time: 1765957200\n";
    const std::string nonce = "nonce: 0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e\n";
    struct Case
    {
        const char* what;
        std::string fields;
        const char* why;
    };
    // Time and nonce are required: the nonce as 32 lowercase hex digits, and a time that is not
    // negative. Page ids must fit, page field names are lowercase, and budget runs from 1 to
    // 1000000. Base and have hashes must be 16 lowercase hex digits, never a full 64-digit digest.
    // No field may hold a control byte, and held URLs may hold no blank.
    const Case cases[] = {
        {"no time", nonce, "time"},
        {"no nonce", time, "nonce"},
        {"short nonce", time + "nonce: 0f8e\n", "nonce"},
        {"upper-case nonce", time + "nonce: 0F8E0F8E0F8E0F8E0F8E0F8E0F8E0F8E\n", "nonce"},
        {"negative time", "time: -5\n" + nonce, "time"},
        {"time twice", time + time + nonce, "twice"},
        {"mail size below the least", time + nonce + "max-mail-kb: 31\n", "largest mail"},
        {"mail size no number", time + nonce + "max-mail-kb: lots\n", "largest mail"},
        {"page without URL", time + nonce + "page: 17\n", "page line"},
        {"page id no number", time + nonce + "page: x17 http://example.org/\n", "page id"},
        {"page id too large", time + nonce + "page: 99999999999999999999 http://example.org/\n", "page id"},
        {"page field without =", time + nonce + "page: 17 http://example.org/ lean\n", "page field"},
        {"page field twice", time + nonce + "page: 17 http://example.org/ mode=a mode=b\n", "page field"},
        {"page field name", time + nonce + "page: 17 http://example.org/ Mode=lean\n", "page field"},
        {"page field value with a tab", time + nonce + "page: 17 http://example.org/ mode=le\tan\n",
         "page field"},
        {"unknown field with a control byte", time + nonce + "x-new: a\x01b\n", "control byte"},
        {"URL with control", time + nonce + "page: 17 http://example.org/\x01\n", "control"},
        {"page id twice", time + nonce + "page: 17 http://a.example/\npage: 17 http://b.example/\n", "twice"},
        {"resend without parts", time + nonce + "resend: 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c\n", "resend"},
        {"resend part 0", time + nonce + "resend: 5d1c5d1c5d1c5d1c5d1c5d1c5d1c5d1c 0\n", "resend part"},
        {"no field", time + nonce + "just words\n", "no field"},
        {"budget 0", time + nonce + "page: 17 http://example.org/ budget=0\n", "page field"},
        {"budget too large", time + nonce + "page: 17 http://example.org/ budget=1000001\n", "page field"},
        {"budget no number", time + nonce + "page: 17 http://example.org/ budget=100k\n", "page field"},
        {"budget empty", time + nonce + "page: 17 http://example.org/ budget=\n", "page field"},
        {"base no short hash", time + nonce + "page: 17 http://example.org/ base=0123456789abcde\n",
         "page field"},
        {"base upper case", time + nonce + "page: 17 http://example.org/ base=0123456789ABCDEF\n",
         "page field"},
        {"held without URL", time + nonce + "have: 0123456789abcdef\n", "have line"},
        {"held without hash", time + nonce + "have: http://example.org/a.css\n", "have line"},
        {"held hash short", time + nonce + "have: 0123456789abcde http://example.org/a.css\n", "have line"},
        {"held hash upper case", time + nonce + "have: 0123456789ABCDEF http://example.org/a.css\n",
         "have line"},
        {"held hash a full digest", time + nonce + "have: " + std::string(64, 'a') + " http://example.org/\n",
         "have line"},
        {"held URL with blank", time + nonce + "have: 0123456789abcdef http://example.org/a b\n",
         "have line"},
        {"held URL with control", time + nonce + "have: 0123456789abcdef http://example.org/\x01\n",
         "have line"},
    };
    for (const Case& c : cases) {
        const std::string text = head + c.fields;
        // Signed correctly, so only the reading of the fields can refuse it.
        const std::string body = text + "signature: " + Signature(m_key, text) + "\n";
        std::string why;
        EXPECT_FALSE(Read(body, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
    // Without max-mail-kb the gateway's default holds; unknown fields are kept.
    const std::string text = head + time + nonce + "x-new: 1\n";
    std::string why;
    const auto read = Read(text + "signature: " + Signature(m_key, text) + "\n", why);
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(read->maxMailKB, 1024);
    EXPECT_EQ(read->fields.at("x-new"), "1");
}

TEST_F(LeanRequestTest, ComposingRefusesWhatTheTextCannotCarry)
{
    // Each case is Sample with one change, and composing it must throw.
    const auto with = [](auto change) {
        CRequest request = Sample();
        change(request);
        return request;
    };
    // The cases include a duplicate page id and unknown fields named page, signature or have,
    // which would write lines of another meaning into the signed text. A newline or a leading
    // blank in an unknown value is refused too. The last two cases overflow the have bounds:
    // MostHeldBytes / 200 + 1 lines of 200 bytes exceed MostHeldBytes by at most one line.
    const CRequest cases[] = {
        with([](CRequest& r) { r.pages[0].url = "http://example.org/a b"; }),
        with([](CRequest& r) { r.pages[0].url = "http://example.org/\r\nsignature: x"; }),
        with([](CRequest& r) { r.pages[0].url = ""; }),
        with([](CRequest& r) {
            r.pages[0].fields = {{"Mode", "lean"}};
        }),
        with([](CRequest& r) {
            r.pages[0].fields = {{"mode", "le an"}};
        }),
        with([](CRequest& r) { r.pages[1].id = 17; }),
        with([](CRequest& r) { r.pages[1].id = -1; }),
        with([](CRequest& r) { r.gateway = "user @ship.example"; }),
        with([](CRequest& r) { r.gateway = ""; }),
        with([](CRequest& r) { r.nonce = "xyz"; }),
        with([](CRequest& r) { r.time = -1; }),
        with([](CRequest& r) { r.maxMailKB = 16; }),
        with([](CRequest& r) { r.resend[0].bundle = "5d1c"; }),
        with([](CRequest& r) { r.resend[0].parts = {}; }),
        with([](CRequest& r) { r.resend[0].parts = {0}; }),
        with([](CRequest& r) {
            r.fields = {{"page", "1 http://evil.example/"}};
        }),
        with([](CRequest& r) {
            r.fields = {{"signature", "x"}};
        }),
        with([](CRequest& r) {
            r.fields = {{"x-new", "two\nlines"}};
        }),
        with([](CRequest& r) {
            r.fields = {{"x-new", " padded"}};
        }),
        with([](CRequest& r) {
            r.fields = {{"have", "0123456789abcdef http://example.org/"}};
        }),
        with([](CRequest& r) { r.pages[0].fields["budget"] = "0"; }),
        with([](CRequest& r) { r.pages[0].fields["budget"] = "1000001"; }),
        with([](CRequest& r) { r.pages[0].fields["base"] = "not-a-hash"; }),
        with([](CRequest& r) { r.have[0].hash = "8C1E04A9B2D3F570"; }),
        with([](CRequest& r) { r.have[0].hash = ""; }),
        with([](CRequest& r) { r.have[0].url = "http://example.org/a b"; }),
        with([](CRequest& r) { r.have[0].url = ""; }),
        with([](CRequest& r) { r.have = HeldBodies(MostHeldLines + 1, 64); }),
        with([](CRequest& r) { r.have = HeldBodies(MostHeldBytes / 200 + 1, 200); }),
    };
    for (const CRequest& request : cases)
        EXPECT_THROW(ComposeRequest(request, m_key), std::invalid_argument);
}

// The gateway bounds what it lists; the robot refuses a request past the bounds rather than
// reading an unbounded list.
TEST_F(LeanRequestTest, HeldBodiesAreBounded)
{
    struct Case
    {
        const char* what;
        std::size_t count, lineBytes;
        bool fits;
    };
    // At the bounds, the request reads back; one line more, by count or by bytes, and composing
    // throws. MostHeldBytes / 256 lines of 256 bytes stay within MostHeldBytes, and one line more
    // does not.
    const Case cases[] = {
        {"the most lines", MostHeldLines, 64, true},
        {"a line more", MostHeldLines + 1, 64, false},
        {"the most bytes", MostHeldBytes / 256, 256, true},
        {"a line past the bytes", MostHeldBytes / 256 + 1, 256, false},
    };
    for (const Case& c : cases) {
        CRequest request = Sample();
        request.have = HeldBodies(c.count, c.lineBytes);
        if (c.fits) {
            std::string why;
            const auto read = Read(ComposeRequest(request, m_key), why);
            ASSERT_TRUE(read) << c.what << ": " << why;
            ExpectSame(*read, request);
            continue;
        }
        EXPECT_THROW(ComposeRequest(request, m_key), std::invalid_argument) << c.what;
        // Signed by hand, as a gateway that does not bound them would.
        std::string text = "LETTERWEB-REQUEST 1\ngateway: user@ship.example\ntime: 1\n"
                           "nonce: 0f8e0f8e0f8e0f8e0f8e0f8e0f8e0f8e\n";
        for (const CHeld& held : request.have)
            text += "have: " + held.hash + " " + held.url + "\n";
        std::string why;
        // Written by hand so the reader meets the oversize list that ComposeRequest would refuse.
        // Time 1 and no pages are enough for the other fields.
        EXPECT_FALSE(Read(text + "signature: " + Signature(m_key, text) + "\n", why)) << c.what;
        EXPECT_NE(why.find("held bodies"), std::string::npos) << c.what << ": " << why;
    }
}

TEST(LeanRequestFieldsTest, BudgetAndBaseOfAPage)
{
    struct Case
    {
        std::map<std::string, std::string> fields;
        std::optional<std::size_t> budget;
        std::optional<std::string> base;
    };
    // Budget is read in units of 1024 bytes: 1 gives 1024, and 1000000 gives 1024000000. A budget
    // of 0 and an upper-case base both read as nothing, as does a missing field.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{{"budget", "1"}, {"base", "0123456789abcdef"}}, 1024, "0123456789abcdef"},
        {{{"budget", "1000000"}}, std::size_t{1000000} * 1024, std::nullopt},
        {{{"budget", "0"}, {"base", "0123456789ABCDEF"}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const CPageRequest page{1, "http://example.org/", c.fields};
        EXPECT_EQ(PageBudget(page), c.budget);
        EXPECT_EQ(PageBase(page), c.base);
    }
}

TEST(LeanRequestKindTest, KnowsItsVersionLine)
{
    // The version line may follow other text or end the body without a newline. It must start its
    // line and say version 1 exactly, so version 10 and text before it on its line are refused.
    EXPECT_TRUE(IsLeanRequest("LETTERWEB-REQUEST 1\r\ngateway: x\r\n"));
    EXPECT_TRUE(IsLeanRequest("Hi\n\nLETTERWEB-REQUEST 1"));
    EXPECT_FALSE(IsLeanRequest("SEND http://example.org/\n"));
    EXPECT_FALSE(IsLeanRequest("LETTERWEB-REQUEST 10\n"));
    EXPECT_FALSE(IsLeanRequest("see LETTERWEB-REQUEST 1\n"));
}

} // namespace
} // namespace lw::lean
