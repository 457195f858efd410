/*
 * Runs CRobot end to end. Request mails are dropped into a Maildir the robot logs on to, pages are
 * served by CTinyWebServer on loopback, and each test calls RunPass once or more. The send
 * callback given in MakeRobot records each recipient and writes the message into a second Maildir,
 * where GatewayReads parses it with a real router as a gateway would. State lives in the settings'
 * statePath between CRobot instances, so a fresh robot models a new run that must see what earlier
 * runs spent or left alone. The log callback collects every line for the tests to check.
 */
#include "robot/Robot.h"

#include "mail/AgoraRouter.h"
#include "mail/MailSystem.h"
#include "mail/W3mailRouter.h"
#include "resources/FileIo.h"
#include "tests/robot/TinyWebServer.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace lw {
namespace {

using test::CStreamedReply;
using test::CTinyWebServer;
using test::Reply;

constexpr const char* RobotAddress = "robot@home.example";
constexpr const char* Captain = "captain@ship.example";

// The robot's mailbox and the gateway's inbox as real Maildirs; "the web" on loopback.
class RobotTest : public ::testing::Test
{
protected:
    // Fetching is initialised before any robot can fetch, and the three Maildirs exist before
    // LogOn.
    void SetUp() override
    {
        InitialiseFetching();
        ASSERT_TRUE(CreateMaildir(m_dir.File("robot")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("gateway")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("unused")));
        CMailProfile profile;
        profile.inbox = "maildir://" + m_dir.File("robot");
        // The profile's sender points at its own Maildir; the replies the tests check arrive
        // through the callback in MakeRobot.
        profile.sender = "maildir://" + m_dir.File("unused");
        profile.address = RobotAddress;
        ASSERT_EQ(m_mail.LogOn(profile), EMailResult::Ok);
        m_settings.address = RobotAddress;
        m_settings.mailbox = profile.inbox;
        // The directory under the state path does not exist yet, so each test's first run starts a
        // new state file and logs that it did.
        m_settings.statePath = m_dir.File("data/state");
        m_settings.allowSenders = {Captain};
        // Loopback must be opened explicitly; without it the robot refuses the test server as an
        // internal address.
        m_settings.fetch.openHosts = {"127.0.0.1"};
        // Short timeouts keep a stuck fetch from holding a test long.
        m_settings.fetch.connectTimeoutSeconds = 2;
        m_settings.fetch.totalTimeoutSeconds = 5;
    }

    // `fields` come first, as the fields a receiving server adds: "Name: value\r\n" each.
    void Request(const std::string& from, const std::string& body, const std::string& fields = "",
                 const std::string& maildir = "robot")
    {
        // Requests and replies share m_count, so file names never collide even when both land in
        // the same run. The subject is fixed; only the sender, the fields and the body vary.
        std::ofstream(m_dir.File(maildir + "/new/" + std::to_string(++m_count) + ".request"),
                      std::ios::binary)
            << fields << "From: " << from << "\r\nTo: " << RobotAddress
            << "\r\nSubject: Letterweb Gateway|Router W\r\n\r\n"
            << body;
    }

    // Each call builds a robot over the same settings, mail system and state path, so a second
    // robot sees the first's state.
    CRobot MakeRobot()
    {
        return CRobot(
            m_settings, m_mail,
            [this](const CMailRecipient& to, const std::string& message) {
                // When sends are refused, nothing is recorded or written, and the failure is
                // reported as the mail system's.
                if (m_refuseSends)
                    return CMailResult(EMailResult::Failure, "server said no");
                // The recipient is recorded as the reply's address, which the tests compare with
                // the bare lower-case form.
                m_sentTo.push_back(to.address);
                std::ofstream(m_dir.File("gateway/new/" + std::to_string(++m_count) + ".reply"),
                              std::ios::binary)
                    << message;
                return CMailResult();
            },
            [this](const std::string& line) { m_log.push_back(line); });
    }

    // Both new and cur are counted, so a mail counts whether or not it has been read.
    std::size_t Count(const std::string& maildir) const
    {
        std::size_t n = 0;
        for (const char* sub : {"/new", "/cur"})
            for ([[maybe_unused]] const auto& entry :
                 std::filesystem::directory_iterator(m_dir.File(maildir) + sub))
                ++n;
        return n;
    }

