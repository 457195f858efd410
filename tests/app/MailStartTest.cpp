// The real program's mail log-on at start, against Dovecot and Exim on loopback: a password the
// server refuses is said at once, before any request is mailed, and the proxy serves on; a
// server that cannot be reached is a mail state, not a refusal.
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "resources/Strings.h"
#include "tests/app/RunningProgram.h"
#include "tests/mail/MailServers.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace lw {
namespace {

test::CMailServers* const g_servers =
    static_cast<test::CMailServers*>(::testing::AddGlobalTestEnvironment(new test::CMailServers(true)));

class MailStartTest : public ::testing::Test, protected test::CProgramSandbox
{
protected:
    void SetUp() override
    {
        if (!g_servers->SkipReason().empty())
            GTEST_SKIP() << g_servers->SkipReason();
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        // The password comes from the settings file alone, whatever keyring the session has.
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    }

    static QString Var(const char* name) { return QString::fromStdString(g_servers->Var(name)); }
};

// What a message box would say, as the headless program writes it: one line.
std::string OneLine(StringId id)
{
    std::string text(LoadString(id));
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

TEST_F(MailStartTest, RefusedLogOnIsSaidAtOnceAndTheProxyServesOn)
{
    struct Case
    {
        const char* name;
        QString inbox;  // empty: the embedded Maildir
        QString sender; // empty: the embedded Maildir
        QString password;
        std::string said;    // on standard error, with no request made
        std::string notSaid; // never
    };
    const QString imap = QStringLiteral("imap://127.0.0.1:") + Var("LW_IMAP_PORT");
    const Case cases[] = {
        {"IMAP inbox, wrong password", imap, {}, QStringLiteral("wrong"), OneLine(IdsMailLogonFailed), {}},
        {"POP3S inbox, wrong password",
         QStringLiteral("pop3s://localhost:") + Var("LW_POP3S_PORT"),
         {},
         QStringLiteral("wrong"),
         OneLine(IdsMailLogonFailed),
         {}},
        {"SMTP submission, wrong password",
         {},
         QStringLiteral("smtp://127.0.0.1:") + Var("LW_SUBMISSION_PORT"),
         QStringLiteral("wrong"),
         OneLine(IdsMailLogonFailed),
         {}},
        {"IMAP server away",
         QStringLiteral("imap://127.0.0.1:%1").arg(test::PickFreePort()),
         {},
         Var("LW_MAIL_PASSWORD"),
         "mail: error: server not reached",
         OneLine(IdsMailLogonFailed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cache = m_dir.File(std::string("Cache-") + std::to_string(&c - cases) + ".db");
        ASSERT_TRUE(CCacheDatabase::Create(cache));
        const int port = test::PickFreePort();
        Set(CacheKey(), QString::fromStdString(cache));
        Set(PortKey(), port);
        Set(UserNameKey(), Var("LW_MAIL_USER"));
        Set(UserPasswordKey(), c.password);
        Set(MailCAFileKey(), Var("LW_MAIL_CERT"));
        Set(MailInboxKey(), c.inbox);
        Set(MailSenderKey(), c.sender);

        test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
        EXPECT_TRUE(program.WaitFor(c.said)) << program.Err();
        if (!c.notSaid.empty()) {
            EXPECT_EQ(program.Err().find(c.notSaid), std::string::npos) << program.Err();
        }
        const std::string reply = test::Exchange(port, {"GET http://a.example/ HTTP/1.0\r\n\r\n"});
        EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found") << reply;
        EXPECT_EQ(program.Stop(), 0) << program.Err();
    }
}

} // namespace
} // namespace lw
