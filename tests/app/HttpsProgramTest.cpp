// https:// pages through the real program, as a user meets them: the authority exported from the
// command line, curl through the proxy trusting it, the settings changed while it runs.
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

// The result of one curl run through the proxy; body and both statuses stay empty when curl's
// output lacks the trailing marker written by -w.
struct CurlOutcome
{
    int exitCode = -1;
    std::string body;
    std::string connectStatus; // the proxy's answer to CONNECT, "000" when there was none
    std::string status;        // the answer inside the tunnel
};

// Each test gets its own cache database and port, written into the sandbox settings before the
// program is started, so the program and Query see the same file.
class HttpsProgramTest : public ::testing::Test, protected test::CProgramSandbox
{
protected:
    HttpsProgramTest()
    {
        // curl must meet the proxy, not one the environment names.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            m_env.remove(QString::fromLatin1(name));
        m_cache = m_dir.File("Cache.db");
        EXPECT_TRUE(CCacheDatabase::Create(m_cache));
        // The counter starts at a port derived from the process id, in 40000 to 59999, and rises
        // by one per fixture; for example pid 123456 gives 43456 for the first test and 43457 for
        // the next.
        static int next = 40000 + static_cast<int>(::getpid() % 20000);
        m_port = next++;
        Set(CacheKey(), QString::fromStdString(m_cache));
        Set(PortKey(), m_port);
    }

    // Stopping here means a test that ends on a failed ASSERT does not leave the program running
    // and holding the port for the next test.
    ~HttpsProgramTest() override { Stop(); }

    // Both authority files, ca-key.pem and ca-cert.pem, are looked for under data/letterweb in the
    // sandbox folder.
    std::string Authority(const char* file) const { return m_dir.File("data") + "/letterweb/" + file; }

    // Runs a command of the program to its end: exit status, standard output and error.
    int Command(const QStringList& args, std::string* out = nullptr, std::string* err = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(m_env);
        // The working folder is the sandbox, so relative arguments such as "ca.pem" land there.
        process.setWorkingDirectory(QString::fromStdString(m_dir.Path()));
        process.start(QStringLiteral(LETTERWEB_PROGRAM), args);
        EXPECT_TRUE(process.waitForFinished(20000));
        if (out != nullptr)
            *out = process.readAllStandardOutput().toStdString();
        if (err != nullptr)
            *err = process.readAllStandardError().toStdString();
        // A crash or kill gives -1, so it can never pass for exit status 0.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Starts the gateway headless; returns its start-up text once it is out.
    std::string Start()
    {
        m_program.setProcessEnvironment(m_env);
        // The start-up text comes on standard error, so that is the channel waitForReadyRead
        // watches.
        m_program.setReadChannel(QProcess::StandardError);
        m_program.start(QStringLiteral(LETTERWEB_PROGRAM), {QStringLiteral("--headless")});
        EXPECT_TRUE(m_program.waitForStarted());
        std::string err;
        // Reading stops once "proxy:" has arrived, or when ten seconds pass with no new output; in
        // that case whatever came so far is returned.
        while (err.find("proxy:") == std::string::npos && m_program.waitForReadyRead(10000))
            err += m_program.readAllStandardError().toStdString();
        return err;
    }

    void Stop()
    {
        // Nothing to do when the program is not running, so a test may call Stop itself and the
        // destructor calls it again harmlessly.
        if (m_program.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_program.processId()), SIGTERM);
        EXPECT_TRUE(m_program.waitForFinished(10000));
        EXPECT_EQ(m_program.exitCode(), 0);
    }