    // The replies as the gateway's w3mail router reads them: URL and page.
    std::vector<std::pair<std::string, std::string>> GatewayReads(CRouter& router)
    {
        CMailSystem gateway;
        CMailProfile profile;
        profile.inbox = "maildir://" + m_dir.File("gateway");
        profile.sender = "maildir://" + m_dir.File("unused");
        EXPECT_EQ(gateway.LogOn(profile), EMailResult::Ok);
        std::vector<std::pair<std::string, std::string>> pages;
        std::string id;
        // FindNext from an empty id starts at the first mail, and each later call continues after
        // the id it returned, until a result is not Ok.
        for (CMailResult rc = gateway.FindNext("", id); rc.Ok(); rc = gateway.FindNext(id, id)) {
            CMailMessage message;
            gateway.ReadMail(id, false, message);
            std::string url, content;
            // Mails that the router does not read as a reply are skipped, so the count checks that
            // each reply is well formed.
            if (router.GetReplyContent(message, url, content) == ReplyOk)
                pages.emplace_back(url, content);
            // Each message is freed after use, whether or not it was kept.
            gateway.FreeMessage(message);
        }
        return pages;
    }

    // Every reply mail the gateway received, one after the other.
    std::string GatewayMailText() const
    {
        std::string text;
        // The tests use only this text's size and what it contains, not the order of the mails.
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("gateway/new")))
            text += ReadWholeFile(entry.path()).value_or("");
        return text;
    }

    test::CTempDir m_dir;
    CMailSystem m_mail;
    CRobotSettings m_settings;
    // One counter for requests and replies alike.
    int m_count = 0;
    bool m_refuseSends = false;
    std::vector<std::string> m_sentTo;
    std::vector<std::string> m_log;
};

TEST_F(RobotTest, AnswersAnAllowedRequestWithThePageAndItsImages)
{
    // The explicit length keeps the embedded NUL bytes, which a plain literal would cut off.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    CTinyWebServer web({
        {"/page",
         Reply("200 OK\r\nContent-Type: text/html; charset=utf-8", "<img src=a.png><img src=/b.png>")},
        {"/a.png", Reply("200 OK\r\nContent-Type: image/png", png)},
        {"/b.png", Reply("200 OK\r\nContent-Type: image/png", png + "b")},
    });
    // A display name and a mixed-case address still match the allowed sender.
    Request("The Captain <Captain@Ship.example>", "GET " + web.Url("/page") + "\r\n");
    CRobot robot = MakeRobot();
    const CRobot::PassResult result = robot.RunPass();
    EXPECT_EQ(result.answered, 1);
    // A single reply, sent to the bare lower-case address.
    EXPECT_EQ(m_sentTo, std::vector<std::string>{Captain});
    EXPECT_EQ(Count("robot"), 0u); // the request is deleted once its reply has gone

    CW3mailRouter router(RobotAddress, RobotAddress, "W");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    // The reply names the requested URL, which is how the router pairs it with its request.
    EXPECT_EQ(pages[0].first, web.Url("/page"));
    EXPECT_EQ(pages[0].second, "<img src=a.png><img src=/b.png>");
    EXPECT_EQ(Count("gateway"), 1u); // one mail carries the page and both images
}

