// The robot's side of the lean road, end to end on real Maildirs and "the web" on loopback: a
// gateway's signed request in, the reply mails out, read back as the gateway reads them.
#include "lean/LeanBundle.h"
#include "lean/LeanKey.h"
#include "lean/LeanReply.h"
#include "lean/LeanRequest.h"
#include "mail/MailSystem.h"
#include "mail/MimeReader.h"
#include "resources/FileIo.h"
#include "robot/Robot.h"
#include "tests/robot/TinyWebServer.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace lw {
namespace {

using test::CTinyWebServer;
using test::Reply;

constexpr const char* RobotAddress = "robot@home.example";
// The settings list this gateway's key under a differently cased spelling, so the key lookup must
// ignore case for its signed requests to verify.
constexpr const char* Gateway = "captain@ship.example";

// Seeded Mersenne Twister output: the same seed always gives the same bytes, and compression
// hardly shrinks them, so part counts and mailed sizes follow from the size asked for.
std::string Incompressible(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Each test gets its own temporary folder holding three Maildirs: the robot's inbox, a gateway
// folder where the replies land, and an unused one named as the sender; RunPass builds a fresh
// robot from m_settings, so a test may change the settings between passes.
class SignedRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InitialiseFetching();
        ASSERT_TRUE(CreateMaildir(m_dir.File("robot")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("gateway")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("unused")));
        CMailProfile profile;
        profile.inbox = "maildir://" + m_dir.File("robot");
        profile.sender = "maildir://" + m_dir.File("unused");
        profile.address = RobotAddress;
        std::string error;
        // Logging on to the robot's inbox must succeed before any pass can read requests.
        ASSERT_EQ(m_mail.LogOn(profile, &error), MailOk) << error;
        m_key = lean::NewKey();
        m_settings.address = RobotAddress;
        m_settings.mailbox = profile.inbox;
        // The last test finds the pages the robot sent kept under data/sent, beside this state
        // path.
        m_settings.statePath = m_dir.File("data/state");
        // Two gateways are allowed, each with its own key; mate's key is fresh and is reached
        // through KeyFor when a test signs as mate.
        m_settings.allowSenders = {Gateway, "mate@ship.example"};
        m_settings.keys =
            CRobotKeys({{"Captain@Ship.example", m_key}, {"mate@ship.example", lean::NewKey()}});
        // Only loopback by number is open, which is where the tiny web server listens.
        m_settings.fetch.openHosts = {"127.0.0.1"};
        m_settings.fetch.connectTimeoutSeconds = 2;
        m_settings.fetch.totalTimeoutSeconds = 5;
    }

    // Timed now and given a fresh nonce, so the replay and time-window checks pass; 1024 KB lets a
    // small bundle go in one mail.
    lean::CRequest NewRequest(std::vector<lean::CPageRequest> pages = {})
    {
        lean::CRequest request;
        request.gateway = Gateway;
        request.time = static_cast<std::int64_t>(std::time(nullptr));
        request.nonce = lean::NewNonce();
        request.maxMailKB = 1024;
        request.pages = std::move(pages);
        return request;
    }

    // `fields` come first, as the fields a receiving server adds.
    void Send(const std::string& from, const std::string& body, const std::string& fields = "")
    {
        // One counter names both request and reply files, so names never clash and NewParts can
        // order replies by number; header fields passed in come before From, the way a receiving
        // server prepends them.
        std::ofstream(m_dir.File("robot/new/" + std::to_string(++m_count) + ".request"), std::ios::binary)
            << fields << "From: " << from << "\r\nTo: " << RobotAddress
            << "\r\nSubject: Letterweb request\r\n\r\n"
            << body;
    }

    void Send(const lean::CRequest& request, const lean::CKey& key)
    {
        // Signed requests always come from the gateway's own address unless a test composes the
        // mail itself.
        Send(Gateway, ComposeRequest(request, key));
    }
    void Send(const lean::CRequest& request) { Send(request, m_key); }

    CRobot::PassResult RunPass()
    {
        CRobot robot(
            m_settings, m_mail,
            [this](const CMailRecipient& to, const std::string& message, std::string* error) {
                // With m_refuseSends set, the send fails and hands the robot an error text, which
                // a test then looks for in the log.
                if (m_refuseSends) {
                    *error = "server said no";
                    return MailFailure;
                }
                // Each reply is recorded by recipient and written as one file into the gateway's
                // new folder, where NewParts reads it.
                m_sentTo.push_back(to.address);
                std::ofstream(m_dir.File("gateway/new/" + std::to_string(++m_count) + ".reply"),
                              std::ios::binary)
                    << message;
                return MailOk;
            },
            [this](const std::string& line) { m_log.push_back(line); });
        return robot.RunPass();
    }

