// The three robot types: request mails byte for byte, reply recognition and URL extraction,
// and where each finds the page.
#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/MimeReader.h"
#include "mail/W3mailRouter.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace lw {
namespace {

const std::string Dashes(20, '-');

// Builds the router for a type string. Any type other than "agora" or "w3mail" yields a getweb
// router. The name defaults to "Robot" where a test does not look at the subject.
std::unique_ptr<CRouter> MakeRouter(std::string_view type, std::string_view address,
                                    std::string_view returnAddress, std::string_view name = "Robot")
{
    if (type == "agora")
        return std::make_unique<CAgoraRouter>(address, returnAddress, name);
    if (type == "w3mail")
        return std::make_unique<CW3mailRouter>(address, returnAddress, name);
    return std::make_unique<CGetwebRouter>(address, returnAddress, name);
}

// A URL that brings the body to `bodyLength` characters; its characters name their position,
// so a break in the wrong place shows.
std::string UrlForBody(std::string_view command, std::size_t bodyLength)
{
    std::string url = "http://example.org/";
    // Appends the letters a to z, then a again, until command plus URL reach the wanted length.
    // For example, "GET " (4) with length 73 needs 69 URL characters: the 19 of the base plus 50
    // letters.
    for (std::size_t i = 0; command.size() + url.size() < bodyLength; ++i)
        url += static_cast<char>('a' + i % 26);
    // Cuts back when the base alone is already too long. "SOURCE " (7) with length 7 leaves an
    // empty URL, which is the first compose case. The length must be at least the command's
    // length.
    url.resize(bodyLength - command.size());
    return url;
}

TEST(Router, KeepsAddressesInLowerCaseAndTheNameAsGiven)
{
    // Mixed-case addresses show that both are lowercased on construction while the name keeps its
    // case.
    const CAgoraRouter router("Robot@Example.ORG", "Reply@EXAMPLE.org", "MiXed");
    EXPECT_EQ(router.Address(), "robot@example.org");
    EXPECT_EQ(router.ReturnAddress(), "reply@example.org");
    EXPECT_EQ(router.Name(), "MiXed");
    EXPECT_EQ(router.GetType(), "agora");
    // Each type reports the same string that MakeRouter selects it by.
    EXPECT_EQ(CW3mailRouter("a", "b", "c").GetType(), "w3mail");
    EXPECT_EQ(CGetwebRouter("a", "b", "c").GetType(), "getweb");
}

// Twenty dashes are the dash line the agora tests use to open and close the header that comes
// before the page. The 70-dash case shows that longer lines count as well.
TEST(Router, ComposesRequestsWithTheirLineBreaks)
{
    // Each case gives the body length before breaking and, in order, the lengths of the lines it
    // must be broken into.
    struct ComposeCase
    {
        const char* type;
        std::size_t bodyLength; // command and URL, before breaking
        std::vector<std::size_t> lines;
    };
    // Agora breaks after 72 characters, and w3mail and getweb after 73; every later line holds at
    // most 70. So 143 agora characters become 72, 70 and 1, while 73 w3mail characters still fit
    // on one line. The lengths sit on each side of every break.
    const ComposeCase cases[] = {
        {"agora", 7, {7}}, // empty URL
        {"agora", 72, {72}},
        {"agora", 73, {72, 1}},
        {"agora", 107, {72, 35}},
        {"agora", 120, {72, 48}},
        {"agora", 142, {72, 70}},
        {"agora", 143, {72, 70, 1}},
        {"w3mail", 72, {72}},
        {"w3mail", 73, {73}},
        {"w3mail", 74, {73, 1}},
        {"w3mail", 107, {73, 34}},
        {"w3mail", 120, {73, 47}},
        {"w3mail", 143, {73, 70}},
        {"w3mail", 144, {73, 70, 1}},
        {"getweb", 73, {73}},
        {"getweb", 120, {73, 47}},
        {"getweb", 144, {73, 70, 1}},
    };
    for (const ComposeCase& c : cases) {
        const auto router = MakeRouter(c.type, "Robot@Example.org", "reply@example.org", "Router1");
        // This is the command each robot expects in front of the URL. Its characters count towards
        // the first line's length.
        const std::string_view command = c.type == std::string_view("agora")    ? "SOURCE "
                                         : c.type == std::string_view("w3mail") ? "GET "
                                                                                : "GET SOURCE ";
        // Agora lines are joined by a bare CRLF. The other two types end each broken line with a
        // backslash before the CRLF.
        const std::string_view separator = c.type == std::string_view("agora") ? "\r\n" : "\\\r\n";
        const std::string url = UrlForBody(command, c.bodyLength);
        const std::string raw = std::string(command) + url;

        // Rebuilds the expected body by slicing command plus URL into the case's line lengths,
        // joining the slices with the separator and ending with one CRLF.
        std::string expected;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (i > 0)
                expected += separator;
            expected += raw.substr(offset, c.lines[i]);
            offset += c.lines[i];
        }
        expected += "\r\n";
        // The line lengths must add up to the whole body. A case with a wrong sum fails here
        // instead of being checked against a cut expectation.
        ASSERT_EQ(offset, raw.size()) << c.type << " " << c.bodyLength;

        std::string recipient, subject, body;
        // ComposeRequest returns 0 and fills three out-parameters. The recipient is the request
        // address in lower case, and the subject carries the router's name after a fixed prefix.
        EXPECT_EQ(router->ComposeRequest(url, recipient, subject, body), 0);
        EXPECT_EQ(body, expected) << c.type << " " << c.bodyLength;
        EXPECT_EQ(recipient, "robot@example.org");
        EXPECT_EQ(subject, "Letterweb Gateway|Router Router1");
    }
}