TEST_F(RobotTest, StrangersJunkAndFailedSendsLeaveTheMailWhereItIs)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // Two mails that cannot be answered: one from a sender not allowed, one from an allowed sender
    // with no command.
    Request("stranger@evil.example", "GET " + web.Url("/page") + "\r\n");
    Request(Captain, "Hello robot, how are you?\r\n");
    CRobot robot = MakeRobot();
    // Both passes leave the same two mails alone; the second pass adds no log lines.
    for (int pass = 0; pass < 2; ++pass) {
        const CRobot::PassResult result = robot.RunPass();
        EXPECT_EQ(result.answered, 0);
        EXPECT_EQ(result.leftAlone, 2);
    }
    // A later run knows them too: neither read nor reported again.
    CRobot later = MakeRobot();
    // A new robot reads the left-alone entries from the state file, so it neither rereads nor
    // reports them.
    EXPECT_EQ(later.RunPass().leftAlone, 2);
    EXPECT_TRUE(m_sentTo.empty());
    EXPECT_EQ(Count("robot"), 2u);
    EXPECT_EQ(m_log.size(), 3u) << "each mail left alone is reported once (and the new state file)";

    // A failed send counts as failed, not as left alone, and keeps the request so a later pass can
    // retry.
    m_refuseSends = true;
    Request(Captain, "GET " + web.Url("/page") + "\r\n");
    EXPECT_EQ(robot.RunPass().failed, 1);
    EXPECT_EQ(Count("robot"), 3u); // kept for the next pass
    m_refuseSends = false;
    // Once sending works again, the same robot answers the kept request and deletes it.
    EXPECT_EQ(robot.RunPass().answered, 1);
    EXPECT_EQ(Count("robot"), 2u);

    // Once a mail left alone is gone from the mailbox, the state forgets it.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("robot/cur")))
        std::filesystem::remove(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("robot/new")))
        std::filesystem::remove(entry.path());
    // After the mailbox is emptied, a pass prunes the left-alone entries whose mails are gone.
    robot.RunPass();
    // The state file then holds no "left " record.
    EXPECT_EQ(ReadWholeFile(m_settings.statePath).value_or("").find("left "), std::string::npos);
}

TEST_F(RobotTest, ARefusedAddressGetsAnErrorPageNotTheContent)
{
    CTinyWebServer web({{"/secret", Reply("200 OK\r\nContent-Type: text/html", "internal secret")}});
    // With no open hosts, the loopback test server counts as an internal address.
    m_settings.fetch.openHosts.clear();
    Request(Captain, "SOURCE " + web.Url("/secret") + "\r\n");
    CRobot robot = MakeRobot();
    // A refused address still counts as answered, because a reply with an error page is sent.
    EXPECT_EQ(robot.RunPass().answered, 1);
    CAgoraRouter router(RobotAddress, RobotAddress, "A");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, web.Url("/secret"));
    // The body of the internal page must not reach the reply; a notice about the internal address
    // takes its place.
    EXPECT_EQ(pages[0].second.find("internal secret"), std::string::npos);
    EXPECT_NE(pages[0].second.find("internal address"), std::string::npos) << pages[0].second;
}

// Limits it cannot keep would be no limits: without its state file the robot answers nothing.
TEST_F(RobotTest, WithoutItsStateFileNothingIsAnswered)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // A regular file where the state's directory should be makes the state file impossible to
    // open.
    std::ofstream(m_dir.File("plain-file")) << "x";
    m_settings.statePath = m_dir.File("plain-file/state");
    Request(Captain, "GET " + web.Url("/page") + "\r\n");
    CRobot robot = MakeRobot();
    const CRobot::PassResult result = robot.RunPass();
    // The pass reports the state failure and answers nothing.
    EXPECT_TRUE(result.stateFailed);
    EXPECT_EQ(result.answered, 0);
    // Nothing is fetched, and the request stays for a later pass.
    EXPECT_EQ(web.Requests("/page"), 0);
    EXPECT_EQ(Count("robot"), 1u);
    ASSERT_FALSE(m_log.empty());
    // The last log line says why nothing was answered.
    EXPECT_NE(m_log.back().find("no request is answered"), std::string::npos) << m_log.back();
}