    // The reply parts that arrived since the last call, as the gateway reads them, in the order sent.
    std::vector<lean::CReplyPart> NewParts()
    {
        // Directory order is unspecified and string order would put 10 before 9, so files are
        // sorted by the number in their names.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("gateway/new")))
            files.push_back(entry.path());
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return std::stoi(a.stem().string()) < std::stoi(b.stem().string());
        });
        std::vector<lean::CReplyPart> parts;
        for (const auto& file : files) {
            const std::string raw = ReadWholeFile(file).value_or("");
            CMailMessage message;
            const CMimeContent content = ReadMimeContent(raw, message);
            // Each reply must come from the robot as a plain-text, us-ascii note, with every byte
            // of the whole mail 7-bit.
            EXPECT_EQ(message.senderAddress, RobotAddress);
            EXPECT_EQ(content.note.contentType, "text/plain; charset=us-ascii");
            EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) == 0; }));
            std::string why;
            // Parts are read with the captain's key, so any reply signed for another gateway would
            // fail here.
            auto part = lean::ReadReplyPart(content.noteText, m_key, why);
            EXPECT_TRUE(part) << why;
            if (part) {
                EXPECT_EQ(message.subject, lean::ReplySubject(*part));
                parts.push_back(std::move(*part));
            }
            // Moving each read reply to cur means the next call sees only the replies sent after
            // it.
            std::filesystem::rename(file, m_dir.File("gateway/cur/") + file.filename().string());
        }
        return parts;
    }

    lean::CBundle Unpacked(const std::vector<lean::CReplyPart>& parts)
    {
        std::string why;
        // Parts are joined first, and the joined bytes are unpacked with a 64 MiB bound; on any
        // failure an empty bundle comes back, so the test fails on its own checks rather than
        // crashing.
        const auto joined = lean::JoinParts(parts, why);
        EXPECT_TRUE(joined) << why;
        const auto bundle = lean::UnpackBundle(joined.value_or(""), 64 * 1024 * 1024, why);
        EXPECT_TRUE(bundle) << why;
        return bundle.value_or(lean::CBundle{});
    }

    std::size_t RequestsLeft() const
    {
        // Answered requests leave the inbox; refused, deferred or failed ones stay in new or cur,
        // so this counts those left.
        std::size_t n = 0;
        for (const char* sub : {"/new", "/cur"})
            n += static_cast<std::size_t>(
                std::distance(std::filesystem::directory_iterator(m_dir.File("robot") + sub),
                              std::filesystem::directory_iterator()));
        return n;
    }

    bool Logged(const std::string& text) const
    {
        // A substring of any one log line is enough.
        return std::any_of(m_log.begin(), m_log.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    test::CTempDir m_dir;
    CMailSystem m_mail;
    CRobotSettings m_settings;
    lean::CKey m_key;
    int m_count = 0;
    bool m_refuseSends = false;
    std::vector<std::string> m_sentTo;
    std::vector<std::string> m_log;
};

TEST_F(SignedRequestTest, ThreePagesComeInOneBundleByteForByte)
{
    // The explicit length of 16 keeps the embedded NULs.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // A non-UTF-8 byte and mixed line ends must arrive exactly as served.
    const std::string latin1 = "caf\xe9\r\nno final line end\n\r";
    CTinyWebServer web({
        {"/page", Reply("200 OK\r\nContent-Type: text/html; charset=utf-8", "<img src=a.png>")},
        {"/a.png", Reply("200 OK\r\nContent-Type: image/png", png)},
        {"/latin1", Reply("200 OK\r\nContent-Type: text/plain; charset=iso-8859-1", latin1)},
        {"/gone", Reply("404 Not Found\r\nContent-Type: text/html", "no such page")},
    });
    m_settings.fetch.openHosts.clear(); // loopback is refused but by name: a page the robot cannot fetch
    m_settings.fetch.openHosts = {"localhost"};
    const std::string refused = web.Url("/page", "127.0.0.1");
    const auto host = [&](const std::string& path) { return web.Url(path, "localhost"); };
    // Every byte as served: the road itself changes nothing.
    Send(NewRequest({{17, host("/page"), {{"mode", "full"}}},
                     {18, host("/latin1"), {}},
                     {19, refused, {}},
                     {20, host("/gone"), {}}}));

    const CRobot::PassResult result = RunPass();
    // One mail with four pages is one answer, and nothing of it stays in the inbox.
    EXPECT_EQ(result.answered, 1);
    EXPECT_EQ(RequestsLeft(), 0u);
    EXPECT_EQ(m_sentTo, std::vector<std::string>{Gateway});
    const std::vector<lean::CReplyPart> parts = NewParts();
    ASSERT_EQ(parts.size(), 1u);
    // The part lists every request id it answers, including the refused page and the 404.
    EXPECT_EQ(parts[0].answers, (std::vector<std::int64_t>{17, 18, 19, 20}));
    EXPECT_EQ(parts[0].gateway, Gateway);
    EXPECT_EQ(parts[0].robot, RobotAddress);

    const lean::CBundle bundle = Unpacked(parts);
    // Five items: page 17 and its image, the Latin-1 text, the refusal and the 404.
    ASSERT_EQ(bundle.items.size(), 5u);
    const auto item = [&](std::size_t i) { return bundle.items[i]; };
    EXPECT_EQ(item(0).requestId, 17);
    EXPECT_EQ(item(0).url, host("/page"));
    EXPECT_EQ(item(0).bytes, "<img src=a.png>");
    EXPECT_EQ(item(0).contentType, "text/html; charset=utf-8");
    EXPECT_EQ(item(1).kind, lean::EItemKind::Resource);
    EXPECT_EQ(item(1).requestId, 17);
    EXPECT_EQ(item(1).url, host("/a.png"));
    EXPECT_EQ(item(1).bytes, png);
    EXPECT_EQ(item(2).bytes, latin1);
    EXPECT_EQ(item(2).contentType, "text/plain; charset=iso-8859-1");
    EXPECT_EQ(item(3).requestId, 19);
    // A page that could not be fetched has status 0 and a reason as its bytes.
    EXPECT_EQ(item(3).status, 0);
    EXPECT_NE(item(3).bytes.find("internal address"), std::string::npos) << item(3).bytes;
    // The reason is kept to one line.
    EXPECT_EQ(item(3).bytes.find('\n'), std::string::npos);
    EXPECT_EQ(item(4).status, 404);
    EXPECT_EQ(item(4).bytes, "no such page");
}

TEST_F(SignedRequestTest, ABundleLargerThanAMailGoesInPartsAndAPartComesAgainAlone)
{
    const std::string big = Incompressible(100 * 1024, 1);
    CTinyWebServer web({{"/big", Reply("200 OK\r\nContent-Type: application/octet-stream", big)},
                        {"/small", Reply("200 OK\r\nContent-Type: text/plain", "small")}});
    lean::CRequest request = NewRequest({{1, web.Url("/big"), {}}, {2, web.Url("/small"), {}}});
    // The smallest mail size forces the 100 KB bundle into several parts.
    request.maxMailKB = lean::MinMailKB;
    Send(request);
    EXPECT_EQ(RunPass().answered, 1);
    const std::vector<lean::CReplyPart> parts = NewParts();
    ASSERT_FALSE(parts.empty());
    const std::size_t capacity = lean::PartCapacity(lean::MinMailKB);
    // Parts are the bundle size divided by a part's capacity, rounded up: a capacity of 30000 and
    // a bundle of 102500 bytes would give 4.
    EXPECT_EQ(parts.size(), (parts[0].bundleSize + capacity - 1) / capacity);
    EXPECT_GE(parts.size(), 4u);
    // Each mailed file, headers included, stays within the mail size the request asked for.
    for (const auto& file : std::filesystem::directory_iterator(m_dir.File("gateway/cur")))
        EXPECT_LE(std::filesystem::file_size(file.path()),
                  static_cast<std::uintmax_t>(lean::MinMailKB) * 1024);
    const lean::CBundle bundle = Unpacked(parts);
    ASSERT_EQ(bundle.items.size(), 2u);
    EXPECT_EQ(bundle.items[0].bytes, big);

    // Part 2 was lost: the next request asks for it, and only it comes, as it was.
    lean::CRequest again = NewRequest();
    // One entry asks again for part 2 of the real bundle; the other names a bundle that was never
    // kept, and only a log line follows.
    again.resend = {{parts[0].bundle, {2}}, {lean::NewNonce(), {1}}};
    Send(again);
    EXPECT_EQ(RunPass().answered, 1);
    const std::vector<lean::CReplyPart> resent = NewParts();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].bundle, parts[0].bundle);
    EXPECT_EQ(resent[0].part, 2);
    // The resent part carries the same bytes and part count as before, answers the new request's
    // nonce, and has a fresh reply nonce of its own.
    EXPECT_EQ(resent[0].parts, parts[1].parts);
    EXPECT_EQ(resent[0].bytes, parts[1].bytes);
    EXPECT_EQ(resent[0].requestNonce, again.nonce);
    EXPECT_NE(resent[0].replyNonce, parts[1].replyNonce);
    EXPECT_EQ(resent[0].answers, parts[1].answers);
    EXPECT_EQ(web.Requests("/big"), 1); // sent again from what was kept, not fetched again
    EXPECT_TRUE(Logged("for bundle " + again.resend[1].bundle + ", which is not kept"));

    // Another gateway cannot have it.
    lean::CRequest mates = NewRequest();
    mates.gateway = "mate@ship.example";
    mates.resend = {{parts[0].bundle, {1}}};
    Send("mate@ship.example", ComposeRequest(mates, *m_settings.keys.KeyFor("mate@ship.example")));
    EXPECT_EQ(RunPass().answered, 1);
    EXPECT_TRUE(NewParts().empty());
}

