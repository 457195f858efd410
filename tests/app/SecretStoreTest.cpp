// The mail password in a real Secret Service (run under with-secret-service.sh): kept there, read
// back by the next run, never written to the settings file. Under with-secret-service.sh --silent
// the service never answers, as a locked keyring waiting on a prompt: the waits are bounded, the
// desktop asks for the password, and a headless start goes on without it.
#include "app/SecretStore.h"

#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tests/app/RunningProgram.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QFile>
#include <gtest/gtest.h>

namespace lw {
namespace {

bool ServiceIsSilent()
{
    return qEnvironmentVariable("LW_SECRET_SERVICE") == QStringLiteral("silent");
}

// An account whose server takes the password: an IMAP inbox and a user name.
void UsePasswordAccount(const test::CSettingsSandbox& sandbox)
{
    QSettings settings = sandbox.Settings();
    settings.setValue(MailInboxKey(), QStringLiteral("imap://127.0.0.1:1"));
    settings.setValue(UserNameKey(), QStringLiteral("joe"));
}

TEST(SecretStore, PasswordLivesInTheSecretServiceOnly)
{
    if (ServiceIsSilent() || !CSecretStore::Write(QStringLiteral("Test/Probe"), QStringLiteral("x")))
        GTEST_SKIP() << "no answering Secret Service in this session";
    test::CSettingsSandbox sandbox;
    UsePasswordAccount(sandbox);
    CRecordedMessages messages;
    {
        CVeduZovDoc doc(messages, QStringLiteral("host"));
        doc.SetMailAccount(QStringLiteral("joe"), QStringLiteral("correct horse battery"), doc.MailAddress());
        doc.WriteSettings();
    }
    EXPECT_TRUE(messages.m_texts.empty()) << messages.m_texts[0];
    QFile file(sandbox.File());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("correct horse")) << "never in clear in the settings";

    CVeduZovDoc next(messages, QStringLiteral("host"));
    next.ReadSettings();
    EXPECT_EQ(next.MailPassword(), QStringLiteral("correct horse battery"));

    // An empty password removes the entry, and the next read says so.
    next.SetMailAccount(next.MailUser(), {}, next.MailAddress());
    next.WriteSettings();
    EXPECT_EQ(CSecretStore::Read(UserPasswordKey()).answer, CSecretStore::EAnswer::NotStored);
    next.ReadSettings();
    EXPECT_TRUE(next.MailPassword().isEmpty());
}

TEST(SecretStore, PlainPasswordMovesIntoTheSecretService)
{
    if (ServiceIsSilent() || !CSecretStore::Write(QStringLiteral("Test/Probe"), QStringLiteral("x")))
        GTEST_SKIP() << "no answering Secret Service in this session";
    test::CSettingsSandbox sandbox;
    sandbox.Settings().setValue(UserPasswordKey(), QStringLiteral("typed by hand"));
    CRecordedMessages messages;
    CVeduZovDoc doc(messages, QStringLiteral("host"));
    doc.ReadSettings();
    EXPECT_EQ(doc.MailPassword(), QStringLiteral("typed by hand"));
    doc.WriteSettings();
    EXPECT_FALSE(sandbox.Settings().contains(UserPasswordKey()));
    const CSecretStore::CReadResult stored = CSecretStore::Read(UserPasswordKey());
    EXPECT_EQ(stored.answer, CSecretStore::EAnswer::Found);
    EXPECT_EQ(stored.secret, QStringLiteral("typed by hand"));
}

TEST(SecretStore, AccountWithoutAPasswordLeavesTheServiceAlone)
{
    if (ServiceIsSilent() || !CSecretStore::Write(UserPasswordKey(), QStringLiteral("kept")))
        GTEST_SKIP() << "no answering Secret Service in this session";
    // The embedded Maildirs, with and without a user name: nothing reads the entry, and the
    // empty password of the run deletes nothing.
    for (const bool withUser : {false, true}) {
        SCOPED_TRACE(withUser ? "with a user name" : "without a user name");
        test::CSettingsSandbox sandbox;
        if (withUser)
            sandbox.Settings().setValue(UserNameKey(), QStringLiteral("joe"));
        CRecordedMessages messages;
        CVeduZovDoc doc(messages, QStringLiteral("host"));
        doc.ReadSettings();
        EXPECT_TRUE(doc.MailPassword().isEmpty());
        doc.WriteSettings();
        EXPECT_TRUE(messages.m_texts.empty()) << messages.m_texts[0];
        const CSecretStore::CReadResult stored = CSecretStore::Read(UserPasswordKey());
        EXPECT_EQ(stored.answer, CSecretStore::EAnswer::Found);
        EXPECT_EQ(stored.secret, QStringLiteral("kept"));
    }
    CSecretStore::Write(UserPasswordKey(), {});
}

// ---- a Secret Service that never answers

// A gateway whose mail account needs a password: an IMAP inbox (nothing listens on port 1, so
// a log-on only ever finds the server unreachable) with a user name, a cache and any free port.
class SilentSecretStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ServiceIsSilent())
            GTEST_SKIP() << "needs with-secret-service.sh --silent";
        CSecretStore::AskAgain();
        CSecretStore::SetAnswerBound(std::chrono::milliseconds(1000));
        ASSERT_TRUE(CCacheDatabase::Create(m_dir.File("Cache.db")));
        QSettings settings = m_settings.Settings();
        settings.setValue(CacheKey(), QString::fromStdString(m_dir.File("Cache.db")));
        settings.setValue(PortKey(), 0);
        settings.setValue(MailInboxKey(), QStringLiteral("imap://127.0.0.1:1"));
        settings.setValue(UserNameKey(), QStringLiteral("joe"));
    }
    void TearDown() override { CSecretStore::SetAnswerBound(CSecretStore::DefaultAnswerBound); }

    static std::string Said(StringId id, int seconds = 1)
    {
        return FormatText(LoadString(id), {std::to_string(seconds)});
    }

    test::CSettingsSandbox m_settings;
    test::CTempDir m_dir;
    CRecordedMessages m_messages;
};