TEST_F(RobotTest, OnlyTheTrustedServerVouchesForTheSender)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // Only Authentication-Results written by this server are believed.
    m_settings.trustedAuthServ = "mx.home.example";
    struct Case
    {
        const char* name;
        const char* fields;
        bool answered;
        const char* logHas;
    };
    const Case cases[] = {
        {"dkim pass", "Authentication-Results: mx.home.example;\r\n\tdkim=pass header.d=ship.example\r\n",
         true, "dkim=pass"},
        {"another server's pass", "Authentication-Results: mx.other.example; dmarc=pass\r\n", false,
         "no Authentication-Results of mx.home.example"},
        {"fail",
         "Authentication-Results: mx.home.example; dkim=fail header.d=ship.example;\r\n"
         " spf=fail smtp.mailfrom=ship.example; dmarc=fail header.from=ship.example\r\n",
         false, "found no pass for ship.example (dkim=fail"},
        {"missing", "", false, "no Authentication-Results of mx.home.example"},
        // The sender wrote a pass into the header; the server put its own verdict above it.
        {"forged below the server's",
         "Authentication-Results: mx.home.example; dkim=none\r\nReceived: from ship.example\r\n"
         "Authentication-Results: mx.home.example; dkim=pass header.d=ship.example\r\n",
         false, "(dkim=none)"},
        {"dkim pass for another domain",
         "Authentication-Results: mx.home.example; dkim=pass header.d=evil.example\r\n", false,
         "dkim=pass header.d=evil.example"},
    };
    // The case's name in the URL, spaces as '-'.
    const auto path = [](std::string name) {
        // The "&end" suffix keeps one case's path from being a prefix of another's, so "dkim-pass"
        // cannot also match "dkim-pass-for-another-domain" in the log search.
        std::replace(name.begin(), name.end(), ' ', '-');
        return "/page?case=" + name + "&end";
    };
    // Each case gets its own mail, with its fields placed above the From line.
    for (const Case& c : cases)
        Request(Captain, "GET " + web.Url(path(c.name)) + "\r\n", c.fields);
    CRobot robot = MakeRobot();
    const CRobot::PassResult result = robot.RunPass();
    // Only the dkim pass for the sender's own domain, reported by the trusted server, is answered;
    // the other five are left alone.
    EXPECT_EQ(result.answered, 1);
    EXPECT_EQ(result.leftAlone, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the answered case reaches the web server.
        EXPECT_EQ(web.Requests(path(c.name)), c.answered ? 1 : 0);
        int lines = 0;
        for (const std::string& line : m_log)
            if (line.find(path(c.name)) != std::string::npos && line.find(c.logHas) != std::string::npos)
                ++lines;
        // Exactly one log line names each case's URL together with its reason.
        EXPECT_EQ(lines, 1) << testing::PrintToString(m_log);
    }
    EXPECT_EQ(Count("robot"), 5u); // the mails not vouched for stay, unanswered

    // Read and reported once: later runs pass over them.
    const std::size_t logged = m_log.size();
    CRobot later = MakeRobot();
    EXPECT_EQ(later.RunPass().leftAlone, 5);
    EXPECT_EQ(m_log.size(), logged);
    // Other settings judge them afresh.
    m_settings.trustedAuthServ = "mx.other.example";
    CRobot otherTrust = MakeRobot();
    // Only the mail whose dmarc pass came from that server is answered now.
    EXPECT_EQ(otherTrust.RunPass().answered, 1);
    EXPECT_EQ(web.Requests(path("another server's pass")), 1);
}

// Each run is a process of its own: what one run spent counts in the next.
TEST_F(RobotTest, RequestsAnHourHoldAcrossRuns)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // Two requests per sender per hour.
    m_settings.requestsPerHour = 2;
    for (int i = 0; i < 3; ++i)
        Request(Captain, "GET " + web.Url("/page?" + std::to_string(i)) + "\r\n");
    Request("mate@ship.example", "GET " + web.Url("/page?mate") + "\r\n");
    m_settings.allowSenders.push_back("mate@ship.example");
    CRobot first = MakeRobot();
    // The captain's third request is left alone; the mate's single request is answered.
    EXPECT_EQ(first.RunPass().answered, 3); // two for the captain, one for the mate

    // In the second run the captain already has two replies within the hour, while the mate has
    // one.
    Request(Captain, "GET " + web.Url("/page?3") + "\r\n");
    Request("mate@ship.example", "GET " + web.Url("/page?mate2") + "\r\n");
    CRobot second = MakeRobot();
    const CRobot::PassResult result = second.RunPass();
    // Only the mate's second request fits, leaving the captain's earlier and new requests alone.
    EXPECT_EQ(result.answered, 1); // the mate's second
    EXPECT_EQ(result.leftAlone, 2);
    // Neither of the captain's waiting requests is fetched.
    EXPECT_EQ(web.Requests("/page?2") + web.Requests("/page?3"), 0);
    EXPECT_EQ(Count("robot"), 2u); // waiting for the next hour
    EXPECT_NE(m_log.back().find("mate"), std::string::npos);
}