struct ParseCase
{
    const char* sender;
    const char* subject;
    ReplyCode expected;
    const char* url; // expected URL; untouched unless the result is ReplyOk
};

// Runs each case against one router. url starts as "untouched", so any result other than ReplyOk
// also proves that ParseReply left it alone.
void CheckParse(const CRouter& router, const std::vector<ParseCase>& cases)
{
    for (const ParseCase& c : cases) {
        // The designated initializers set only sender and subject; every other message field keeps
        // its default.
        const CMailMessage message{.senderAddress = c.sender, .subject = c.subject};
        std::string url = "untouched";
        EXPECT_EQ(router.ParseReply(message, url), c.expected) << c.sender << " | " << c.subject;
        EXPECT_EQ(url, c.expected == ReplyOk ? c.url : "untouched") << c.subject;
    }
}

TEST(AgoraRouter, ParsesReplies)
{
    const CAgoraRouter router("agora@example.org", "Reply@Example.org", "Agora");
    // Agora replies come from the return address, compared without case and also inside angle
    // brackets; the request address counts as someone else. The marker is exactly "(URL: ", with
    // that case and one space. It needs a closing ")" and a URL of at least one character. Text
    // before the marker does not matter, and the first marker wins.
    CheckParse(router,
               {
                   {"reply@example.org", "Page (URL: http://a.example/x)", ReplyOk, "http://a.example/x"},
                   {"Robot <REPLY@EXAMPLE.ORG>", "(URL: http://a/)", ReplyOk, "http://a/"},
                   {"agora@example.org", "(URL: http://a/)", ReplyNotOurs, ""}, // request address only
                   {"someone@else.example", "(URL: http://a/)", ReplyNotOurs, ""},
                   {"reply@example.org", "no marker", ReplyUnusable, ""},
                   {"reply@example.org", "(URL: http://a/", ReplyUnusable, ""},
                   {"reply@example.org", "(URL: )", ReplyUnusable, ""},
                   {"reply@example.org", "(URL:http://a/)", ReplyUnusable, ""},
                   {"reply@example.org", "(url: http://a/)", ReplyUnusable, ""},
                   {"reply@example.org", "x) (URL: http://a/)", ReplyOk, "http://a/"},
                   {"reply@example.org", "(URL: http://a/) (URL: http://b/)", ReplyOk, "http://a/"},
               });
}

