// Start-ups a new user meets, run on the real program with private settings and data folders:
// what it says on standard error and how it ends.
#include "app/ConfigFile.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/app/RunningProgram.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QString>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// Filled in by Run; status stays -1 when the process did not exit normally, and also in the Run
// form that leaves the process running.
struct Outcome
{
    int status = -1;
    bool stillRunning = false; // still serving after the wait; ended with SIGTERM
    std::string err;
};

// Runs use the sandbox's m_env, and the settings file m_settings that the first test removes
// before every case.
class StartupTest : public ::testing::Test, protected test::CProgramSandbox
{
protected:
    // Each call makes a new numbered cache file (Cache1.db, Cache2.db, and so on) and stores it
    // with a fresh port; callers wanting another port set PortKey afterwards.
    std::string UseCache()
    {
        const std::string cache = m_dir.File("Cache" + std::to_string(++m_caches) + ".db");
        EXPECT_TRUE(CCacheDatabase::Create(cache));
        Set(CacheKey(), QString::fromStdString(cache));
        Set(PortKey(), FreePort());
        return cache;
    }

    // Counts up from 20000 plus the process id modulo 20000, so the start lies between 20000 and
    // 39999 and differs between test processes; the ports are not checked for being free.
    static int FreePort()
    {
        static int next = 20000 + static_cast<int>(::getpid() % 20000);
        return next++;
    }

    // Starts the program; waits `waitMs` for it to end by itself, then ends it with SIGTERM.
    Outcome Run(const QStringList& args, int waitMs, QProcess* keep = nullptr)
    {
        QProcess local;
        // With `keep` the caller's QProcess is used, so the program outlives this call.
        QProcess& process = keep != nullptr ? *keep : local;
        process.setProcessEnvironment(m_env);
        process.start(QStringLiteral(LETTERWEB_PROGRAM), args);
        EXPECT_TRUE(process.waitForStarted());
        Outcome outcome;
        // Reads standard error until a chunk contains "proxy:" or no output comes for 10 seconds;
        // the text read is dropped and the default Outcome is returned.
        if (keep != nullptr) {
            // Left running: wait until its start-up block is out.
            while (!process.readAllStandardError().contains("proxy:") && process.waitForReadyRead(10000)) {
            }
            return outcome;
        }
        // With waitMs 0 the process is taken as still running at once and sent SIGTERM.
        if (!process.waitForFinished(waitMs)) {
            outcome.stillRunning = true;
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
            EXPECT_TRUE(process.waitForFinished(10000)) << "SIGTERM ends it";
        }
        // Cases ended by SIGTERM expect status 0 here, so a normal exit on SIGTERM is part of what
        // is checked.
        outcome.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        outcome.err = process.readAllStandardError().toStdString();
        return outcome;
    }

    // Runs a settings command to its end, as a user at the shell would: its standard output.
    std::string Command(const QStringList& args)
    {
        // Waits up to 20 seconds and expects status 0, showing standard error on failure.
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(QStringLiteral(LETTERWEB_PROGRAM), args);
        EXPECT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput().toStdString();
    }

    int m_caches = 0;
};

