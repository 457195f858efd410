// The files that make the program known to the desktop: menu entry, file types, icons, user
// service. Checked with the desktop's own tools where they are installed.
#include "TempDir.h"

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

const QString ResourceDir = QStringLiteral(LETTERWEB_RESOURCE_DIR);

struct SRun
{
    int exitCode = -1;
    QString output;
};

bool HasTool(const QString& program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

SRun RunTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// "Key=value" lines of a desktop entry or a unit file.
std::map<QString, QString> ReadKeys(const QString& path)
{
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

TEST(DesktopEntry, Validates)
{
    if (!HasTool(QStringLiteral("desktop-file-validate")))
        GTEST_SKIP() << "desktop-file-validate"
                     << " is not installed";
    const SRun run = RunTool(QStringLiteral("desktop-file-validate"),
                             {ResourceDir + QStringLiteral("/letterweb.desktop")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // Hints and warnings come with exit code 0.
    EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
}

TEST(DesktopEntry, OpensConfigurationsWithTheProgram)
{
    auto keys = ReadKeys(ResourceDir + QStringLiteral("/letterweb.desktop"));
    EXPECT_EQ(keys[QStringLiteral("Exec")], QStringLiteral("letterweb %f"));
    EXPECT_TRUE(QFile::exists(ResourceDir + QStringLiteral("/icons/") + keys[QStringLiteral("Icon")] +
                              QStringLiteral(".svg")));
    // Only the configuration type: hit logs belong to the text editor, and a program listed for
    // the exact type would win over the editors of text/plain.
    EXPECT_EQ(keys[QStringLiteral("MimeType")], QStringLiteral("application/x-letterweb-config;"));
}

TEST(DesktopFiles, XmlIsWellFormed)
{
    if (!HasTool(QStringLiteral("xmllint")))
        GTEST_SKIP() << "xmllint"
                     << " is not installed";
    const SRun run = RunTool(QStringLiteral("xmllint"),
                             {QStringLiteral("--noout"), ResourceDir + QStringLiteral("/letterweb-mime.xml"),
                              ResourceDir + QStringLiteral("/icons/letterweb.svg"),
                              ResourceDir + QStringLiteral("/icons/letterweb-config.svg"),
                              ResourceDir + QStringLiteral("/icons/letterweb-log.svg")});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
}

TEST(DesktopFiles, MimeDatabaseKnowsBothFileTypes)
{
    // Installed the way cmake --install lays it out, then compiled and read back as a desktop
    // program sees it.
    const test::CTempDir share;
    const QString mimeDir = QString::fromStdString(share.File("mime"));
    ASSERT_TRUE(QDir().mkpath(mimeDir + QStringLiteral("/packages")));
    ASSERT_TRUE(QFile::copy(ResourceDir + QStringLiteral("/letterweb-mime.xml"),
                            mimeDir + QStringLiteral("/packages/letterweb.xml")));
    if (!HasTool(QStringLiteral("update-mime-database")))
        GTEST_SKIP() << "update-mime-database"
                     << " is not installed";
    const SRun run = RunTool(QStringLiteral("update-mime-database"), {mimeDir});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

    qputenv("XDG_DATA_DIRS", QByteArray::fromStdString(share.Path()) + ":/usr/local/share:/usr/share");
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
        const QMimeType type =
            database.mimeTypeForFile(QString::fromUtf8(c.file), QMimeDatabase::MatchExtension);
        EXPECT_EQ(type.name().toStdString(), c.type);
        EXPECT_EQ(type.comment().toStdString(), c.comment);
        EXPECT_EQ(type.iconName().toStdString(), c.icon);
        EXPECT_TRUE(QFile::exists(ResourceDir + QStringLiteral("/icons/") + type.iconName() +
                                  QStringLiteral(".svg")));
        if (c.parent != nullptr) {
            EXPECT_TRUE(type.inherits(QString::fromUtf8(c.parent)));
        }
    }
}

TEST(UserService, RunsTheInstalledProgramHeadless)
{
    auto keys = ReadKeys(QStringLiteral(LETTERWEB_SERVICE_FILE));
    const QString exec = keys[QStringLiteral("ExecStart")];
    EXPECT_TRUE(exec.startsWith(QLatin1Char('/'))) << exec.toStdString();
    EXPECT_TRUE(exec.endsWith(QStringLiteral("/bin/letterweb --headless"))) << exec.toStdString();
    EXPECT_EQ(keys[QStringLiteral("Restart")], QStringLiteral("on-failure"));
}

} // namespace
} // namespace lw