// A URL may itself hold ")": of the ends the subject allows, the longest URL that was asked for
// wins, else the first ")" closes it.
TEST(AgoraRouter, UrlWithParenthesesIsTheOneRequested)
{
    // The ")" inside this URL is what ParseReply alone cuts short, at "Mercury_(planet".
    const std::string mercury = "http://en.example.org/wiki/Mercury_(planet)";
    struct CandidateCase
    {
        const char* label;
        std::string subject;
        std::set<std::string> requested;
        std::string expected;
    };
    // When nothing is asked for, or the longer reading was not asked for, the URL ends at the
    // first ")" after the marker, as ParseReply returns it. For example, in "f)x)" asking for both
    // "f" and "f)x" yields the longer "f)x".
    const CandidateCase cases[] = {
        {"one pair inside", "Re: page (URL: " + mercury + ")", {mercury}, mercury},
        {"one pair, nothing asked for",
         "Re: page (URL: " + mercury + ")",
         {},
         "http://en.example.org/wiki/Mercury_(planet"},
        {"text after the marker's end", "(URL: " + mercury + ") (200 OK)", {mercury}, mercury},
        {"nested",
         "(URL: http://a.example/f((x))y)",
         {"http://a.example/f((x))y"},
         "http://a.example/f((x))y"},
        {"nested, shorter one asked for",
         "(URL: http://a.example/f((x))y)",
         {"http://a.example/f((x)"},
         "http://a.example/f((x)"},
        {"unbalanced opening",
         "(URL: http://a.example/f(x)",
         {"http://a.example/f(x"},
         "http://a.example/f(x"},
        {"unbalanced closing",
         "(URL: http://a.example/f)x)",
         {"http://a.example/f)x"},
         "http://a.example/f)x"},
        {"both asked for: the longest",
         "(URL: http://a.example/f)x)",
         {"http://a.example/f", "http://a.example/f)x"},
         "http://a.example/f)x"},
        {"plain URL", "(URL: http://a.example/)", {"http://a.example/"}, "http://a.example/"},
    };
    const CAgoraRouter router("agora@example.org", "reply@example.org", "Agora");
    for (const CandidateCase& c : cases) {
        const CMailMessage message{.senderAddress = "reply@example.org", .subject = c.subject};
        std::string url;
        // The subject must parse first. url then holds the first-")" reading that ChooseReplyUrl
        // falls back to.
        ASSERT_EQ(router.ParseReply(message, url), ReplyOk) << c.label;
        // UrlCandidates lists the readings the subject allows. ChooseReplyUrl keeps the longest
        // one its predicate accepts, and otherwise keeps url.
        const auto candidates = router.UrlCandidates(message);
        const std::string chosen = ChooseReplyUrl(
            candidates, url, [&](const std::string& candidate) { return c.requested.count(candidate) > 0; });
        EXPECT_EQ(chosen, c.expected) << c.label;
    }
    // The static form takes the subject text alone. An empty URL or a missing marker gives no
    // candidate, even when the text holds other parentheses.
    EXPECT_TRUE(CAgoraRouter::UrlCandidates("(URL: )").empty());
    EXPECT_TRUE(CAgoraRouter::UrlCandidates("no marker (x)").empty());
}

TEST(W3mailRouter, ParsesReplies)
{
    const CW3mailRouter router("w3mail@example.org", "w3reply@example.org", "W3");
    // w3mail replies come from the return address, in any case. The subject needs "get " in lower
    // case with its space. The URL is everything after the first one, spaces and later "get"
    // included, so "get a get b" yields "a get b". A bare "get " is usable with an empty URL,
    // unlike the agora marker.
    CheckParse(router, {
                           {"w3reply@example.org", "get http://a/", ReplyOk, "http://a/"},
                           {"W3REPLY@example.org", "Re: get http://a/ b", ReplyOk, "http://a/ b"},
                           {"w3reply@example.org", "get a get b", ReplyOk, "a get b"},
                           {"w3reply@example.org", "get ", ReplyOk, ""},
                           {"w3reply@example.org", "GET http://a/", ReplyUnusable, ""},
                           {"w3reply@example.org", "get", ReplyUnusable, ""},
                           {"w3mail@example.org", "get http://a/", ReplyNotOurs, ""},
                       });
}

TEST(GetwebRouter, ParsesReplies)
{
    const CGetwebRouter router("GetWeb@Example.org", "other@example.org", "GW");
    // getweb knows its robot by the request address, not the return address. The URL is the text
    // between "<URL:" and the next ">", taken as it stands, so a leading space stays. A ">" ahead
    // of the marker, an empty URL, a missing ">" or a space before the colon each leave the reply
    // unusable.
    CheckParse(router, {
                           {"getweb@example.org", "Re: <URL:http://a/>", ReplyOk, "http://a/"},
                           {"\"Robot\" <GETWEB@EXAMPLE.ORG>", "<URL:http://a/> x", ReplyOk, "http://a/"},
                           {"getweb@example.org", "<URL: http://a/>", ReplyOk, " http://a/"},
                           {"other@example.org", "<URL:http://a/>", ReplyNotOurs, ""}, // the returned address
                           {"getweb@example.org", "> <URL:http://a/>", ReplyUnusable, ""},
                           {"getweb@example.org", "<URL:>", ReplyUnusable, ""},
                           {"getweb@example.org", "<URL:http://a/", ReplyUnusable, ""},
                           {"getweb@example.org", "<URL :http://a/>", ReplyUnusable, ""},
                           {"getweb@example.org", "get http://a/", ReplyUnusable, ""},
                       });
}