TEST_F(RobotTest, BytesADayAreWhatTheReplyMailsTookAcrossRuns)
{
    // A 3000-byte page yields a reply mail over 4000 bytes once its headers and encoding are
    // added.
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/plain", std::string(3000, 'p'))}});
    Request(Captain, "GET " + web.Url("/page?1") + "\r\n");
    CRobot first = MakeRobot();
    EXPECT_EQ(first.RunPass().answered, 1);
    const std::string firstReply = GatewayMailText();
    EXPECT_GT(firstReply.size(), 4000u);

    // Room for one more such reply, and for less than the shortest one after it.
    m_settings.bytesPerDay = 2 * firstReply.size() + 2048;
    Request(Captain, "GET " + web.Url("/page?2") + "\r\n");
    Request(Captain, "GET " + web.Url("/page?3") + "\r\n");
    CRobot second = MakeRobot();
    const CRobot::PassResult result = second.RunPass();
    // The third request is not fetched; it is left alone until the day has room.
    EXPECT_EQ(result.answered, 1);
    EXPECT_EQ(result.leftAlone, 1);
    EXPECT_EQ(web.Requests("/page?3"), 0);

    // The state counts each reply mail as the mail system took it.
    CRobotStateFile file(m_settings.statePath);
    CRobotState state;
    // Null pointers for the error and the notice are accepted.
    ASSERT_TRUE(file.Open(state, nullptr, nullptr));
    ASSERT_EQ(state.replies.size(), 2u);
    // Each reply is counted at the size the mail system took, so the recorded sizes add up to the
    // bytes the gateway received.
    EXPECT_EQ(state.replies[0].bytes, firstReply.size());
    EXPECT_EQ(state.replies[0].bytes + state.replies[1].bytes, GatewayMailText().size());
    EXPECT_LE(GatewayMailText().size(), m_settings.bytesPerDay);
}

TEST_F(RobotTest, TwoRobotsAtOnceShareOneAllowance)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    // Three requests an hour for the captain, shared across both robots.
    m_settings.requestsPerHour = 3;
    ASSERT_TRUE(CreateMaildir(m_dir.File("robot2")));
    for (int i = 0; i < 3; ++i) {
        Request(Captain, "GET " + web.Url("/page?a" + std::to_string(i)) + "\r\n", "", "robot");
        Request(Captain, "GET " + web.Url("/page?b" + std::to_string(i)) + "\r\n", "", "robot2");
    }
    // Both threads add to the total, so it must be atomic.
    std::atomic<int> answered{0};
    auto run = [&](const std::string& maildir) {
        CMailSystem mail;
        CMailProfile profile;
        profile.inbox = "maildir://" + m_dir.File(maildir);
        profile.sender = "maildir://" + m_dir.File("unused");
        profile.address = RobotAddress;
        if (mail.LogOn(profile) != EMailResult::Ok)
            return;
        // Each robot has its own mailbox but the same state path, so their allowance is one.
        CRobotSettings settings = m_settings;
        settings.mailbox = profile.inbox;
        // Sends always succeed here and write nothing, so only the answered counts and the
        // remaining mails are checked.
        CRobot robot(
            settings, mail, [](const CMailRecipient&, const std::string&) { return CMailResult(); },
            [](const std::string&) {});
        answered += robot.RunPass().answered;
    };
    // Both passes run at the same time over one state file, so the limit holds only if the two
    // robots take turns with it.
    std::thread other(run, "robot2");
    run("robot");
    other.join();
    // Three answered in total, whatever the split between the robots, and the other three stay in
    // their mailboxes.
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(Count("robot") + Count("robot2"), 3u);
}

