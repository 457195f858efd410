#include "robot/Robot.h"

#include "mail/AgoraRouter.h"
#include "mail/MailSystem.h"
#include "mail/W3mailRouter.h"
#include "tests/robot/TinyWebServer.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace lw {
namespace {

using test::CTinyWebServer;
using test::Reply;

constexpr const char* RobotAddress = "robot@home.example";
constexpr const char* Captain = "captain@ship.example";

// The robot's mailbox and the gateway's inbox as real Maildirs; "the web" on loopback.
class RobotTest : public ::testing::Test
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
        ASSERT_EQ(m_mail.LogOn(profile, &error), MailOk) << error;
        m_settings.address = RobotAddress;
        m_settings.allowSenders = {Captain};
        m_settings.fetch.openHosts = {"127.0.0.1"};
        m_settings.fetch.connectTimeoutSeconds = 2;
        m_settings.fetch.totalTimeoutSeconds = 5;
    }

    void Request(const std::string& from, const std::string& body)
    {
        std::ofstream(m_dir.File("robot/new/" + std::to_string(++m_count) + ".request"), std::ios::binary)
            << "From: " << from << "\r\nTo: " << RobotAddress
            << "\r\nSubject: Letterweb Gateway|Router W\r\n\r\n"
            << body;
    }

    CRobot MakeRobot()
    {
        return CRobot(
            m_settings, m_mail,
            [this](const CMailRecipient& to, const std::string& message, std::string* error) {
                if (m_refuseSends) {
                    *error = "server said no";
                    return MailFailure;
                }
                m_sentTo.push_back(to.address);
                std::ofstream(m_dir.File("gateway/new/" + std::to_string(++m_count) + ".reply"),
                              std::ios::binary)
                    << message;
                return MailOk;
            },
            [this](const std::string& line) { m_log.push_back(line); });
    }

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
        EXPECT_EQ(gateway.LogOn(profile), MailOk);
        std::vector<std::pair<std::string, std::string>> pages;
        std::string id;
        for (int rc = gateway.FindNext("", id); rc == MailOk; rc = gateway.FindNext(id, id)) {
            CMailMessage message;
            gateway.ReadMail(id, false, message);
            std::string url, content;
            if (router.GetReplyContent(message, url, content) == ReplyOk)
                pages.emplace_back(url, content);
            gateway.FreeMessage(message);
        }
        return pages;
    }

    test::CTempDir m_dir;
    CMailSystem m_mail;
    CRobotSettings m_settings;
    int m_count = 0;
    bool m_refuseSends = false;
    std::vector<std::string> m_sentTo;
    std::vector<std::string> m_log;
};

TEST_F(RobotTest, AnswersAnAllowedRequestWithThePageAndItsImages)
{
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    CTinyWebServer web({
        {"/page",
         Reply("200 OK\r\nContent-Type: text/html; charset=utf-8", "<img src=a.png><img src=/b.png>")},
        {"/a.png", Reply("200 OK\r\nContent-Type: image/png", png)},
        {"/b.png", Reply("200 OK\r\nContent-Type: image/png", png + "b")},
    });
    Request("The Captain <Captain@Ship.example>", "GET " + web.Url("/page") + "\r\n");
    CRobot robot = MakeRobot();
    const CRobot::PassResult result = robot.RunPass();
    EXPECT_EQ(result.answered, 1);
    EXPECT_EQ(m_sentTo, std::vector<std::string>{Captain});
    EXPECT_EQ(Count("robot"), 0u); // the request is deleted once its reply has gone

    CW3mailRouter router(RobotAddress, RobotAddress, "W");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, web.Url("/page"));
    EXPECT_EQ(pages[0].second, "<img src=a.png><img src=/b.png>");
    EXPECT_EQ(Count("gateway"), 1u); // one mail carries the page and both images
}

TEST_F(RobotTest, StrangersJunkAndFailedSendsLeaveTheMailWhereItIs)
{
    CTinyWebServer web({{"/page", Reply("200 OK\r\nContent-Type: text/html", "page")}});
    Request("stranger@evil.example", "GET " + web.Url("/page") + "\r\n");
    Request(Captain, "Hello robot, how are you?\r\n");
    CRobot robot = MakeRobot();
    for (int pass = 0; pass < 2; ++pass) {
        const CRobot::PassResult result = robot.RunPass();
        EXPECT_EQ(result.answered, 0);
        EXPECT_EQ(result.leftAlone, 2);
    }
    EXPECT_TRUE(m_sentTo.empty());
    EXPECT_EQ(Count("robot"), 2u);
    EXPECT_EQ(m_log.size(), 2u) << "each mail left alone is reported once";

    m_refuseSends = true;
    Request(Captain, "GET " + web.Url("/page") + "\r\n");
    EXPECT_EQ(robot.RunPass().failed, 1);
    EXPECT_EQ(Count("robot"), 3u); // kept for the next pass
    m_refuseSends = false;
    EXPECT_EQ(robot.RunPass().answered, 1);
    EXPECT_EQ(Count("robot"), 2u);
}

TEST_F(RobotTest, ARefusedAddressGetsAnErrorPageNotTheContent)
{
    CTinyWebServer web({{"/secret", Reply("200 OK\r\nContent-Type: text/html", "internal secret")}});
    m_settings.fetch.openHosts.clear();
    Request(Captain, "SOURCE " + web.Url("/secret") + "\r\n");
    CRobot robot = MakeRobot();
    EXPECT_EQ(robot.RunPass().answered, 1);
    CAgoraRouter router(RobotAddress, RobotAddress, "A");
    const auto pages = GatewayReads(router);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].first, web.Url("/secret"));
    EXPECT_EQ(pages[0].second.find("internal secret"), std::string::npos);
    EXPECT_NE(pages[0].second.find("internal address"), std::string::npos) << pages[0].second;
}

} // namespace
} // namespace lw