TEST_F(StartupTest, FirstRunSaysWhatIsWrongAndHowItEnds)
{
    struct Case
    {
        const char* name;
        std::function<QStringList()> prepare;
        bool runs;  // keeps running (ended by the test with SIGTERM, status 0)
        int status; // when it ends by itself
        std::vector<std::string> said;
    };
    // Writes a .hsc file with only the port set, named after the port, and returns its path.
    const auto hsc = [this](int port) {
        CConfigFields fields;
        fields.port = port;
        const std::string path = m_dir.File("port" + std::to_string(port) + ".hsc");
        EXPECT_TRUE(WriteConfigFile(path, fields));
        return QString::fromStdString(path);
    };
    const Case cases[] = {
        {"fresh settings",
         [] { return QStringList{}; },
         true,
         0,
         {"no cache database is configured", "--create-default-cache", "NOT LISTENING",
          "mail inbox:", "active robot:"}},
        {"junk port",
         [this] {
             // UseCache stores a good port, which the text "abc" then replaces.
             UseCache();
             Set(PortKey(), QStringLiteral("abc"));
             return QStringList{};
         },
         true,
         0,
         {"Can't listen on port \"abc\"", "NOT LISTENING", "\n  today's mail: 0 B out, 0 B in\n"}},
        {"port 8O80",
         [this] {
             UseCache();
             Set(PortKey(), QStringLiteral("8O80"));
             return QStringList{};
         },
         true,
         0,
         {"Can't listen on port \"8O80\""}},
        {"port 0",
         [this] {
             UseCache();
             Set(PortKey(), 0);
             return QStringList{};
         },
         true,
         0,
         {"Can't listen on port 0"}},
        {"port 0 in a .hsc",
         [this, hsc] {
             // The same port 0 from a .hsc ends the program with status 1, while a stored port 0
             // leaves it running but not listening.
             UseCache();
             return QStringList{hsc(0)};
         },
         false,
         1,
         {"Can't listen on port 0"}},
        {"read-only cache",
         [this] {
             // A cache file without write permission.
             const std::string cache = UseCache();
             ::chmod(cache.c_str(), 0444);
             return QStringList{};
         },
         true,
         0,
         {"read-only", "NOT LISTENING"}},
        {"a FIFO as .hsc",
         [this] {
             UseCache();
             // A FIFO as the file to open; opening it must be refused rather than wait on the
             // pipe.
             const std::string fifo = m_dir.File("pipe.hsc");
             ::mkfifo(fifo.c_str(), 0600);
             return QStringList{QString::fromStdString(fifo)};
         },
         false,
         1,
         {"not a regular file"}},
        {"a working gateway",
         [this] {
             UseCache();
             return QStringList{};
         },
         true,
         0,
         {"proxy:        port", "cache:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a settings file, so nothing is left over from the one before;
        // prepare runs after this.
        QFile::remove(m_settings);
        QStringList args = c.prepare();
        args.prepend(QStringLiteral("--headless"));
        const Outcome outcome = Run(args, 3000);
        EXPECT_EQ(outcome.stillRunning, c.runs) << outcome.err;
        EXPECT_EQ(outcome.status, c.runs ? 0 : c.status) << outcome.err;
        for (const std::string& text : c.said)
            EXPECT_NE(outcome.err.find(text), std::string::npos) << text << " in:\n" << outcome.err;
    }
}

TEST_F(StartupTest, OneInstancePerSettingsStore)
{
    UseCache();
    QProcess first;
    // Wait 0 with `keep`: returns once the first instance has printed its start-up block.
    Run({QStringLiteral("--headless")}, 0, &first);

    // A second instance on the same store ends with status 1 before it tries the port.
    const Outcome second = Run({QStringLiteral("--headless")}, 5000);
    EXPECT_FALSE(second.stillRunning);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("already in use"), std::string::npos) << "it never tries the port";

    CConfigFields fields;
    // A .hsc handed to the running instance: the new process ends with status 0.
    fields.port = FreePort();
    const std::string hsc = m_dir.File("other.hsc");
    ASSERT_TRUE(WriteConfigFile(hsc, fields));
    const Outcome handed = Run({QStringLiteral("--headless"), QString::fromStdString(hsc)}, 5000);
    EXPECT_EQ(handed.status, 0);
    EXPECT_NE(handed.err.find("handed over"), std::string::npos) << handed.err;

    // The command line changes the settings, and the running instance reads them at once.
    QProcess set;
    // A --set against the running instance prints on standard output that it was read.
    set.setProcessEnvironment(m_env);
    set.start(QStringLiteral(LETTERWEB_PROGRAM),
              {QStringLiteral("--set"), QStringLiteral("Mail/Timeout"), QStringLiteral("30")});
    ASSERT_TRUE(set.waitForFinished(10000));
    EXPECT_EQ(set.exitCode(), 0);
    EXPECT_TRUE(set.readAllStandardOutput().contains("running Letterweb has read"));

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
}

// The opened file is the document: the reloads that --set and --add-router ask for (SIGHUP runs the same)
// keep its port (and the cache it was opened with), and the stored ones wait for a start without it.
TEST_F(StartupTest, OpenedFileKeepsItsPortThroughReloads)
{
    // The stored port and the port in the .hsc differ, so the checks below tell which one is used.
    const std::string cache = UseCache();
    const int storedPort = test::PickFreePort();
    Set(PortKey(), storedPort);
    CConfigFields fields;
    fields.port = test::PickFreePort();
    const std::string hsc = m_dir.File("site.hsc");
    ASSERT_TRUE(WriteConfigFile(hsc, fields));
    // The program keeps running on the opened file until Stop.
    test::CRunningProgram program(m_env, {QStringLiteral("--headless"), QString::fromStdString(hsc)});
    ASSERT_TRUE(program.WaitFor("proxy:")) << program.Err();

    EXPECT_NE(Command({QStringLiteral("--set"), UserNameKey(), QStringLiteral("x")}).find("has read"),
              std::string::npos);
    EXPECT_NE(Command({QStringLiteral("--add-router"), QStringLiteral("Two"), QStringLiteral("getweb"),
                       QStringLiteral("g@example.org"), QStringLiteral("g@example.org")})
                  .find("has read"),
              std::string::npos);
    // UseCache stores a fresh port that Set replaces right away; the --set then writes the same
    // value again, so the store ends with newStoredPort and otherCache.
    const int newStoredPort = test::PickFreePort();
    const std::string otherCache = UseCache(); // a new Server/Cache (and Server/Port, set again below)
    Set(PortKey(), newStoredPort);
    EXPECT_NE(Command({QStringLiteral("--set"), PortKey(), QString::number(newStoredPort)}).find("has read"),
              std::string::npos);
    // Reloads run in the order asked; the last one says what stays.
    ASSERT_TRUE(program.WaitFor("is open, so Letterweb keeps its port " + std::to_string(fields.port) +
                                " and the cache " + cache))
        << program.Err();
    // No title of the form ":port)" names either stored port.
    for (int port : {storedPort, newStoredPort})
        EXPECT_EQ(program.Err().find(":" + std::to_string(port) + ")"), std::string::npos)
            << "no title names the stored port:\n"
            << program.Err();

    // The request goes through the port from the .hsc and gets a 404 reply.
    const std::string reply = test::Exchange(fields.port, {"GET http://a.example/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found") << reply;
    // Connecting to either stored port fails, shown by -1.
    for (int port : {storedPort, newStoredPort})
        EXPECT_EQ(test::ConnectLoopback(port), -1) << "nothing listens on the stored port " << port;
    EXPECT_EQ(program.Stop(), 0);

    // The request went into the cache the file was opened with; the store keeps what was set.
    const auto rows = [](const std::string& file) {
        // Opened read-only and counts the cached rows for that URL, returned as text.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const std::string count =
            test::QueryValue(db, "SELECT COUNT(*) FROM Cache WHERE URL = 'http://a.example/'");
        sqlite3_close(db);
        return count;
    };
    // Only the cache the file was opened with got the request, though the store names otherCache.
    EXPECT_EQ(rows(cache), "1");
    EXPECT_EQ(rows(otherCache), "0");
    EXPECT_EQ(QSettings(m_settings, QSettings::IniFormat).value(PortKey()).toInt(), newStoredPort);
    EXPECT_EQ(QSettings(m_settings, QSettings::IniFormat).value(CacheKey()).toString().toStdString(),
              otherCache);
}

} // namespace
} // namespace lw
