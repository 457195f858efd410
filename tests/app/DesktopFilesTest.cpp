// The files that make the program known to the desktop: menu entry, file types, icons, user
// service. Each test installs them with "cmake --install --component desktop" into a private
// prefix and checks the result with the desktop's own tools where they are installed.
#include "tests/support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <gtest/gtest.h>
#include <map>

namespace lw {
namespace {

// exitCode stays -1 when the tool did not finish in time or did not exit normally, and output
// holds its standard output and error together.
struct SRun
{
    int exitCode = -1;
    QString output;
};

// findExecutable looks through PATH; an empty result means the tool is absent.
bool HasTool(const QString& program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

SRun RunTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A run past 60 seconds counts as failed, and no output is kept.
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// "Key=value" lines of a desktop entry or a unit file.
std::map<QString, QString> ReadKeys(const QString& path)
{
    // Lines are trimmed, and comments and lines without '=' or starting with it are skipped,
    // section headers among them. A later key overwrites an earlier one. A file that cannot be
    // opened gives an empty map, so each lookup below then yields an empty string.
    std::map<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals > 0 && !line.startsWith(QLatin1Char('#')))
            keys[line.left(equals)] = line.mid(equals + 1);
    }
    return keys;
}

class DesktopInstall : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two build macros name the program run with --install and the build folder. Only the
        // desktop component goes into the per-test prefix, and a non-zero exit stops the test.
        const SRun run = RunTool(QStringLiteral(LETTERWEB_CMAKE),
                                 {QStringLiteral("--install"), QStringLiteral(LETTERWEB_BINARY_DIR),
                                  QStringLiteral("--component"), QStringLiteral("desktop"),
                                  QStringLiteral("--prefix"), m_prefix});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    }

    QString Installed(const char* path) const
    {
        return m_prefix + QLatin1Char('/') + QString::fromUtf8(path);
    }

    test::CTempDir m_dir;
    // Members are initialised in declaration order, so m_dir must stay above m_prefix, which is
    // built from it.
    QString m_prefix = QString::fromStdString(m_dir.File("prefix"));
};

TEST_F(DesktopInstall, FilesLandWhereTheDesktopLooks)
{
    // The menu entry, the type descriptions, the program icon, one icon for each file type and the
    // user service unit.
    for (const char* path :
         {"share/applications/letterweb.desktop", "share/mime/packages/letterweb.xml",
          "share/icons/hicolor/scalable/apps/letterweb.svg",
          "share/icons/hicolor/scalable/mimetypes/letterweb-config.svg",
          "share/icons/hicolor/scalable/mimetypes/letterweb-log.svg", "lib/systemd/user/letterweb.service"}) {
        EXPECT_TRUE(QFile::exists(Installed(path))) << path;
    }
}

TEST_F(DesktopInstall, DesktopEntryValidates)
{
    // This and the other tool tests skip rather than fail where the tool is not installed.
    if (!HasTool(QStringLiteral("desktop-file-validate")))
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const SRun run =
        RunTool(QStringLiteral("desktop-file-validate"), {Installed("share/applications/letterweb.desktop")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Hints and warnings come with exit code 0.
    EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
}

TEST_F(DesktopInstall, DesktopEntryOpensConfigurationsWithTheProgram)
{
    auto keys = ReadKeys(Installed("share/applications/letterweb.desktop"));
    // %f hands the program one file path when a file is opened from the desktop.
    EXPECT_EQ(keys[QStringLiteral("Exec")], QStringLiteral("letterweb %f"));
    // Icon holds a name, not a path, and is looked up here as an SVG among the installed app
    // icons.
    EXPECT_TRUE(QFile::exists(Installed("share/icons/hicolor/scalable/apps/") + keys[QStringLiteral("Icon")] +
                              QStringLiteral(".svg")));
    // Only the configuration type: hit logs belong to the text editor, and a program listed for
    // the exact type would win over the editors of text/plain.
    EXPECT_EQ(keys[QStringLiteral("MimeType")], QStringLiteral("application/x-letterweb-config;"));
}

TEST_F(DesktopInstall, XmlIsWellFormed)
{
    if (!HasTool(QStringLiteral("xmllint")))
        GTEST_SKIP() << "xmllint is not installed";
    // --noout prints nothing for well-formed files, so any output fails the test.
    const SRun run = RunTool(QStringLiteral("xmllint"),
                             {QStringLiteral("--noout"), Installed("share/mime/packages/letterweb.xml"),
                              Installed("share/icons/hicolor/scalable/apps/letterweb.svg"),
                              Installed("share/icons/hicolor/scalable/mimetypes/letterweb-config.svg"),
                              Installed("share/icons/hicolor/scalable/mimetypes/letterweb-log.svg")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
}

TEST_F(DesktopInstall, MimeDatabaseKnowsBothFileTypes)
{
    if (!HasTool(QStringLiteral("update-mime-database")))
        GTEST_SKIP() << "update-mime-database is not installed";
    const SRun run = RunTool(QStringLiteral("update-mime-database"), {Installed("share/mime")});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    // Read back as a desktop program sees it, with the system's types behind ours.
    qputenv("XDG_DATA_DIRS", Installed("share").toUtf8() + ":/usr/local/share:/usr/share");
    // The prefix comes first on the search path and the usual system folders after it. The log
    // name starts with a space, yet only its .hsl ending decides its type.
    const QMimeDatabase database;
    const struct
    {
        const char* file;
        const char* type;
        const char* comment;
        const char* icon;
        const char* parent;
    } cases[] = {
        {"office.hsc", "application/x-letterweb-config", "Letterweb Document", "letterweb-config", nullptr},
        {" Log 20240131.hsl", "text/x-letterweb-hitlog", "VeduZov Daily Log File", "letterweb-log",
         "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // MatchExtension goes by the name alone; neither file exists.
        const QMimeType type =
            database.mimeTypeForFile(QString::fromUtf8(c.file), QMimeDatabase::MatchExtension);
        EXPECT_EQ(type.name().toStdString(), c.type);
        EXPECT_EQ(type.comment().toStdString(), c.comment);
        EXPECT_EQ(type.iconName().toStdString(), c.icon);
        EXPECT_TRUE(QFile::exists(Installed("share/icons/hicolor/scalable/mimetypes/") + type.iconName() +
                                  QStringLiteral(".svg")));
        // The configuration type has no parent to check, while the log type must derive from
        // text/plain.
        if (c.parent != nullptr) {
            EXPECT_TRUE(type.inherits(QString::fromUtf8(c.parent)));
        }
    }
}

TEST_F(DesktopInstall, UserServiceRunsTheInstalledProgramHeadless)
{
    auto keys = ReadKeys(Installed("lib/systemd/user/letterweb.service"));
    // ExecStart must give the full path under the prefix, not a bare name, followed by --headless;
    // Restart=on-failure restarts the program only after an unclean exit.
    EXPECT_EQ(keys[QStringLiteral("ExecStart")], Installed("bin/letterweb") + QStringLiteral(" --headless"));
    EXPECT_EQ(keys[QStringLiteral("Restart")], QStringLiteral("on-failure"));
}

} // namespace
} // namespace lw