// A request the robot must not answer mails nobody, fetches nothing, is logged once with why,
// and stays in the mailbox like junk: not read again, not lost.
TEST_F(SignedRequestTest, RefusedRequestsMailNobody)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // One request is answered first, so its nonce counts as used when the replay case arrives.
    lean::CRequest answered = NewRequest({{1, web.Url("/page?first"), {}}});
    Send(answered);
    ASSERT_EQ(RunPass().answered, 1);
    NewParts();
    // Clearing the log leaves only this pass's lines for the checks below.
    m_log.clear();

    struct Case
    {
        const char* name;
        std::string from;
        lean::CRequest request;
        lean::CKey key;
        const char* logHas;
    };
    std::vector<Case> cases;
    // Each case starts from a good request for its own page, then changes one thing; the page
    // query names the case, so a fetch would show up.
    const auto add = [&](const char* name, const char* logHas, auto change) {
        Case c{name, Gateway, NewRequest({{1, web.Url(std::string("/page?") + name), {}}}), m_key, logHas};
        change(c);
        cases.push_back(std::move(c));
    };
    add("wrong-key", "refused: the signature does not match", [](Case& c) { c.key = lean::NewKey(); });
    add("unknown-gateway", "refused: an unknown gateway", [](Case& c) {
        c.request.gateway = "stranger@ship.example";
        c.from = "stranger@ship.example";
    });
    add("replayed", "answered before", [&](Case& c) { c.request.nonce = answered.nonce; });
    // One hour beyond the window, in either direction.
    add("stale", "hours from now", [&](Case& c) { c.request.time = now - SignedRequestWindow - 3600; });
    add("future", "hours from now", [&](Case& c) { c.request.time = now + SignedRequestWindow + 3600; });
    // The request names the captain, but the mail comes from mate.
    add("other-sender", "but comes from mate@ship.example", [](Case& c) { c.from = "mate@ship.example"; });
    // With the whole domain allowed, the stranger passes the allow-list and is refused as an
    // unknown gateway instead.
    m_settings.allowSenders.push_back("@ship.example");
    for (const Case& c : cases)
        Send(c.from, ComposeRequest(c.request, c.key));
    // The very mail answered before, again.
    Send(answered);

    const CRobot::PassResult result = RunPass();
    EXPECT_EQ(result.answered, 0);
    // Six changed requests plus the replayed mail: seven left alone, none answered.
    EXPECT_EQ(result.leftAlone, static_cast<int>(cases.size()) + 1);
    EXPECT_TRUE(m_sentTo.size() == 1u) << "only the first request was answered";
    EXPECT_TRUE(NewParts().empty());
    EXPECT_EQ(RequestsLeft(), cases.size() + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web.Requests(std::string("/page?") + c.name), 0);
        EXPECT_TRUE(Logged(c.logHas)) << testing::PrintToString(m_log);
    }
    // Exactly one "left alone" line for each refused mail.
    EXPECT_EQ(std::count_if(m_log.begin(), m_log.end(),
                            [](const std::string& line) {
                                return line.rfind("left alone: signed request from ", 0) == 0;
                            }),
              static_cast<std::ptrdiff_t>(cases.size()) + 1);
    // No log line may carry the gateway's key.
    for (const std::string& line : m_log)
        EXPECT_EQ(line.find(lean::KeyText(m_key)), std::string::npos) << line;

    const std::size_t logged = m_log.size();
    // A second pass leaves the same mails alone and logs nothing new about them.
    EXPECT_EQ(RunPass().leftAlone, static_cast<int>(cases.size()) + 1);
    EXPECT_EQ(m_log.size(), logged);
}