// Each router type knows its robot by the whole address, read from the From field as the mail
// carries it: look-alikes of every kind are someone else.
TEST(Router, SenderIsRecognisedByItsWholeAddress)
{
    // The accepted forms differ only in display names, comments, quoting of the local part, a
    // repeated address and header folding. Each rejected form holds the robot's address, or text
    // close to it, but the address the field carries is another one, or the field lists more than
    // one.
    const std::pair<const char*, bool> senders[] = {
        {"agora@example.org", true},
        {"Agora <AGORA@Example.ORG>", true},
        {"\"Agora Robot\" <agora@example.org> (replies)", true},
        {"\"agora\"@example.org", true},
        {"agora@example.org <agora@example.org>", true},
        {"Agora\r\n <agora@example.org>", true},
        {"agora@example.org.attacker.test", false},
        {"xagora@example.org", false},
        {"agora@xexample.org", false},
        {"agora@example.org.", false},
        {"agora+robot@example.org", false},
        {"agora%example.org@attacker.test", false},
        {"\"agora@example.org\" <evil@attacker.test>", false},
        {"agora@example.org <evil@attacker.test>", false},
        {"agora@example.org\r\n <evil@attacker.test>", false},
        {"=?us-ascii?q?agora@example.org?= <evil@attacker.test>", false},
        {"evil@attacker.test (agora@example.org)", false},
        {"\"agora@example.org\"@attacker.test", false},
        {"agora(@example.org)@attacker.test", false},
        {"agora@example.org@attacker.test", false},
        {"evil@attacker.test, agora@example.org", false},
        {"<@example.org:evil@attacker.test>", false},
        {"<agora@example.org>evil@attacker.test", false},
    };
    // The subject carries all three markers, so every router type finds its own and the sender
    // alone decides the result.
    const std::string subject = "Subject: (URL: http://a/) get http://a/ <URL:http://a/>\r\n";
    for (const char* type : {"agora", "w3mail", "getweb"}) {
        // The address replies come from is both addresses here: getweb knows its robot by the one,
        // the others by the other.
        const auto router = MakeRouter(type, "agora@example.org", "Agora@Example.org");
        for (const auto& [from, ours] : senders) {
            CMailMessage message;
            // ReadEnvelope parses the header block into the message, and the empty line after the
            // Subject ends that block. The From value goes in as raw header text, folding and
            // encoded words included.
            ReadEnvelope("From: " + std::string(from) + "\r\n" + subject + "\r\n", message);
            std::string url;
            EXPECT_EQ(router->ParseReply(message, url), ours ? ReplyOk : ReplyNotOurs)
                << type << ": " << from;
        }
        // A message without a From field is not ours, for any type.
        CMailMessage noFrom;
        ReadEnvelope(subject + "\r\n", noFrom);
        std::string url;
        EXPECT_EQ(router->ParseReply(noFrom, url), ReplyNotOurs) << type << ": no From";
    }
}

// A URL as the browser sent it may hold bytes that are not UTF-8: the request carries them
// percent-encoded, so that its text is what it says it is, and the reply naming the encoded URL
// leads back to the URL as it was sent.
TEST(Router, RequestUrlIsUtf8)
{
    // RequestUrl keeps each well-formed UTF-8 sequence and writes every other byte as %XX with
    // upper-case hex. Overlong forms, surrogates, code points beyond U+10FFFF and a lead byte cut
    // off at the end all count as ill-formed.
    const std::pair<std::string, std::string> cases[] = {
        {"http://a.example/caf\xe9.html", "http://a.example/caf%E9.html"},
        {"http://a.example/caf\xc3\xa9.html", "http://a.example/caf\xc3\xa9.html"},
        {"http://a.example/\xe2\x82\xac\xff", "http://a.example/\xe2\x82\xac%FF"},
        {"http://a.example/?q=\xc3", "http://a.example/?q=%C3"},
        {"http://a.example/\xc0\xaf", "http://a.example/%C0%AF"},                   // overlong
        {"http://a.example/\xed\xa0\x80", "http://a.example/%ED%A0%80"},            // a surrogate
        {"http://a.example/\xf4\x90\x80\x80", "http://a.example/%F4%90%80%80"},     // beyond U+10FFFF
        {"http://a.example/\xf0\x9f\x98\x80", "http://a.example/\xf0\x9f\x98\x80"}, // 4 bytes
    };
    for (const auto& [url, sent] : cases) {
        // Each pair is checked both ways: UrlOfRequest turns the sent text back into the bytes the
        // browser gave.
        EXPECT_EQ(RequestUrl(url), sent) << url;
        EXPECT_EQ(UrlOfRequest(sent), url) << sent;
    }
    // Lower-case hex decodes as well.
    EXPECT_EQ(UrlOfRequest("http://a.example/caf%e9.html"), "http://a.example/caf\xe9.html");
    // Escapes RequestUrl never writes stay. (One the browser wrote itself is sent as it is, and
    // its reply finds its row first; UrlOfRequest is the second try.)
    EXPECT_EQ(RequestUrl("http://a.example/caf%E9"), "http://a.example/caf%E9");
    // UrlOfRequest undoes only escapes that RequestUrl could have written. Those that decode to
    // ASCII or to well-formed UTF-8, and truncated ones, stay as they are, so a URL the browser
    // escaped itself comes back unchanged.
    for (const char* url :
         {"http://a.example/caf%C3%A9", "http://a.example/%41", "http://a.example/%7F", "%", "%E"})
        EXPECT_EQ(UrlOfRequest(url), url);

    // Each router type passes its URL through RequestUrl before composing, so the 0xE9 byte goes
    // out as %E9 behind each robot's command.
    const std::pair<const char*, const char*> commands[] = {
        {"agora", "SOURCE "}, {"w3mail", "GET "}, {"getweb", "GET SOURCE "}};
    for (const auto& [type, command] : commands) {
        std::string recipient, subject, body;
        MakeRouter(type, "robot@example.org", "robot@example.org")
            ->ComposeRequest("http://a.example/caf\xe9.html", recipient, subject, body);
        EXPECT_EQ(body, std::string(command) + "http://a.example/caf%E9.html\r\n") << type;
    }
}

