// Text pages in legacy replies travel quoted-printable or as they stand where that is cheaper
// than base64; this shows that the gateway still stores the very bytes the robot sent. Each page
// of the table goes through Exim and is read back through every inbox kind (Maildir, IMAP, POP3
// on Dovecot), by the router of each legacy type.
#include "mail/AgoraRouter.h"
#include "mail/GetwebRouter.h"
#include "mail/MailSystem.h"
#include "mail/W3mailRouter.h"
#include "robot/BoundedReply.h"
#include "robot/ReplyMail.h"
#include "robot/TransferEncoding.h"
#include "tests/mail/MailServers.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <thread>

// vmime 0.9.2 leaks a few bytes of parser state per IMAP connection (as in the mail tests).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvmime.so\n";
}

namespace lw {
namespace {

using namespace std::chrono_literals;

// One server set shared by the whole program. It is registered as a gtest environment, which owns
// it and runs its set-up and tear-down around all tests, so the pointer is never deleted here.
test::CMailServers* const g_servers =
    static_cast<test::CMailServers*>(::testing::AddGlobalTestEnvironment(new test::CMailServers(false)));

constexpr const char* RobotAddress = "robot@example.org";

// expected is the transfer encoding that EncodeBody must choose for these bytes under contentType.
struct CPage
{
    const char* name;
    std::string contentType;
    std::string bytes;
    TransferEncoding expected;
};

std::string Random(std::size_t size)
{
    // The fixed seed makes every call return the same bytes for a size, so mostly-bytes stays
    // base64 on every run.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::string Repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// A page of ordinary text around `special`, as real pages are: there quoted-printable is cheaper
// than base64, and the special bytes stand at the start, in the middle and at the end.
std::string Text(const std::string& special)
{
    // Each prose line is 55 bytes, so 440 bytes of plain text stand between the three copies of
    // special. This keeps the escapes few against base64's fixed third.
    const std::string prose = Repeated("Ordinary words of a page, in lines of a usual length.\r\n", 8);
    return special + prose + special + prose + special;
}

const std::vector<CPage>& Pages()
{
    using enum TransferEncoding;
    // The expectations show three outcomes. Short CRLF-only ASCII lines stay 7bit, even a
    // boundary-like one. Pages needing only some escapes go quoted-printable. Base64 is chosen
    // where most bytes would need escaping, as with random bytes, CJK text or a PNG header.
    static const std::vector<CPage> pages = {
        {"crlf-ascii", "text/html", Text("<html>\r\n<p>a\tb</p>\r\n</html>\r\n"), SevenBit},
        {"empty", "text/plain", "", SevenBit},
        {"boundary-like", "text/plain", Text("--\r\n--=_boundary\r\n"), SevenBit},
        {"lf-only", "text/html; charset=utf-8", Text("<html>\n<p>a</p>\n</html>\n"), QuotedPrintable},
        {"lone-cr", "text/plain", Text("a\rb\r\n\r"), QuotedPrintable},
        {"mixed-line-ends", "text/css", Text("a{}\r\nb{}\nc{}\r\r\n\n\r"), QuotedPrintable},
        {"trailing-blanks", "text/plain", Text("a  \r\nb\t\r\n \r\n\t"), QuotedPrintable},
        {"nul", "application/json", Text(std::string("{\"a\":\"\0\"}\r\n", 11)), QuotedPrintable},
        {"long-line", "application/javascript", std::string(5000, 'x') + "\r\n", QuotedPrintable},
        {"latin1", "text/html; charset=iso-8859-1", Text("caf\xe9 \xe0 la cr\xe8me\r\n"), QuotedPrintable},
        {"utf8", "text/html; charset=utf-8",
         Text("Gr\xc3\xbc\xc3\x9f"
              "e, caf\xc3\xa9\r\n"),
         QuotedPrintable},
        {"no-final-line-end", "text/plain", Text("line\r\nlast"), QuotedPrintable},
        {"final-blank", "text/plain", Text("line\r\nlast "), QuotedPrintable},
        {"dots-and-from", "text/plain", Text(".\r\n..x\r\nFrom me\r\nfrom you\r\n"), QuotedPrintable},
        // The risky starts where a soft line break puts them; the last byte makes it quoted-printable.
        {"risky-after-soft-break", "text/plain",
         std::string(75, 'x') + ".y\r\n" + std::string(74, 'x') + "From z\r\n" + std::string(74, 'x') +
             " y\r\n" + std::string(73, 'x') + "\t\r\n\xe9",
         QuotedPrintable},
        {"equals", "image/svg+xml", Text("<svg a=\"=3D\">=\r\n=</svg>="), QuotedPrintable},
        {"mostly-bytes", "text/plain", Random(3000), Base64},
        {"cjk", "text/html; charset=utf-8", Repeated("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 200), Base64},
        {"png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), Base64},
    };
    return pages;
}

// Which encoding each page takes: a page is never sent larger than base64 would carry it.
TEST(LegacyTextReplyTest, EachPageTakesTheCheapestExactEncoding)
{
    for (const CPage& page : Pages()) {
        SCOPED_TRACE(page.name);
        const CEncodedBody body = EncodeBody(page.contentType, page.bytes);
        EXPECT_EQ(body.encoding, page.expected);
        // The size bound named above: the chosen encoding's size may not exceed EncodedSize of the
        // raw length.
        EXPECT_LE(EncodedBodySize(page.contentType, page.bytes), EncodedSize(page.bytes.size()));
        // Every encoded line, the last included, must end in CRLF and stay within 76 characters
        // for quoted-printable or 998 otherwise. Text after the final CRLF fails the assert, and
        // an empty page yields no lines to check.
        for (std::size_t start = 0; start < body.text.size();) {
            const std::size_t end = body.text.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "every line ended";
            EXPECT_LE(end - start, body.encoding == TransferEncoding::QuotedPrintable ? 76u : 998u);
            start = end + 2;
        }
    }
}

class LegacyTextReplyServersTest : public ::testing::Test
{
protected:
    // A non-empty SkipReason skips the test, and any other Ensure failure fails it. Emptying new
    // and cur makes the file count later equal this run's mails.
    void SetUp() override
    {
        if (!g_servers->Ensure()) {
            if (!g_servers->SkipReason().empty())
                GTEST_SKIP() << g_servers->SkipReason();
            FAIL() << g_servers->Failure();
        }
        m_maildir = g_servers->Var("LW_MAIL_MAILDIR");
        for (const auto& file : MaildirFiles())
            std::filesystem::remove(file);
    }

    // Only inbox differs between the sender and the three readers. The robot and the gateway log
    // on with the same mail user, submission port and certificate.
    CMailProfile Profile(const std::string& inbox) const
    {
        CMailProfile profile;
        profile.inbox = inbox;
        profile.sender = "smtp://127.0.0.1:" + g_servers->Var("LW_SUBMISSION_PORT");
        profile.userName = g_servers->Var("LW_MAIL_USER");
        profile.password = g_servers->Var("LW_MAIL_PASSWORD");
        profile.address = RobotAddress;
        profile.caFile = g_servers->Var("LW_MAIL_CERT");
        profile.timeoutSeconds = 20;
        return profile;
    }

    // Counts the files in new and cur, the two folders emptied in SetUp.
    std::vector<std::string> MaildirFiles() const
    {
        std::vector<std::string> files;
        for (const char* sub : {"/new", "/cur"})
            for (const auto& entry : std::filesystem::directory_iterator(m_maildir + sub))
                files.push_back(entry.path().string());
        return files;
    }

    std::string m_maildir;
};

// resources are compared by url and content only, not by content type.
struct CExpected
{
    std::string content;
    std::vector<CReplyPage> resources;
};

TEST_F(LegacyTextReplyServersTest, EveryInboxKindStoresTheBytesSent)
{
    // GetType gives the path segment that keeps each router's request URLs apart.
    const std::map<RobotLanguage, std::shared_ptr<CRouter>> routers = {
        {RobotLanguage::Agora, std::make_shared<CAgoraRouter>(RobotAddress, RobotAddress, "A")},
        {RobotLanguage::Getweb, std::make_shared<CGetwebRouter>(RobotAddress, RobotAddress, "G")},
        {RobotLanguage::W3mail, std::make_shared<CW3mailRouter>(RobotAddress, RobotAddress, "W")},
    };
    CMailSystem robot;
    ASSERT_EQ(robot.LogOn(Profile("maildir://" + m_maildir)), EMailResult::Ok);
    // Keyed by request URL, which joins the router type and page name, so each pair of router and
    // page has its own entry. The entry count is then the mail count, 3 × 19 = 57.
    std::map<std::string, CExpected> expected; // by URL
    int sent = 0;
    for (const auto& [language, router] : routers) {
        for (const CPage& page : Pages()) {
            CReplyInput input;
            input.language = language;
            input.from = RobotAddress;
            input.to = g_servers->Var("LW_MAIL_ADDRESS");
            input.requestUrl = "http://example.org/" + std::string(router->GetType()) + "/" + page.name;
            input.page = {input.requestUrl, page.contentType, page.bytes};
            input.note = "Fetched for the test.";
            // Only lf-only carries resources, a sheet with a blank before LF and 100 random bytes,
            // so resources are carried once per language.
            if (std::string(page.name) == "lf-only")
                input.resources = {{"http://example.org/style.css", "text/css", "a{}\nb{} \n"},
                                   {"http://example.org/dot.png", "image/png", Random(100)}};
            expected[input.requestUrl] = {page.bytes, {}};
            for (const CReplyPart& resource : input.resources)
                expected[input.requestUrl].resources.push_back(
                    {resource.url, resource.bytes, resource.contentType});
            // Exim queues, rather than delivers, beyond ten mails of one connection.
            if (++sent % 10 == 0) {
                robot.LogOff();
                ASSERT_EQ(robot.LogOn(Profile("maildir://" + m_maildir)), EMailResult::Ok);
            }
            ASSERT_EQ(robot.SendMessage(CMailRecipient{"", input.to}, ComposeReply(input)), EMailResult::Ok);
        }
    }
    // Delivery runs apart from sending, so the loop polls every 50 ms for up to 60 s until one
    // file per URL exists, then demands the exact count.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (MaildirFiles().size() < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(MaildirFiles().size(), expected.size()) << "Exim delivered them all";

    for (const std::string& inbox :
         {"maildir://" + m_maildir, "imap://127.0.0.1:" + g_servers->Var("LW_IMAP_PORT"),
          "pop3://127.0.0.1:" + g_servers->Var("LW_POP3_PORT")}) {
        SCOPED_TRACE(inbox);
        CMailSystem gateway;
        ASSERT_EQ(gateway.LogOn(Profile(inbox)), EMailResult::Ok);
        std::size_t read = 0;
        std::string id;
        // FindNext from the empty id gives the first message, and from each id the next, until it
        // fails. Each message is offered to every router, but it counts only where it parses and
        // its URL names that router's type, so no mail counts twice.
        for (CMailResult rc = gateway.FindNext("", id); rc.Ok(); rc = gateway.FindNext(id, id)) {
            CMailMessage message;
            ASSERT_EQ(gateway.ReadMail(id, false, message), EMailResult::Ok);
            for (const auto& [language, router] : routers) {
                std::string url;
                CReplyContent reply;
                if (router->GetReplyContent(message, url, reply) != ReplyOk ||
                    url.find("/" + std::string(router->GetType()) + "/") == std::string::npos)
                    continue;
                SCOPED_TRACE(url);
                ++read;
                ASSERT_EQ(expected.count(url), 1u);
                // Compared as bytes, so any change to line ends, trailing blanks, NUL or 8-bit
                // bytes made by encoding, Exim or Dovecot shows here.
                EXPECT_EQ(reply.content, expected[url].content);
                ASSERT_EQ(reply.resources.size(), expected[url].resources.size());
                for (std::size_t i = 0; i < reply.resources.size(); ++i) {
                    EXPECT_EQ(reply.resources[i].url, expected[url].resources[i].url);
                    EXPECT_EQ(reply.resources[i].content, expected[url].resources[i].content);
                }
            }
            gateway.FreeMessage(message);
        }
        // Each URL was checked to exist, so a count equal to expected.size() means every mail was
        // read once through this inbox kind.
        EXPECT_EQ(read, expected.size());
    }
}

} // namespace
} // namespace lw