// A mode this robot does not know (a newer gateway's): the page goes in the robot's default, and
// the log says so.
TEST_F(SignedRequestTest, AnUnknownModeIsAnsweredInTheDefaultAndLogged)
{
    // The script is kept only because the default mode is full, so byte-for-byte equality shows
    // which mode was used.
    const std::string page = "<script>run()</script><p>page</p>";
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", page)}});
    m_settings.shrink.defaultMode = EPageMode::Full;
    Send(NewRequest({{1, web.Url("/page"), {{"mode", "tiny"}}}}));
    EXPECT_EQ(RunPass().answered, 1);
    EXPECT_EQ(Unpacked(NewParts()).items.at(0).bytes, page);
    EXPECT_TRUE(Logged("unknown mode \"tiny\", sent as full"));
}

// A reply that could not be sent leaves the request for the next pass, which may still answer it.
TEST_F(SignedRequestTest, AFailedSendLeavesTheRequestToAnswer)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    Send(NewRequest({{1, web.Url("/page"), {{"mode", "full"}}}}));
    m_refuseSends = true;
    // A refused send counts as failed and leaves the request in the inbox.
    EXPECT_EQ(RunPass().failed, 1);
    EXPECT_EQ(RequestsLeft(), 1u);
    EXPECT_TRUE(Logged("server said no"));
    m_refuseSends = false;
    // Once sends succeed, the same request is answered and leaves the inbox.
    EXPECT_EQ(RunPass().answered, 1);
    EXPECT_EQ(RequestsLeft(), 0u);
    EXPECT_EQ(Unpacked(NewParts()).items.at(0).bytes, "page");
}

