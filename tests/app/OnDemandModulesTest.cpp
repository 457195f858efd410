// The mail library (letterweb-mime.so: vmime), the secret store (letterweb-secrets.so: QtKeychain,
// Qt D-Bus, libsecret, GIO) and the TLS engine (letterweb-tls.so: GnuTLS) are modules the program
// loads only when the profile needs them: the real program, headless on its embedded Maildirs, is
// looked at in /proc/PID/maps before and after a request is mailed and a reply read; then with an
// account that needs a password, with an authority for https:// pages, and without its modules or
// with a broken one.
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "resources/Strings.h"
#include "tests/app/RunningProgram.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace lw {
namespace {

// The libraries each module brings; none of them is mapped before its module is needed.
const char* const MimeLibraries[] = {"letterweb-mime.so", "libvmime.so", "libgsasl.so"};
const char* const SecretLibraries[] = {"letterweb-secrets.so", "libqt6keychain.so", "libsecret-1.so",
                                       "libQt6DBus.so", "libgio-2.0.so"};
const char* const TlsLibraries[] = {"letterweb-tls.so", "libgnutls.so", "libp11-kit.so"};

class OnDemandModulesTest : public ::testing::Test, protected test::CProgramSandbox
{
protected:
    void SetUp() override
    {
        const std::string cache = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(cache));
        Set(CacheKey(), QString::fromStdString(cache));
        m_port = test::PickFreePort();
        Set(PortKey(), m_port);
        // Whatever keyring the session has: a password comes from the settings file alone.
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    }

    // The files the program has mapped, one a line.
    static std::string Maps(const test::CRunningProgram& program)
    {
        std::ifstream file("/proc/" + std::to_string(program.Pid()) + "/maps");
        std::string maps;
        for (std::string line; std::getline(file, line);) {
            const auto slash = line.find('/');
            if (slash != std::string::npos)
                maps += line.substr(slash) + "\n";
        }
        return maps;
    }

    static bool Mapped(const std::string& maps, const char* library)
    {
        return maps.find(std::string("/") + library) != std::string::npos;
    }

    std::string Get(const std::string& url) const
    {
        return test::Exchange(m_port, {"GET " + url + " HTTP/1.0\r\n\r\n"});
    }

    std::string Maildir(const char* name) const { return m_dir.File(std::string("data/letterweb/") + name); }

