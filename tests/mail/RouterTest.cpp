// The three robot types: request mails byte for byte, reply recognition and URL extraction,
// and where each finds the page.
#include "AgoraRouter.h"
#include "GetwebRouter.h"
#include "TempDir.h"
#include "W3mailRouter.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace lw {
namespace {

const std::string Dashes(20, '-');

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
    for (std::size_t i = 0; command.size() + url.size() < bodyLength; ++i)
        url += static_cast<char>('a' + i % 26);
    url.resize(bodyLength - command.size());
    return url;
}

TEST(Router, KeepsAddressesInLowerCaseAndTheNameAsGiven)
{
    const CAgoraRouter router("Robot@Example.ORG", "Reply@EXAMPLE.org", "MiXed");
    EXPECT_EQ(router.Address(), "robot@example.org");
    EXPECT_EQ(router.ReturnAddress(), "reply@example.org");
    EXPECT_EQ(router.Name(), "MiXed");
    EXPECT_EQ(router.GetType(), "agora");
    EXPECT_EQ(CW3mailRouter("a", "b", "c").GetType(), "w3mail");
    EXPECT_EQ(CGetwebRouter("a", "b", "c").GetType(), "getweb");
}

TEST(Router, ComposesRequestsWithTheirLineBreaks)
{
    struct ComposeCase
    {
        const char* type;
        std::size_t bodyLength; // command and URL, before breaking
        std::vector<std::size_t> lines;
    };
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
        const std::string_view command = c.type == std::string_view("agora")    ? "SOURCE "
                                         : c.type == std::string_view("w3mail") ? "GET "
                                                                                : "GET SOURCE ";
        const std::string_view separator = c.type == std::string_view("agora") ? "\r\n" : "\\\r\n";
        const std::string url = UrlForBody(command, c.bodyLength);
        const std::string raw = std::string(command) + url;

        std::string expected;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (i > 0)
                expected += separator;
            expected += raw.substr(offset, c.lines[i]);
            offset += c.lines[i];
        }
        expected += "\r\n";
        ASSERT_EQ(offset, raw.size()) << c.type << " " << c.bodyLength;

        std::string recipient, subject, body;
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

void CheckParse(const CRouter& router, const std::vector<ParseCase>& cases)
{
    for (const ParseCase& c : cases) {
        const CMailMessage message{.senderAddress = c.sender, .subject = c.subject};
        std::string url = "untouched";
        EXPECT_EQ(router.ParseReply(message, url), c.expected) << c.sender << " | " << c.subject;
        EXPECT_EQ(url, c.expected == ReplyOk ? c.url : "untouched") << c.subject;
    }
}

TEST(AgoraRouter, ParsesReplies)
{
    const CAgoraRouter router("agora@example.org", "Reply@Example.org", "Agora");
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

TEST(W3mailRouter, ParsesReplies)
{
    const CW3mailRouter router("w3mail@example.org", "w3reply@example.org", "W3");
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

// An empty address occurs in every sender's address; such a router would claim every mail in
// the inbox.
TEST(Router, EmptyAddressRecognisesNoSender)
{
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
        const CMailMessage message{
            .senderAddress = "reply@example.org", .subject = "(URL: http://a/)", .noteText = c.note};
        std::string url, content = "untouched";
        EXPECT_EQ(router.GetReplyContent(message, url, content), ReplyOk) << c.label;
        EXPECT_EQ(url, "http://a/") << c.label;
        EXPECT_EQ(content, c.page) << c.label;
    }
}

TEST(AgoraRouter, ContentOnlyForItsOwnUsableReplies)
{
    const CAgoraRouter router("agora@example.org", "reply@example.org", "Agora");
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
    std::string WriteFile(const std::string& name, const std::string& bytes)
    {
        std::string path = m_dir.File(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    test::CTempDir m_dir;
};

TEST_F(AttachmentTest, PageIsTheFirstAttachment)
{
    std::string binary(200000, 'x');
    binary[5] = '\0';
    binary[199999] = '\xff';
    const std::string page = WriteFile("page.bin", binary);
    const std::string empty = WriteFile("empty", "");
    const std::string second = WriteFile("second", "second");
    const std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct AttachmentCase
    {
        const char* label;
        std::vector<std::string> paths;
        ReplyCode expected;
        std::string content;
    };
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
    const CW3mailRouter w3mail("w3@example.org", "w3reply@example.org", "W3");
    const CGetwebRouter getweb("getweb@example.org", "other@example.org", "GW");
    for (const AttachmentCase& c : cases) {
        const CMailMessage messages[] = {
            {.senderAddress = "w3reply@example.org", .subject = "get http://a/", .attachmentPaths = c.paths},
            {.senderAddress = "getweb@example.org", .subject = "<URL:http://a/>", .attachmentPaths = c.paths},
        };
        const CRouter* routers[] = {&w3mail, &getweb};
        for (int i = 0; i < 2; ++i) {
            std::string url, content = "untouched";
            EXPECT_EQ(routers[i]->GetReplyContent(messages[i], url, content), c.expected)
                << c.label << " " << routers[i]->GetType();
            EXPECT_EQ(url, "http://a/") << c.label;
            EXPECT_TRUE(content == c.content) << c.label << " " << routers[i]->GetType();
        }
    }
}

// The getweb router inherits the attachment reading but recognises replies by its own rules.
TEST_F(AttachmentTest, GetwebReadsThroughItsOwnRecognition)
{
    const std::string page = WriteFile("page", "<html>");
    const CGetwebRouter router("getweb@example.org", "reply@example.org", "GW");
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