// Resources are fetched while the budget lasts, and never more than it.
TEST_F(RobotTest, TheResourceBudgetStopsTransfersAndTheSearch)
{
    // A 2 MB budget; the image that fits leaves only 512 bytes of it.
    constexpr std::size_t Budget = 2 * 1024 * 1024;
    // The first map holds whole replies; the second streams a header followed by the given number
    // of body bytes.
    CTinyWebServer web(
        {
            {"/page", Reply("200 OK\r\nContent-Type: text/html",
                            "<img src=/declared.png><img src=/undeclared.png><img src=/fits.png>"
                            "<img src=/after.png>")},
            {"/fits.png", Reply("200 OK\r\nContent-Type: image/png", std::string(Budget - 512, 'f'))},
            {"/after.png", Reply("200 OK\r\nContent-Type: image/png", "small")},
        },
        {
            {"/declared.png",
             {"HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8388608\r\n\r\n", 8388608}},
            {"/undeclared.png", {"HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n", 64 * 1024 * 1024}},
        });
    m_settings.resourceBudget = Budget;
    // Zero lifts the daily bound, so only the resource budget limits this test.
    m_settings.bytesPerDay = 0;
    Request(Captain, "GET " + web.Url("/page") + "\r\n");
    CRobot robot = MakeRobot();
    EXPECT_EQ(robot.RunPass().answered, 1);

    // Its Content-Length says it does not fit: the body is not read (what was sent lies in the
    // sockets' buffers, far less than the budget the transfer would have taken).
    EXPECT_EQ(web.Requests("/declared.png"), 1);
    // The declared 8 MB exceeds the budget, so the body is not read.
    EXPECT_LT(web.BodyBytesSent("/declared.png"), Budget / 2);
    // No length given: the transfer ends where the budget does.
    EXPECT_GE(web.BodyBytesSent("/undeclared.png"), Budget);
    // The cut comes well short of the 64 MB the server would have sent.
    EXPECT_LT(web.BodyBytesSent("/undeclared.png"), 16u * 1024 * 1024);
    EXPECT_EQ(web.Requests("/fits.png"), 1);
    // 512 bytes left: not worth a request.
    EXPECT_EQ(web.Requests("/after.png"), 0);
    // The reply carries the image that fit and none of the dropped ones.
    const std::string reply = GatewayMailText();
    EXPECT_NE(reply.find(web.Url("/fits.png")), std::string::npos);
    for (const char* dropped : {"/declared.png", "/undeclared.png", "/after.png"})
        EXPECT_EQ(reply.find("Content-Location: " + web.Url(dropped)), std::string::npos) << dropped;
}

TEST_F(RobotTest, APageLargerThanTheDayLeftIsNotDownloadedAndTheUserIsTold)
{
    CTinyWebServer web(
        {}, {{"/big",
              {"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8388608\r\n\r\n", 8388608}}});
    // A 64 KB day, far less than the 8 MB page.
    m_settings.bytesPerDay = 64 * 1024;
    Request(Captain, "SOURCE " + web.Url("/big") + "\r\n");
    CRobot robot = MakeRobot();
    EXPECT_EQ(robot.RunPass().answered, 1);
    // Its declared length exceeds what is left of the day, so the body is hardly read.
    EXPECT_LT(web.BodyBytesSent("/big"), 1024u * 1024);
    CAgoraRouter router(RobotAddress, RobotAddress, "A");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    // The user is told how much of the daily allowance is left instead of getting the page.
    EXPECT_NE(pages[0].second.find("KB of mail left of your daily allowance"), std::string::npos)
        << pages[0].second;
    // Even the refusal fits within the day's allowance.
    EXPECT_LE(GatewayMailText().size(), m_settings.bytesPerDay);
}

// A gateway writes a byte that is not UTF-8 as %XX: the robot fetches that very URL, and names it
// so in its reply, which is how the gateway finds the request again.
TEST_F(RobotTest, APercentEncodedUrlIsFetchedAndAnsweredAsWritten)
{
    // The server answers only this exact encoded path, with its mixed-case escapes, so any
    // re-encoding of the URL would find no page there.
    CTinyWebServer web({{"/caf%E9.html?q=%e9%20x", Reply("200 OK\r\nContent-Type: text/html", "caf\xe9")}});
    const std::string url = web.Url("/caf%E9.html?q=%e9%20x");
    Request(Captain, "GET " + url + "\r\n");
    CRobot robot = MakeRobot();
    EXPECT_EQ(robot.RunPass().answered, 1);
    EXPECT_EQ(web.Requests("/caf%E9.html?q=%e9%20x"), 1);
    CW3mailRouter router(RobotAddress, RobotAddress, "W");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    // The reply names the URL exactly as it was requested, escapes included.
    EXPECT_EQ(pages[0].first, url);
    // The page comes back with its byte that is not UTF-8 unchanged.
    EXPECT_EQ(pages[0].second, "caf\xe9");
}

} // namespace
} // namespace lw