    CurlOutcome Curl(const std::string& url, bool trustAuthority = true)
    {
        // The -w format puts a line "\n@@" after the body, then the CONNECT answer and the answer
        // inside the tunnel, for example "\n@@200 404".
        QStringList args = {QStringLiteral("-sS"),
                            QStringLiteral("--max-time"),
                            QStringLiteral("20"),
                            QStringLiteral("--proxy"),
                            QStringLiteral("http://127.0.0.1:%1").arg(m_port),
                            QStringLiteral("-w"),
                            QStringLiteral("\n@@%{http_connect} %{http_code}")};
        // Without --cacert curl trusts only its default authorities, so the proxy's certificate
        // for the page fails.
        if (trustAuthority)
            args << QStringLiteral("--cacert") << QString::fromStdString(m_dir.File("ca.pem"));
        args << QString::fromStdString(url);
        QProcess curl;
        curl.setProcessEnvironment(m_env);
        curl.start(QStringLiteral("curl"), args);
        EXPECT_TRUE(curl.waitForFinished(30000));
        CurlOutcome outcome;
        outcome.exitCode = curl.exitCode();
        const std::string out = curl.readAllStandardOutput().toStdString();
        // The last marker is taken, since the body itself could contain "\n@@".
        const std::size_t mark = out.rfind("\n@@");
        if (mark == std::string::npos)
            return outcome;
        outcome.body = out.substr(0, mark);
        // Three digits after the three marker bytes, then three more after the space: "\n@@200
        // 404" gives "200" and "404".
        outcome.connectStatus = out.substr(mark + 3, 3);
        outcome.status = out.substr(mark + 7, 3);
        return outcome;
    }

    std::string Query(const std::string& sql) const
    {
        sqlite3* db = nullptr;
        std::string value;
        // Opened without SQLITE_OPEN_CREATE, so a missing cache gives an empty value instead of a
        // new file; UPDATE statements go through here too.
        if (sqlite3_open_v2(m_cache.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000); // the running program writes too
            value = test::QueryValue(db, sql);
        }
        // Called even when opening failed, because SQLite hands back a handle that must still be
        // closed.
        sqlite3_close(db);
        return value;
    }

    std::string m_cache;
    int m_port = 0;
    QProcess m_program;
};

// An unreadable or missing file reads as an empty string.
std::string ReadFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST_F(HttpsProgramTest, ExportedAuthorityLetsCurlQueueThenReadHttpsPages)
{
    // Running before the authority exists, and taking it as soon as it is made.
    const std::string started = Start();
    // Before any authority exists, https stays off and the start-up text says so.
    EXPECT_NE(started.find("https:        off until"), std::string::npos) << started;
    // With https off the proxy answers CONNECT with 501.
    EXPECT_EQ(Curl("https://example.org/x", false).connectStatus, "501");
    std::string err;
    ASSERT_EQ(Command({QStringLiteral("--export-ca"), QStringLiteral("ca.pem")}, nullptr, &err), 0) << err;
    EXPECT_NE(err.find("a new certificate authority was made"), std::string::npos) << err;
    // The export also tells the running instance to take the new authority, without a restart.
    EXPECT_NE(err.find("the running Letterweb has taken the new authority"), std::string::npos) << err;
    const std::string pem = ReadFile(m_dir.File("ca.pem"));
    // rfind from position 0 checks that the file begins with the PEM header.
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pem;
    struct stat key
    {};
    ASSERT_EQ(::stat(Authority("ca-key.pem").c_str(), &key), 0);
    // The private key is readable by its owner alone.
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    // Exported again, to standard output: the same authority, not a new one.
    std::string out;
    // With no file argument the authority goes to standard output, byte for byte the file written
    // before.
    ASSERT_EQ(Command({QStringLiteral("--export-ca")}, &out, &err), 0);
    EXPECT_EQ(out, pem);
    EXPECT_EQ(err.find("new certificate authority"), std::string::npos) << err;

    const CurlOutcome waiting = Curl("https://example.org/x");
    EXPECT_EQ(waiting.exitCode, 0);
    EXPECT_EQ(waiting.connectStatus, "200");
    // The tunnel opens, but the page is not stored yet, so the proxy answers 404 with its "request
    // sent" page.
    EXPECT_EQ(waiting.status, "404");
    EXPECT_NE(waiting.body.find("Request successfully sent."), std::string::npos) << waiting.body;
    // Queued, and mailed through the embedded Maildir before the reply is stored: the send pass
    // marks the row as sent when it is done.
    std::string status;
    // Polls up to 200 times 50 ms, ten seconds in all, for the row to reach Status 3.
    for (int i = 0;
         i < 200 && (status = Query("SELECT Status FROM Cache WHERE URL = 'https://example.org/x'")) != "3";
         ++i)
        ::usleep(50 * 1000);
    EXPECT_EQ(status, "3");

    // Stands in for a reply arriving over mail by storing content and Status 1 in the row.
    Query("UPDATE Cache SET Status = 1, ServiceEnd = '2026-01-02 03:04:06', Content = "
          "CAST('<p>stored over mail</p>' AS BLOB) WHERE URL = 'https://example.org/x'");
    const CurlOutcome page = Curl("https://example.org/x");
    EXPECT_EQ(page.status, "200");
    EXPECT_EQ(page.body, "<p>stored over mail</p>");

    // Without the authority installed, the certificate is not trusted.
    EXPECT_EQ(Curl("https://example.org/x", false).exitCode, 60);

    // Ports outside the list are refused until the list names them; off means 501 again. Each
    // change reaches the running program through the command line.
    struct Step
    {
        const char* key;
        const char* value;
        const char* url;
        const char* connectStatus;
    };
    // A step with no key changes nothing and checks the behaviour before any change.
    const Step steps[] = {
        {nullptr, nullptr, "https://example.org:8443/y", "403"},
        {"Server/HTTPSPorts", "443, 8443", "https://example.org:8443/y", "200"},
        {"Server/HTTPS", "off", "https://example.org/x", "501"},
        {"Server/HTTPS", "auto", "https://example.org/x", "200"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.url + std::string(" after ") + (step.value != nullptr ? step.value : "nothing"));
        if (step.key != nullptr) {
            ASSERT_EQ(Command({QStringLiteral("--set"), QString::fromLatin1(step.key),
                               QString::fromLatin1(step.value)},
                              &out),
                      0);
            // The command confirms that the running program has read the new setting.
            EXPECT_NE(out.find("running Letterweb has read"), std::string::npos) << out;
        }
        EXPECT_EQ(Curl(step.url).connectStatus, step.connectStatus);
    }
    // https pages are never stored under an http: URL.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE URL LIKE 'http:%'"), "0");
}