// A signed request is still a mail: the allow-list and the robot's own mail server judge its
// sender first.
TEST_F(SignedRequestTest, TheSenderRulesStillApply)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // From now on, a mail must carry an Authentication-Results field from this server to be
    // vouched for.
    m_settings.trustedAuthServ = "mx.home.example";
    Send(Gateway, ComposeRequest(NewRequest({{1, web.Url("/page?unvouched"), {}}}), m_key));
    Send(Gateway, ComposeRequest(NewRequest({{2, web.Url("/page?vouched"), {}}}), m_key),
         "Authentication-Results: mx.home.example; dkim=pass header.d=ship.example\r\n");
    // With only mate allowed, both of the captain's mails are refused before anything else is
    // judged.
    m_settings.allowSenders = {"mate@ship.example"};
    EXPECT_EQ(RunPass().answered, 0);
    EXPECT_TRUE(Logged("(not on the allow-list)"));

    m_settings.allowSenders = {Gateway};
    // The mails refused in the first pass are judged again here: the vouched one is answered, and
    // the unvouched one is logged and stays.
    const CRobot::PassResult result = RunPass();
    EXPECT_EQ(result.answered, 1);
    EXPECT_EQ(web.Requests("/page?unvouched"), 0);
    EXPECT_EQ(web.Requests("/page?vouched"), 1);
    EXPECT_TRUE(Logged("not vouched for: no Authentication-Results of mx.home.example; a signed request"))
        << testing::PrintToString(m_log);
    EXPECT_EQ(RequestsLeft(), 1u);
}

