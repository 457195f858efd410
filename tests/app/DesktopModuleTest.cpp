// The desktop face is a module the program loads only when it shows a desktop: the real program,
// started headless, on a display, without its module and with a broken one, and once installed,
// is asked for a page and then looked at in /proc/PID/maps.
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ProgramSandbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lw {
namespace {

// Records what one run of the program showed: whether it answered a page request, the file paths
// it had mapped while still running, its standard error, and its exit code. The exit code stays -1
// when the program did not end normally.
struct SRunSeen
{
    bool answered = false;
    std::string maps; // the mapped files, one a line
    std::string err;
    int status = -1;
};

// SetUp writes the cache and port through the sandbox's Set, and Run starts the program with the
// sandbox's environment, so every run reads that cache and serves on that port.
class DesktopModuleTest : public ::testing::Test, protected test::CProgramSandbox
{
protected:
    void SetUp() override
    {
        const std::string cache = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(cache));
        Set(CacheKey(), QString::fromStdString(cache));
        // The port comes from the process id so that test processes running at once are unlikely
        // to share one. It lies in 20000..39999; for example, pid 54321 gives 20000 + 14321 =
        // 34321.
        m_port = 20000 + static_cast<int>(::getpid() % 20000);
        Set(PortKey(), m_port);
    }

    // Starts `program`, waits until it serves a page, reads its maps, ends it with SIGTERM.
    SRunSeen Run(const QString& program, const QStringList& args, const QString& platform)
    {
        QProcessEnvironment env = m_env;
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, args);
        EXPECT_TRUE(process.waitForStarted());
        SRunSeen seen;
        // Tries up to 200 times, 50 ms apart, which is about ten seconds. It stops early once the
        // program answers or is no longer running.
        for (int i = 0; i < 200 && process.state() == QProcess::Running && !seen.answered; ++i) {
            seen.answered =
                test::Exchange(m_port, {"GET http://localserver/ HTTP/1.0\r\n\r\n"}).starts_with("HTTP/1.");
            if (!seen.answered)
                QThread::msleep(50);
        }
        // The maps are read before SIGTERM, while the process still has its libraries mapped. A
        // program that has already exited leaves the maps empty.
        QFile maps(QStringLiteral("/proc/%1/maps").arg(process.processId()));
        if (process.state() == QProcess::Running && maps.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : maps.readAll().split('\n')) {
                // Only the part from the first slash is kept, which is the mapped file's path.
                // Lines without a slash, such as anonymous mappings, are dropped.
                const qsizetype slash = line.indexOf('/');
                if (slash >= 0)
                    seen.maps += line.mid(slash).toStdString() + "\n";
            }
        }
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        EXPECT_TRUE(process.waitForFinished(10000));
        // A crash or a death by signal gives -1, so the tests' check for status 0 also requires
        // that SIGTERM led to an ordinary exit.
        seen.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        seen.err = process.readAllStandardError().toStdString();
        return seen;
    }

    // A copy of the program in a folder of its own, with `module` as its module when given.
    QString ProgramCopy(const QByteArray* module)
    {
        const QString folder = QString::fromStdString(m_dir.File("copy/bin"));
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString program = folder + QStringLiteral("/letterweb");
        // QFile::copy does not overwrite an existing file, so callers must remove the copy folder
        // before each call.
        EXPECT_TRUE(QFile::copy(QStringLiteral(LETTERWEB_PROGRAM), program));
        if (module != nullptr) {
            // The module is written beside the program copy from the given bytes, which need not
            // form a real shared object.
            QFile file(folder + QStringLiteral("/letterweb-desktop.so"));
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*module);
        }
        return program;
    }

    int m_port = 0;
};

// The leading slash makes the name match only at the start of a path part. It is still a prefix
// match, so "libGL" also matches any library whose name begins with it.
bool Maps(const std::string& maps, const char* library)
{
    return maps.find(std::string("/") + library) != std::string::npos;
}