TEST_F(HttpsProgramTest, NoAuthorityIsMadeOrTrustedBehindTheUsersBack)
{
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        const char* connectStatus;
        // Each text must appear somewhere in the start-up text.
        std::vector<const char*> said; // in the start-up text
        // Whether ca-key.pem exists once the program has stopped.
        bool authorityAfter;
    };
    const Case cases[] = {
        {"fresh installation",
         [] {},
         "501",
         {"https:        off until the certificate authority exists"},
         false},
        {"asked for",
         [this] {
             Set(HttpsKey(), QStringLiteral("on"));
             // "junk" is expected to be reported and left out while port 443 is kept.
             Set(HttpsPortsKey(), QStringLiteral("443 junk"));
         },
         "200",
         {"Server/HTTPSPorts: 'junk' is not a port; left out", "https:        on, tunnels to port 443;"},
         true},
        {"mistyped setting",
         [this] {
             // A value that is none of on, off, auto keeps https off and is reported.
             Set(HttpsKey(), QStringLiteral("onn"));
             ::mkdir(m_dir.File("data").c_str(), 0700);
         },
         "501",
         {"Server/HTTPS is \"onn\", which is none of on, off, auto"},
         false},
        {"half an authority",
         [this] {
             Set(HttpsKey(), QStringLiteral("auto"));
             ::mkdir(m_dir.File("data").c_str(), 0700);
             ::mkdir(m_dir.File("data/letterweb").c_str(), 0700);
             // A certificate file that is not a certificate, with no key beside it.
             QFile file(QString::fromStdString(Authority("ca-cert.pem")));
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("not a certificate\n");
         },
         "501",
         {"The certificate authority for https:// pages cannot be used"},
         false},
    };
    // Settings set in one case stay for the later ones; only the two authority files are removed
    // before each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Authority("ca-key.pem").c_str());
        ::unlink(Authority("ca-cert.pem").c_str());
        c.prepare();
        const std::string started = Start();
        for (const char* said : c.said)
            EXPECT_NE(started.find(said), std::string::npos) << started;
        EXPECT_EQ(Curl("https://example.org/x", false).connectStatus, c.connectStatus);
        Stop();
        // Only the "asked for" case may create an authority.
        EXPECT_EQ(::access(Authority("ca-key.pem").c_str(), F_OK) == 0, c.authorityAfter);
    }
    // The broken file the user may still need is left as it was.
    EXPECT_EQ(ReadFile(Authority("ca-cert.pem")), "not a certificate\n");
    // No CONNECT in any case stored a row in the cache.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

} // namespace
} // namespace lw