// An empty address occurs in every sender's address; such a router would claim every mail in
// the inbox.
TEST(Router, EmptyAddressRecognisesNoSender)
{
    // Both addresses are empty and the subject holds all three markers, so only the address check
    // can turn the mail away.
    for (const char* type : {"agora", "w3mail", "getweb"}) {
        const auto router = MakeRouter(type, "", "");
        std::string url;
        const CMailMessage message{.senderAddress = "anyone@example.org",
                                   .subject = "(URL: http://a/) get http://a/ <URL:http://a/>"};
        EXPECT_EQ(router->ParseReply(message, url), ReplyNotOurs) << type;
    }
}

TEST(AgoraRouter, FindsThePageBehindTheHeader)
{
    const std::string longDashes(70, '-');
    struct ContentCase
    {
        const char* label;
        std::string note;
        std::string page;
    };
    // Whatever precedes the first dash line is dropped. After the three header lines, a closing
    // dash line is skipped but its line end is kept, so the page starts with CRLF. Without a
    // closing dash line, the page starts after the fourth CRLF, or after the last CRLF there is.
    // Dashes with no CRLF behind them, and lines ended by bare LF, are no header: the page then
    // starts at the dashes, or is the whole note. A note without dashes is the page as it is.
    const ContentCase cases[] = {
        {"no dashes", "<html>\r\nbody\r\n", "<html>\r\nbody\r\n"},
        {"empty note", "", ""},
        {"header closed by a dash line", "Intro\r\n" + Dashes + "\r\nA\r\nB\r\nC\r\n" + Dashes + "\r\n<html>",
         "\r\n<html>"},
        {"longer dash lines", longDashes + "\r\nA\r\nB\r\nC\r\n" + longDashes + "\r\n<html>", "\r\n<html>"},
        {"fourth line not dashes", Dashes + "\r\nA\r\nB\r\nC\r\n<html>\r\n", "<html>\r\n"},
        {"closing dashes without line end", Dashes + "\r\nA\r\nB\r\nC\r\n" + Dashes, Dashes},
        {"two line ends only", Dashes + "\r\nA\r\n<html>", "<html>"},
        {"no line end behind the dashes", "x" + Dashes + "<html>", Dashes + "<html>"},
        {"bare LF is no line end", Dashes + "\nA\nB\nC\n" + Dashes + "\n<html>",
         Dashes + "\nA\nB\nC\n" + Dashes + "\n<html>"},
    };
    const CAgoraRouter router("agora@example.org", "reply@example.org", "Agora");
    for (const ContentCase& c : cases) {
        // The subject always parses, so only the note text decides the page.
        const CMailMessage message{
            .senderAddress = "reply@example.org", .subject = "(URL: http://a/)", .noteText = c.note};
        // This overload of GetReplyContent fills url from the subject and content with the page
        // text.
        std::string url, content = "untouched";
        EXPECT_EQ(router.GetReplyContent(message, url, content), ReplyOk) << c.label;
        EXPECT_EQ(url, "http://a/") << c.label;
        EXPECT_EQ(content, c.page) << c.label;
    }
}

TEST(AgoraRouter, ContentOnlyForItsOwnUsableReplies)
{
    const CAgoraRouter router("agora@example.org", "reply@example.org", "Agora");
    // For a reply from another sender, or one with an empty URL, GetReplyContent returns the
    // ParseReply code and writes neither url nor content, even though the note holds text.
    const std::pair<CMailMessage, ReplyCode> cases[] = {
        {{.senderAddress = "x@example.org", .subject = "(URL: http://a/)", .noteText = "page"}, ReplyNotOurs},
        {{.senderAddress = "reply@example.org", .subject = "(URL: )", .noteText = "page"}, ReplyUnusable},
    };
    for (const auto& [message, expected] : cases) {
        std::string url = "untouched", content = "untouched";
        EXPECT_EQ(router.GetReplyContent(message, url, content), expected);
        EXPECT_EQ(url, "untouched");
        EXPECT_EQ(content, "untouched");
    }
}