TEST_F(DesktopModuleTest, GuiLibrariesAreMappedOnlyWithTheDesktopFace)
{
    struct Case
    {
        const char* name;
        QString program;
        QStringList args;
        QString platform; // empty: no display at all
        bool desktop;
        std::string said;
    };
    const QString built = QStringLiteral(LETTERWEB_PROGRAM);
    // Only the case with a display and no --headless expects the desktop face. An empty expected
    // text is found at position 0 of any output, so that case checks no message.
    const Case cases[] = {
        {"--headless, no display", built, {QStringLiteral("--headless")}, {}, false, "proxy:"},
        {"--headless with a display",
         built,
         {QStringLiteral("--headless")},
         QStringLiteral("offscreen"),
         false,
         "proxy:"},
        {"no display", built, {}, {}, false, "proxy:"},
        {"a display", built, {}, QStringLiteral("offscreen"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SRunSeen seen = Run(c.program, c.args, c.platform);
        EXPECT_TRUE(seen.answered) << seen.err;
        EXPECT_EQ(seen.status, 0) << seen.err;
        EXPECT_NE(seen.err.find(c.said), std::string::npos) << seen.err;
        for (const char* library : {"letterweb-desktop.so", "libQt6Widgets.so", "libQt6Gui.so"})
            EXPECT_EQ(Maps(seen.maps, library), c.desktop) << library << "\n" << seen.maps;
        // The graphics, X connection and font libraries are checked only for runs without the
        // desktop face, since a desktop run may map them.
        if (!c.desktop) {
            for (const char* library : {"libGL", "libxcb", "libfontconfig"})
                EXPECT_FALSE(Maps(seen.maps, library)) << library;
        }
    }
}

TEST_F(DesktopModuleTest, WithoutAWorkingModuleTheProgramRunsHeadless)
{
    const QByteArray broken = "not a shared object";
    struct Case
    {
        const char* name;
        const QByteArray* module;
        std::string said;
    };
    // The broken module's path is expected in canonical form, with any symbolic links in the
    // temporary folder's path resolved.
    const Case cases[] = {
        {"missing", nullptr, "(no letterweb-desktop.so in "},
        {"broken", &broken,
         "(" + QFileInfo(QString::fromStdString(m_dir.Path())).canonicalFilePath().toStdString() +
             "/copy/bin/letterweb-desktop.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the previous copy lets ProgramCopy copy and write afresh. It also keeps the
        // missing case free of a module left by an earlier case.
        QDir(QString::fromStdString(m_dir.File("copy"))).removeRecursively();
        const SRunSeen seen = Run(ProgramCopy(c.module), {}, QStringLiteral("offscreen"));
        EXPECT_TRUE(seen.answered) << seen.err;
        EXPECT_EQ(seen.status, 0) << seen.err;
        EXPECT_NE(seen.err.find("letterweb: the desktop face could not be loaded " + c.said),
                  std::string::npos)
            << seen.err;
        EXPECT_NE(seen.err.find("running headless.\n"), std::string::npos) << seen.err;
        // The proxy line shows that, after failing to load the module, the program went on through
        // its headless start-up.
        EXPECT_NE(seen.err.find("proxy:"), std::string::npos) << "the headless start-up block\n" << seen.err;
        EXPECT_FALSE(Maps(seen.maps, "libQt6Widgets.so")) << seen.maps;
        EXPECT_FALSE(Maps(seen.maps, "libQt6Gui.so")) << seen.maps;
    }
}

TEST_F(DesktopModuleTest, InstalledProgramFindsItsModule)
{
    const QString prefix = QString::fromStdString(m_dir.File("prefix"));
    QProcess install;
    // Merged channels let the failure message carry both the output and the errors of the install.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(LETTERWEB_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(LETTERWEB_BINARY_DIR),
                   QStringLiteral("--prefix"), prefix});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
    ASSERT_TRUE(QFile::exists(prefix + QStringLiteral("/lib/letterweb/letterweb-desktop.so")));

    const SRunSeen seen = Run(prefix + QStringLiteral("/bin/letterweb"), {}, QStringLiteral("offscreen"));
    EXPECT_TRUE(seen.answered) << seen.err;
    // The prefix is canonicalized so that it matches the file paths as they appear in the maps.
    const QString module =
        QFileInfo(prefix).canonicalFilePath() + QStringLiteral("/lib/letterweb/letterweb-desktop.so");
    EXPECT_NE(seen.maps.find(module.toStdString()), std::string::npos) << seen.err << "\n" << seen.maps;
}

} // namespace
} // namespace lw