// Each page counts against the hourly allowance; those beyond it say so.
TEST_F(SignedRequestTest, PagesBeyondTheHourlyAllowanceGetAReason)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // Two pages an hour: pages 1 and 2 are fetched, and page 3 gets status 0 with a reason instead
    // of a fetch.
    m_settings.requestsPerHour = 2;
    Send(NewRequest({{1, web.Url("/page?1"), {}}, {2, web.Url("/page?2"), {}}, {3, web.Url("/page?3"), {}}}));
    EXPECT_EQ(RunPass().answered, 1);
    const lean::CBundle bundle = Unpacked(NewParts());
    ASSERT_EQ(bundle.items.size(), 3u);
    EXPECT_EQ(bundle.items[1].status, 200);
    EXPECT_EQ(bundle.items[2].status, 0);
    EXPECT_NE(bundle.items[2].bytes.find("used up"), std::string::npos);
    EXPECT_EQ(web.Requests("/page?3"), 0);

    // The hour is spent: the next request waits in the mailbox.
    Send(NewRequest({{4, web.Url("/page?4"), {}}}));
    // With the hour spent, a whole new request is deferred rather than answered with reasons.
    const CRobot::PassResult result = RunPass();
    EXPECT_EQ(result.answered, 0);
    EXPECT_EQ(RequestsLeft(), 1u);
    EXPECT_TRUE(Logged("deferred: captain@ship.example has had 2 replies"));
}

TEST_F(SignedRequestTest, ThePagesThatDoNotFitInTheDayLeftSaySo)
{
    CTinyWebServer web({{"/small", Reply("200 OK\r\nContent-Type: text/plain", "small")},
                        {"/big", Reply("200 OK\r\nContent-Type: image/png", Incompressible(40 * 1024, 2))}});
    // 24 KB a day: the small page fits, and the 40 KB of incompressible bytes cannot.
    m_settings.bytesPerDay = 24 * 1024;
    Send(NewRequest({{1, web.Url("/small"), {}}, {2, web.Url("/big"), {}}}));
    EXPECT_EQ(RunPass().answered, 1);
    const lean::CBundle bundle = Unpacked(NewParts());
    ASSERT_EQ(bundle.items.size(), 2u);
    EXPECT_EQ(bundle.items[0].bytes, "small");
    EXPECT_EQ(bundle.items[1].status, 0);
    EXPECT_NE(bundle.items[1].bytes.find("daily allowance"), std::string::npos) << bundle.items[1].bytes;
    std::uintmax_t mailed = 0;
    for (const auto& file : std::filesystem::directory_iterator(m_dir.File("gateway/cur")))
        mailed += std::filesystem::file_size(file.path());
    // Everything mailed, headers included, stays within the day's allowance.
    EXPECT_LE(mailed, m_settings.bytesPerDay);
}

// A refresh through the robot: the pages it sent are kept beside its state, so the second
// request's base finds the first reply's page, and the logo the gateway holds is not resent.
TEST_F(SignedRequestTest, ARefreshOfAnUnchangedPageComesAsAFewBytes)
{
    // Incompressible, so resending the logo would be plainly visible in the reply size.
    const std::string logo = Incompressible(20000, 5);
    CTinyWebServer web({
        {"/page", Reply("200 OK\r\nContent-Type: text/html; charset=utf-8",
                        "<title>Tides</title><p>High water at noon.</p><img src=/logo.bin>")},
        {"/logo.bin", Reply("200 OK\r\nContent-Type: application/octet-stream", logo)},
    });
    Send(NewRequest({{17, web.Url("/page"), {{"mode", "full"}}}}));
    EXPECT_EQ(RunPass().answered, 1);
    const lean::CBundle first = Unpacked(NewParts());
    ASSERT_EQ(first.items.size(), 2u);
    EXPECT_EQ(first.items[1].bytes, logo);

    // The base is the hash of the page exactly as the first reply carried it, and have names the
    // logo with the hash of its bytes.
    lean::CRequest refresh = NewRequest(
        {{17, web.Url("/page"), {{"mode", "full"}, {"base", lean::ShortHash(first.items[0].bytes)}}}});
    refresh.have = {{web.Url("/logo.bin"), lean::ShortHash(logo)}};
    Send(refresh);
    EXPECT_EQ(RunPass().answered, 1);
    const std::vector<lean::CReplyPart> parts = NewParts();
    const lean::CBundle second = Unpacked(parts);
    // One item only: the page goes as unchanged and the logo is left out entirely.
    ASSERT_EQ(second.items.size(), 1u);
    EXPECT_EQ(second.items[0].kind, lean::EItemKind::Unchanged);
    EXPECT_EQ(second.items[0].hash, lean::ShortHash(first.items[0].bytes));
    // The whole reply part stays under 200 bytes.
    EXPECT_LT(parts[0].bytes.size(), 200u);
    // The kept page is a file named by its hash under data/sent.
    EXPECT_TRUE(std::filesystem::is_regular_file(m_dir.File("data/sent/") + second.items[0].hash));
}

} // namespace
} // namespace lw
