// The new-pages page of the real program while its mail worker is busy with something else: a
// send pass held in a sendmail that does not return. The page is answered with what is stored
// and says that the retrieval runs; the reply waiting in the inbox stays there until its pass,
// and is listed once it has come.
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/app/RunningProgram.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/SqlProbe.h"

#include <QThread>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

constexpr const char* StillRunningNote = "The mail retrieval is still running";

int FreePort()
{
    static int next = 30000 + static_cast<int>(::getpid() % 20000);
    return next++;
}

std::string NewPages(int port)
{
    // The bound only ends a test that would hang; an answer comes long before it.
    // The navigation bar's link: pages arrived and not yet looked at.
    return test::Exchange(
        port, {"GET http://localserver/new.lwx?id=1&sts=1&ttn=0&ttx=0&ord=4&asc=1 HTTP/1.0\r\n\r\n"},
        {.timeoutMs = 15000});
}

int MailsIn(const std::string& maildir)
{
    int count = 0;
    for (const char* sub : {"new", "cur"})
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(maildir + "/" + sub))
            ++count;
    return count;
}

class NewPagesProgramTest : public ::testing::Test, protected test::CProgramSandbox
{};

TEST_F(NewPagesProgramTest, PageIsAnsweredWhileASendPassHoldsTheMailWorker)
{
    const std::string cache = m_dir.File("Cache.db");
    ASSERT_TRUE(CCacheDatabase::Create(cache));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(cache.c_str(), &db), SQLITE_OK);
        // One request waiting to be mailed (the send pass at log-on takes it), and one mailed
        // whose reply is in the inbox.
        test::ExecSql(db, "INSERT INTO Cache (Request, URL, Status, Responses) VALUES "
                          "('2026-03-01 00:00:00', 'http://pending.example/', 2, 0), "
                          "('2026-03-01 00:00:00', 'http://utf8.example/', 3, 0)");
        sqlite3_close(db);
    }
    const std::string inbox = m_dir.File("Inbox");
    for (const char* sub : {"/new", "/cur", "/tmp"})
        std::filesystem::create_directories(inbox + sub);
    std::filesystem::copy_file(LW_FIXTURES_DIR "/replies/agora-utf8-8bit.eml", inbox + "/new/1.reply");

    // A sendmail that takes its mail only once the test lets it.
    const std::string release = m_dir.File("release");
    const std::string sendmail = m_dir.File("sendmail");
    {
        std::ofstream script(sendmail);
        script << "#!/bin/sh\nwhile [ ! -e '" << release << "' ]; do sleep 0.05; done\ncat >/dev/null\n";
    }
    ASSERT_EQ(::chmod(sendmail.c_str(), 0755), 0);

    const int port = FreePort();
    Set(CacheKey(), QString::fromStdString(cache));
    Set(PortKey(), port);
    Set(UserAddressKey(), QStringLiteral("user@ship.example"));
    Set(MailInboxKey(), QString::fromStdString("maildir://" + inbox));
    Set(MailSenderKey(), QString::fromStdString("sendmail://" + sendmail));
    Set(RoutersSection() + QStringLiteral("/0"),
        QStringLiteral("agora;Agora;agora@robots.example;agora-reply@robots.example;1"));
    Set(RoutersSection() + QStringLiteral("/End"), 0);

    test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
    ASSERT_TRUE(program.WaitFor("mail: sending 1 pending request")) << program.Err();

    const std::string held = NewPages(port);
    EXPECT_EQ(held.substr(0, 15), "HTTP/1.0 200 OK") << held.substr(0, 300);
    EXPECT_NE(held.find(StillRunningNote), std::string::npos) << held;
    EXPECT_EQ(held.find("http://utf8.example/"), std::string::npos) << "not stored before its pass";
    EXPECT_EQ(MailsIn(inbox), 1) << "the reply waits in the inbox";

    // Once the send pass has ended, the retrieval asked for runs and stores the page.
    std::ofstream{release};
    std::string listed;
    for (int attempt = 0; attempt < 200 && listed.find("http://utf8.example/") == std::string::npos;
         ++attempt) {
        QThread::msleep(50);
        listed = NewPages(port);
    }
    EXPECT_NE(listed.find("http://utf8.example/"), std::string::npos) << listed << program.Err();
    EXPECT_EQ(MailsIn(inbox), 0);
    EXPECT_EQ(program.Stop(), 0) << program.Err();
}

} // namespace
} // namespace lw