class AttachmentTest : public ::testing::Test
{
protected:
    // Writes the bytes in binary mode, so zero and high bytes reach the file unchanged, and
    // returns the file's path inside the temporary folder.
    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        std::string path = m_dir.File(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // gtest builds a new fixture, and so a new CTempDir, for each test.
    test::CTempDir m_dir;
};

TEST_F(AttachmentTest, PageIsTheFirstAttachment)
{
    // 200000 bytes with a zero byte near the start and 0xFF at the end. The page must be read
    // whole and byte for byte, not as text up to the first zero.
    std::string binary(200000, 'x');
    binary[5] = '\0';
    binary[199999] = '\xff';
    const std::string page = WriteFile("page.bin", binary);
    const std::string empty = WriteFile("empty", "");
    const std::string second = WriteFile("second", "second");
    const std::string fifo = m_dir.File("fifo");
    // mkfifo creates a named pipe with owner read-write rights, for the case that must be refused
    // as not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct AttachmentCase
    {
        const char* label;
        std::vector<std::string> paths;
        ReplyCode expected;
        std::string content;
    };
    // Only the first attachment counts: an empty first file gives an empty page with ReplyOk even
    // when a second file has text. No path, an empty path, a missing file or a folder each give
    // ReplyUnusable and leave content alone.
    const AttachmentCase cases[] = {
        {"whole file, zero bytes included", {page}, ReplyOk, binary},
        {"first of two", {empty, second}, ReplyOk, ""},
        {"no attachment", {}, ReplyUnusable, "untouched"},
        {"empty path", {""}, ReplyUnusable, "untouched"},
        {"missing file", {m_dir.File("gone")}, ReplyUnusable, "untouched"},
        {"folder", {m_dir.Path()}, ReplyUnusable, "untouched"},
        // A FIFO without writer would block the read for ever.
        {"not a regular file", {fifo}, ReplyUnusable, "untouched"},
    };
    // Addresses are chosen so that each message's sender is the one its router checks: the return
    // address for w3mail, the request address for getweb.
    const CW3mailRouter w3mail("w3@example.org", "w3reply@example.org", "W3");
    const CGetwebRouter getweb("getweb@example.org", "other@example.org", "GW");
    for (const AttachmentCase& c : cases) {
        // Both routers read attachments the same way. Each message carries the subject its own
        // router recognises, with the same paths.
        const CMailMessage messages[] = {
            {.senderAddress = "w3reply@example.org", .subject = "get http://a/", .attachmentPaths = c.paths},
            {.senderAddress = "getweb@example.org", .subject = "<URL:http://a/>", .attachmentPaths = c.paths},
        };
        const CRouter* routers[] = {&w3mail, &getweb};
        // Runs each case through both routers, each with the message built for it.
        for (int i = 0; i < 2; ++i) {
            std::string url, content = "untouched";
            EXPECT_EQ(routers[i]->GetReplyContent(messages[i], url, content), c.expected)
                << c.label << " " << routers[i]->GetType();
            // url holds the subject's URL in every case, ReplyUnusable included; only content
            // stays untouched when the file fails.
            EXPECT_EQ(url, "http://a/") << c.label;
            // EXPECT_TRUE with == instead of EXPECT_EQ keeps a failure from printing both
            // 200000-byte strings.
            EXPECT_TRUE(content == c.content) << c.label << " " << routers[i]->GetType();
        }
    }
}

// Where a reply has several parts, the page is the part that is the page, with its type; parts
// that name a URL of their own come along as resources, and nothing else does.
TEST_F(AttachmentTest, PageIsThePartThatIsThePage)
{
    const std::string note = "Your page is attached.";
    const std::string html = "<html><img src=\"logo.png\"></html>";
    // The length is given so the zero bytes inside the literal are kept.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string htmlFile = WriteFile("html", html), pngFile = WriteFile("png", png),
                      otherFile = WriteFile("other", "other");
    // htmlPart is a named HTML file, imageResource an inline part at an absolute URL, and
    // imageFile an attached file named logo.png. plainNote and htmlNote are the two kinds of
    // message body.
    const CMailPartInfo htmlPart{.contentType = "text/html; charset=iso-8859-1", .fileName = "index.html"};
    const CMailPartInfo imageResource{
        .contentType = "image/png", .location = "http://a.example/logo.png", .resource = true};
    const CMailPartInfo imageFile{.contentType = "image/png", .fileName = "logo.png", .attached = true};
    const CMailPartInfo plainNote{.contentType = "text/plain; charset=utf-8"};
    const CMailPartInfo htmlNote{.contentType = "text/html; charset=utf-8"};
    // content and contentType describe the page, and resources lists, in order, the URLs of the
    // parts that came along with it.
    struct PartCase
    {
        const char* label;
        std::string url;
        std::string noteText;
        CMailPartInfo note;
        std::vector<std::string> paths;
        std::vector<CMailPartInfo> parts;
        ReplyCode expected;
        std::string content;
        std::string contentType;
        std::vector<std::string> resources;
    };
    // Paths pair with parts by index. In these cases a resource needs an absolute URL of its own
    // that is neither the requested URL nor the proxy's local server. The part at the requested
    // URL, or the file named like the URL's last segment with folders and query dropped, becomes
    // the page. An HTML body with no file, only resources, or an unreadable resource leaves the
    // reply unusable. The note's HTML version is the page only when no other part is.
    const PartCase cases[] = {
        {"related: HTML body, inline image",
         "http://a.example/",
         html,
         htmlNote,
         {pngFile},
         {imageResource},
         ReplyOk,
         html,
         "text/html; charset=utf-8",
         {"http://a.example/logo.png"}},
        {"image first, HTML second",
         "http://a.example/",
         note,
         plainNote,
         {pngFile, htmlFile},
         {imageResource, htmlPart},
         ReplyOk,
         html,
         "text/html; charset=iso-8859-1",
         {"http://a.example/logo.png"}},
        {"the file named after the URL",
         "http://a.example/img/logo.png?size=2",
         note,
         plainNote,
         {htmlFile, pngFile},
         {htmlPart, imageFile},
         ReplyOk,
         png,
         "image/png",
         {}},
        {"an image requested by itself",
         "http://a.example/pic",
         note,
         plainNote,
         {pngFile},
         {imageFile},
         ReplyOk,
         png,
         "image/png",
         {}},
        {"a resource that cannot be read leaves the reply unusable",
         "http://a.example/",
         note,
         plainNote,
         {htmlFile, m_dir.File("gone")},
         {htmlPart, imageResource},
         ReplyUnusable,
         "",
         "",
         {}},
        {"no part but resources, no HTML body",
         "http://a.example/",
         note,
         plainNote,
         {pngFile},
         {imageResource},
         ReplyUnusable,
         "",
         "",
         {}},
        {"an HTML body alone is no reply with a file",
         "http://a.example/",
         html,
         htmlNote,
         {},
         {},
         ReplyUnusable,
         "",
         "",
         {}},
        {"no URL of its own, no resource",
         "http://a.example/",
         note,
         plainNote,
         {htmlFile, otherFile},
         {htmlPart, {.location = "logo.png", .resource = true}},
         ReplyOk,
         html,
         "text/html; charset=iso-8859-1",
         {}},
        {"the part at the URL itself is the page",
         "http://a.example/logo.png",
         note,
         plainNote,
         {htmlFile, pngFile},
         {htmlPart, {.location = "http://a.example/logo.png", .resource = true}},
         ReplyOk,
         png,
         "",
         {}},
        {"the note's HTML version is no page beside a file",
         "http://a.example/",
         note,
         plainNote,
         {otherFile, pngFile},
         {{.contentType = "text/html; charset=utf-8", .noteVersion = true}, imageFile},
         ReplyOk,
         png,
         "image/png",
         {}},
        {"nor beside an HTML file",
         "http://a.example/",
         note,
         plainNote,
         {otherFile, htmlFile},
         {{.contentType = "text/html", .noteVersion = true}, htmlPart},
         ReplyOk,
         html,
         "text/html; charset=iso-8859-1",
         {}},
        {"the note's HTML version when there is nothing else",
         "http://a.example/",
         note,
         plainNote,
         {htmlFile},
         {{.contentType = "text/html", .noteVersion = true}},
         ReplyOk,
         html,
         "text/html",
         {}},
        {"nor one for the proxy's own pages",
         "http://a.example/",
         note,
         plainNote,
         {htmlFile, pngFile},
         {htmlPart, {.location = "http://localserver/browse.lwx", .resource = true}},
         ReplyOk,
         html,
         "text/html; charset=iso-8859-1",
         {}},
    };
    const CW3mailRouter router("w3@example.org", "w3reply@example.org", "W3");
    for (const PartCase& c : cases) {
        const CMailMessage message{.senderAddress = "w3reply@example.org",
                                   .subject = "get " + c.url,
                                   .noteText = c.noteText,
                                   .note = c.note,
                                   .attachmentPaths = c.paths,
                                   .attachments = c.parts};
        std::string url;
        CReplyContent reply;
        // A wrong code ends the test here; for the expected failures nothing else is checked.
        ASSERT_EQ(router.GetReplyContent(message, url, reply), c.expected) << c.label;
        if (c.expected != ReplyOk)
            continue;
        EXPECT_EQ(reply.content, c.content) << c.label;
        EXPECT_EQ(reply.contentType, c.contentType) << c.label;
        std::vector<std::string> resources;
        // Every resource in these cases is the PNG file, so each must carry its bytes and the
        // image type from its part.
        for (const auto& resource : reply.resources) {
            resources.push_back(resource.url);
            EXPECT_EQ(resource.content, png) << c.label;
            EXPECT_EQ(resource.contentType, "image/png") << c.label;
        }
        // Comparing the whole list in order also proves that no other part came along.
        EXPECT_EQ(resources, c.resources) << c.label;
    }
}

// The agora page is HTML in the body's charset, as the bytes came; the related parts beside the
// body are its resources.
TEST_F(AttachmentTest, AgoraPageIsHtmlInTheBodysCharset)
{
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const std::string pngFile = WriteFile("png", png);
    // A header of three lines between two dash lines, then a page holding the byte 0xE9, which
    // must come through as that one byte.
    const std::string body = Dashes + "\r\nA\r\nB\r\nC\r\n" + Dashes + "\r\n<p>Caf\xe9</p>";
    struct BodyCase
    {
        const char* label;
        CMailPartInfo note;
        std::string noteText;
        std::vector<CMailPartInfo> parts;
        std::string content;
        std::string contentType;
    };
    // A text body keeps its charset under text/html, and an HTML body without a charset stays
    // plain "text/html". With an empty note and an image part that is no resource, that part is
    // the page, with its own type.
    const BodyCase cases[] = {
        {"Latin-1 text",
         {.contentType = "text/plain; charset=iso-8859-1"},
         body,
         {},
         "\r\n<p>Caf\xe9</p>",
         "text/html; charset=iso-8859-1"},
        {"HTML without charset", {.contentType = "text/html"}, body, {}, "\r\n<p>Caf\xe9</p>", "text/html"},
        {"body that is no text", {}, "", {{.contentType = "image/png"}}, png, "image/png"},
    };
    const CAgoraRouter router("agora@example.org", "reply@example.org", "Agora");
    for (const BodyCase& c : cases) {
        // pngFile is the only path, so it pairs with the one part in either case.
        std::vector<std::string> paths{pngFile};
        std::vector<CMailPartInfo> parts = c.parts;
        // Cases without parts get one inline image at an absolute URL, which must come along as
        // the page's only resource. The image case brings its own part, which becomes the page, so
        // no resource is expected there.
        if (parts.empty())
            parts.push_back(
                {.contentType = "image/png", .location = "https://b.example/x.png", .resource = true});
        const CMailMessage message{.senderAddress = "reply@example.org",
                                   .subject = "(URL: http://a.example/)",
                                   .noteText = c.noteText,
                                   .note = c.note,
                                   .attachmentPaths = paths,
                                   .attachments = parts};
        std::string url;
        CReplyContent reply;
        ASSERT_EQ(router.GetReplyContent(message, url, reply), ReplyOk) << c.label;
        EXPECT_EQ(reply.content, c.content) << c.label;
        EXPECT_EQ(reply.contentType, c.contentType) << c.label;
        EXPECT_EQ(reply.resources.size(), c.parts.empty() ? 1u : 0u) << c.label;
    }
}

// The getweb router inherits the attachment reading but recognises replies by its own rules.
TEST_F(AttachmentTest, GetwebReadsThroughItsOwnRecognition)
{
    // The page file exists and is readable, so only recognition can make these cases fail.
    const std::string page = WriteFile("page", "<html>");
    const CGetwebRouter router("getweb@example.org", "reply@example.org", "GW");
    // The first subject is in w3mail form, which getweb does not recognise. The second mail comes
    // from the return address, which getweb does not take as its robot. Either way, nothing is
    // read into content.
    const std::pair<CMailMessage, ReplyCode> cases[] = {
        {{.senderAddress = "getweb@example.org", .subject = "get http://a/", .attachmentPaths = {page}},
         ReplyUnusable},
        {{.senderAddress = "reply@example.org", .subject = "<URL:http://a/>", .attachmentPaths = {page}},
         ReplyNotOurs},
    };
    for (const auto& [message, expected] : cases) {
        std::string url = "untouched", content = "untouched";
        EXPECT_EQ(router.GetReplyContent(message, url, content), expected) << message.subject;
        EXPECT_EQ(content, "untouched");
    }
}

} // namespace
} // namespace lw