TEST_F(SilentSecretStoreTest, WaitIsBoundedAndTheServiceIsGivenUpForTheRun)
{
    EXPECT_EQ(CSecretStore::Read(UserPasswordKey()).answer, CSecretStore::EAnswer::TimedOut);
    EXPECT_TRUE(CSecretStore::GaveUp());
    // Not asked again: neither a later read (a reload) nor the write at close waits for it.
    EXPECT_EQ(CSecretStore::Read(UserPasswordKey()).answer, CSecretStore::EAnswer::Unavailable);
    EXPECT_FALSE(CSecretStore::Write(UserPasswordKey(), QStringLiteral("pw")));
    CSecretStore::AskAgain();
    EXPECT_FALSE(CSecretStore::Write(UserPasswordKey(), QStringLiteral("pw")));
    EXPECT_TRUE(CSecretStore::GaveUp()) << "a write waits within the bound too";
}

TEST_F(SilentSecretStoreTest, HeadlessStartServesWithoutThePassword)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_EQ(m_messages.m_texts.size(), 1u) << m_messages.m_texts.back();
    EXPECT_EQ(m_messages.m_texts[0], Said(IdsSecretStoreSilent));
    EXPECT_EQ(doc.MailSession(), nullptr);
    ASSERT_TRUE(doc.IsListening());
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");

    doc.ReloadSettings();
    EXPECT_EQ(m_messages.m_texts.size(), 1u) << "said once: " << m_messages.m_texts.back();
    EXPECT_TRUE(doc.IsListening());
    doc.CloseConfiguration();
}

TEST_F(SilentSecretStoreTest, DesktopAsksForThePasswordAndKeepsItForTheRun)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    int asked = 0;
    // As the application answers the prompt: the Mail Login dialog's password is the run's.
    doc.SetLogOnPrompt([&](CMailProfile& profile, const CMailResult&) {
        ++asked;
        profile.password = "typed";
        doc.SetMailAccount(QString::fromStdString(profile.userName), QStringLiteral("typed"),
                           doc.MailAddress());
        return true;
    });
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_FALSE(m_messages.m_texts.empty());
    EXPECT_EQ(m_messages.m_texts[0], Said(IdsSecretStoreSilentAsk));
    EXPECT_EQ(asked, 1);
    EXPECT_NE(doc.MailSession(), nullptr);
    EXPECT_TRUE(doc.IsListening());

    doc.ReloadSettings();
    EXPECT_EQ(doc.MailPassword(), QStringLiteral("typed"));
    EXPECT_NE(doc.MailSession(), nullptr);
    EXPECT_EQ(asked, 1) << "the password typed is kept for the run";

    // Written at close without waiting for the service again: it cannot keep it, and says so.
    m_messages.m_texts.clear();
    doc.SetMailAccount(doc.MailUser(), QStringLiteral("typed again"), doc.MailAddress());
    doc.CloseConfiguration();
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0], std::string(LoadString(IdsSecretNotStored)));
    QFile file(m_settings.File());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("typed"));
}

// The real program, headless, with the real bound: it says why, then serves, and ends at once.
class SilentSecretStoreProgramTest : public ::testing::Test, protected test::CProgramSandbox
{};

TEST_F(SilentSecretStoreProgramTest, StartsWithoutThePasswordAndServes)
{
    if (!ServiceIsSilent())
        GTEST_SKIP() << "needs with-secret-service.sh --silent";
    ASSERT_TRUE(CCacheDatabase::Create(m_dir.File("Cache.db")));
    const int port = test::PickFreePort();
    Set(CacheKey(), QString::fromStdString(m_dir.File("Cache.db")));
    Set(PortKey(), port);
    Set(MailInboxKey(), QStringLiteral("imap://127.0.0.1:1"));
    Set(UserNameKey(), QStringLiteral("joe"));
    test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
    ASSERT_TRUE(program.WaitFor("proxy:")) << program.Err();
    const std::string said = FormatText(LoadString(IdsSecretStoreSilent), {"10"});
    EXPECT_NE(program.Err().find(said), std::string::npos) << program.Err();
    EXPECT_EQ(program.Err().find("log-on was refused"), std::string::npos) << program.Err();
    EXPECT_NE(program.Err().find("mail:         off in this run"), std::string::npos) << program.Err();
    const std::string reply = test::Exchange(port, {"GET http://a/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found") << reply;
    EXPECT_EQ(program.Stop(), 0) << program.Err();
}

} // namespace
} // namespace lw