    static std::size_t Count(const std::string& folder)
    {
        std::error_code failed;
        std::size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(folder, failed);
             !failed && it != std::filesystem::directory_iterator(); ++it)
            ++count;
        return count;
    }

    // A copy of the program in a folder of its own, beside the given modules (name and contents).
    QString ProgramCopy(const std::vector<std::pair<QString, QByteArray>>& modules)
    {
        const QString folder = QString::fromStdString(m_dir.File("copy/bin"));
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/letterweb");
        EXPECT_TRUE(QFile::copy(QStringLiteral(LETTERWEB_PROGRAM), program));
        for (const auto& [name, contents] : modules) {
            QFile file(folder + QLatin1Char('/') + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        return program;
    }

    static QByteArray Built(const char* path)
    {
        QFile file(QString::fromUtf8(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        return file.readAll();
    }

    int m_port = 0;
};

// What a message box would say, as the headless program writes it (up to its first argument).
std::string Said(StringId id)
{
    const std::string_view text = LoadString(id);
    return std::string(text.substr(0, text.find('%')));
}

TEST_F(OnDemandModulesTest, MaildirGatewayLoadsTheMailLibraryAtItsFirstMail)
{
    test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
    ASSERT_TRUE(program.WaitFor("proxy:")) << program.Err();
    EXPECT_TRUE(Get("http://localserver/").starts_with("HTTP/1.")) << program.Err();
    // A retrieval pass over the empty inbox: after the log-on and the first send pass.
    program.Signal(SIGUSR1);
    ASSERT_TRUE(program.WaitFor("mail: retrieval pass ended: 0 mails read")) << program.Err();
    std::string maps = Maps(program);
    for (const char* library : MimeLibraries)
        EXPECT_FALSE(Mapped(maps, library)) << library << " at idle\n" << maps;
    for (const char* library : SecretLibraries)
        EXPECT_FALSE(Mapped(maps, library)) << library << " at idle\n" << maps;
    for (const char* library : TlsLibraries)
        EXPECT_FALSE(Mapped(maps, library)) << library << " at idle\n" << maps;
    EXPECT_FALSE(Mapped(maps, "libQt6Network.so")) << maps;

    // A page not in the cache is mailed: the Outbox gets its request.
    const std::string url = "http://on-demand.example/page.html";
    EXPECT_TRUE(Get(url).starts_with("HTTP/1.")) << program.Err();
    ASSERT_TRUE(program.WaitFor("mail: sent 1 of 1 requests")) << program.Err();
    EXPECT_EQ(Count(Maildir("Outbox/new")), 1u);
    maps = Maps(program);
    for (const char* library : MimeLibraries)
        EXPECT_TRUE(Mapped(maps, library)) << library << " once a mail was written\n" << maps;

    // The robot's reply, dropped into the Inbox, is read and its page served.
    const std::string page = "<html><body><p>Loaded on demand.</p></body></html>\n";
    const std::string reply = "From: Agora <agora@example.org>\nSubject: Re: Letterweb Gateway (URL: " + url +
                              ")\n\n--------------------\nRequest: SOURCE " + url +
                              "\nStatus: 200\nSize: " + std::to_string(page.size()) +
                              "\n--------------------\n" + page;
    const std::string temporary = Maildir("Inbox/tmp/1.reply.test");
    std::ofstream(temporary, std::ios::binary) << reply;
    std::filesystem::rename(temporary, Maildir("Inbox/new/1.reply.test"));
    program.Signal(SIGUSR1);
    ASSERT_TRUE(program.WaitFor("1 mail read, 1 page stored")) << program.Err();
    const std::string served = Get(url);
    EXPECT_TRUE(served.starts_with("HTTP/1.0 200")) << served;
    EXPECT_NE(served.find("Loaded on demand."), std::string::npos) << served;

    maps = Maps(program);
    for (const char* library : SecretLibraries)
        EXPECT_FALSE(Mapped(maps, library)) << library << ": no account needs a password\n" << maps;
    EXPECT_EQ(program.Stop(), 0) << program.Err();
    EXPECT_EQ(program.Err().find("mail: error"), std::string::npos) << program.Err();
}

TEST_F(OnDemandModulesTest, AccountWithAPasswordLoadsTheSecretStoreAndTheMailLibraryAtStart)
{
    // Nothing listens on port 1: the log-on finds the server away, after the password was read.
    Set(MailInboxKey(), QStringLiteral("imap://127.0.0.1:1"));
    Set(UserNameKey(), QStringLiteral("joe"));
    Set(UserPasswordKey(), QStringLiteral("in the settings file"));
    test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
    ASSERT_TRUE(program.WaitFor("mail: error: server not reached")) << program.Err();
    const std::string maps = Maps(program);
    for (const char* library :
         {"letterweb-secrets.so", "libqt6keychain.so", "letterweb-mime.so", "libvmime.so"})
        EXPECT_TRUE(Mapped(maps, library)) << library << "\n" << maps;
    EXPECT_EQ(program.Stop(), 0) << program.Err();
}

TEST_F(OnDemandModulesTest, AuthorityForHttpsPagesLoadsTheTlsEngine)
{
    QProcess exporter;
    exporter.setProcessEnvironment(m_env);
    exporter.start(QStringLiteral(LETTERWEB_PROGRAM), {QStringLiteral("--export-ca"), QStringLiteral("-")});
    ASSERT_TRUE(exporter.waitForFinished(60000));
    ASSERT_EQ(exporter.exitCode(), 0) << exporter.readAllStandardError().toStdString();
    test::CRunningProgram program(m_env, {QStringLiteral("--headless")});
    ASSERT_TRUE(program.WaitFor("proxy:")) << program.Err();
    EXPECT_NE(program.Err().find("https:        on"), std::string::npos) << program.Err();
    const std::string maps = Maps(program);
    for (const char* library : TlsLibraries)
        EXPECT_TRUE(Mapped(maps, library)) << library << "\n" << maps;
    EXPECT_EQ(program.Stop(), 0) << program.Err();

    // Without the module, https:// is off and says why; http:// is served as before.
    const QString copy = ProgramCopy({});
    test::CRunningProgram run(m_env, {QStringLiteral("--headless")}, copy);
    ASSERT_TRUE(run.WaitFor("proxy:")) << run.Err();
    EXPECT_NE(run.Err().find(Said(IdsTlsModuleMissing) +
                             "the TLS module could not be loaded (no letterweb-tls.so in "),
              std::string::npos)
        << run.Err();
    EXPECT_NE(run.Err().find("https:        OFF (the TLS module could not be loaded"), std::string::npos)
        << run.Err();
    EXPECT_TRUE(Get("http://localserver/").starts_with("HTTP/1.")) << run.Err();
    EXPECT_EQ(run.Stop(), 0) << run.Err();
}

TEST_F(OnDemandModulesTest, WithoutTheMailLibraryTheGatewayServesWithoutMail)
{
    const QString program = ProgramCopy({});
    const std::string copy = QFileInfo(program).canonicalPath().toStdString();
    test::CRunningProgram run(m_env, {QStringLiteral("--headless")}, program);
    ASSERT_TRUE(run.WaitFor("proxy:")) << run.Err();
    EXPECT_NE(run.Err().find(Said(IdsMimeModuleMissing) + "no letterweb-mime.so in " + copy),
              std::string::npos)
        << run.Err();
    EXPECT_NE(run.Err().find("mail:         off in this run"), std::string::npos) << run.Err();
    EXPECT_TRUE(Get("http://localserver/").starts_with("HTTP/1.")) << run.Err();
    EXPECT_TRUE(Get("http://not-mailed.example/").starts_with("HTTP/1.")) << run.Err();
    EXPECT_EQ(run.Stop(), 0) << run.Err();
    EXPECT_EQ(Count(Maildir("Outbox/new")), 0u);
}

TEST_F(OnDemandModulesTest, BrokenMailLibraryFailsTheMailAndNothingElse)
{
    const QString program = ProgramCopy({{QStringLiteral("letterweb-mime.so"), "not a shared object"}});
    test::CRunningProgram run(m_env, {QStringLiteral("--headless")}, program);
    ASSERT_TRUE(run.WaitFor("proxy:")) << run.Err();
    EXPECT_TRUE(Get("http://pending.example/").starts_with("HTTP/1.")) << run.Err();
    ASSERT_TRUE(run.WaitFor("mail: error: the mail library module could not be loaded (" +
                            QFileInfo(program).canonicalPath().toStdString() + "/letterweb-mime.so"))
        << run.Err();
    EXPECT_NE(run.Err().find("mail: sent 0 of 1 requests, 1 left pending"), std::string::npos) << run.Err();
    EXPECT_TRUE(Get("http://localserver/").starts_with("HTTP/1.")) << run.Err();
    EXPECT_EQ(run.Stop(), 0) << run.Err();
    EXPECT_EQ(Count(Maildir("Outbox/new")), 0u);
}

TEST_F(OnDemandModulesTest, WithoutTheSecretStoreAnAccountWithoutItsPasswordLeavesMailOff)
{
    Set(MailInboxKey(), QStringLiteral("imap://127.0.0.1:1"));
    Set(UserNameKey(), QStringLiteral("joe"));
    const QString program =
        ProgramCopy({{QStringLiteral("letterweb-mime.so"), Built(LETTERWEB_MIME_MODULE)}});
    test::CRunningProgram run(m_env, {QStringLiteral("--headless")}, program);
    ASSERT_TRUE(run.WaitFor("proxy:")) << run.Err();
    EXPECT_NE(run.Err().find(Said(IdsSecretModuleMissing) + "no letterweb-secrets.so in "), std::string::npos)
        << run.Err();
    EXPECT_NE(run.Err().find("mail:         off in this run"), std::string::npos) << run.Err();
    EXPECT_TRUE(Get("http://localserver/").starts_with("HTTP/1.")) << run.Err();
    EXPECT_EQ(run.Stop(), 0) << run.Err();
}

} // namespace
} // namespace lw
