// What is installed beside the programs for a terminal and a server: the man pages, made at
// build time from each program's --help, and the system services' units with the settings the
// gateway's starts with. The units are installed with "cmake --install --component service"
// into a private prefix.
#include "tests/support/TempDir.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <gtest/gtest.h>
#include <map>

namespace lw {
namespace {

struct SRun
{
    int exitCode = -1;
    QString output;
    QString errors;
};

bool HasTool(const QString& program)
{
    return !QStandardPaths::findExecutable(program).isEmpty();
}

SRun RunTool(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct SProgram
{
    const char* name;
    const char* binary;
};

const SProgram Programs[] = {{"letterweb", LETTERWEB_PROGRAM}, {"letterweb-robot", LETTERWEB_ROBOT}};

QString ManPage(const SProgram& program)
{
    return QStringLiteral(LETTERWEB_BINARY_DIR "/resources/man/") + QString::fromUtf8(program.name) +
           QStringLiteral(".1");
}

// The page as a reader sees it: rendered by groff where it is installed, else the roff source
// without its escapes.
QString Rendered(const QString& page)
{
    if (HasTool(QStringLiteral("groff"))) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        const SRun run = RunTool(
            QStringLiteral("groff"),
            {QStringLiteral("-man"), QStringLiteral("-Tutf8"), QStringLiteral("-P-cbou"), page}, environment);
        // Back to the characters of the help: groff prints typographic dashes and quotes.
        QString text = run.output;
        for (const QChar dash : {QChar(0x2010), QChar(0x2212)})
            text.replace(dash, QLatin1Char('-'));
        for (const QChar quote : {QChar(0x2018), QChar(0x2019)})
            text.replace(quote, QLatin1Char('\''));
        return text;
    }
    QString text = ReadText(page);
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    text.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));
    return text;
}

// Each line of the help, every option and settings key in it, is in the page as the reader
// sees it: a line that roff takes for a request, or an entry the conversion misreads, is lost.
TEST(ManPage, SaysEverythingTheHelpSays)
{
    for (const SProgram& program : Programs) {
        SCOPED_TRACE(program.name);
        const SRun help = RunTool(QString::fromUtf8(program.binary), {QStringLiteral("--help")});
        ASSERT_EQ(help.exitCode, 0);
        const QString page = Rendered(ManPage(program)).simplified();
        ASSERT_FALSE(page.isEmpty()) << ManPage(program).toStdString();
        const QStringList lines = help.output.split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 10);
        for (QString line : lines) {
            line.remove(QRegularExpression(QStringLiteral("^Usage:")));
            line = line.simplified();
            if (!line.isEmpty()) {
                EXPECT_TRUE(page.contains(line)) << line.toStdString();
            }
        }
    }
}

TEST(ManPage, RendersWithoutWarnings)
{
    if (!HasTool(QStringLiteral("groff")))
        GTEST_SKIP() << "groff is not installed";
    for (const SProgram& program : Programs) {
        SCOPED_TRACE(program.name);
        const SRun run = RunTool(QStringLiteral("groff"), {QStringLiteral("-man"), QStringLiteral("-ww"),
                                                           QStringLiteral("-z"), ManPage(program)});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(run.errors.isEmpty()) << run.errors.toStdString();
    }
}

// "Key=value" lines of a unit file; Environment= is split into its variables.
std::map<QString, QString> ReadUnit(const QString& path)
{
    std::map<QString, QString> keys;
    for (const QString& raw : ReadText(path).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0 || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.left(equals) == QStringLiteral("Environment")) {
            for (const QString& variable : line.mid(equals + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                keys[variable.section(QLatin1Char('='), 0, 0)] = variable.section(QLatin1Char('='), 1);
        } else {
            keys[line.left(equals)] = line.mid(equals + 1);
        }
    }
    return keys;
}

class SystemService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const SRun run = RunTool(QStringLiteral(LETTERWEB_CMAKE),
                                 {QStringLiteral("--install"), QStringLiteral(LETTERWEB_BINARY_DIR),
                                  QStringLiteral("--component"), QStringLiteral("service"),
                                  QStringLiteral("--prefix"), m_prefix});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString() << run.errors.toStdString();
    }

    QString Installed(const QString& path) const { return m_prefix + QLatin1Char('/') + path; }

    test::CTempDir m_dir;
    QString m_prefix = QString::fromStdString(m_dir.File("prefix"));
    const QStringList m_units = {QStringLiteral("lib/systemd/system/letterweb-gateway.service"),
                                 QStringLiteral("lib/systemd/system/letterweb-robot.service")};
};

// Both read their settings from the installed settings folder, and the gateway's state (the
// cache named in its settings, the embedded Maildirs and the certificate authority, all under
// $XDG_DATA_HOME/letterweb) lies in its state folder, the one place it may write.
TEST_F(SystemService, SettingsAndStateLieWhereTheUnitsSay)
{
    auto gateway = ReadUnit(Installed(m_units[0]));
    EXPECT_EQ(gateway[QStringLiteral("ExecStart")], Installed(QStringLiteral("bin/letterweb --headless")));
    EXPECT_EQ(gateway[QStringLiteral("ExecStartPre")],
              Installed(QStringLiteral("bin/letterweb --create-default-cache")));
    EXPECT_EQ(gateway[QStringLiteral("XDG_CONFIG_HOME")], Installed(QStringLiteral("etc/letterweb")));
    const QString state = QStringLiteral("/var/lib/") + gateway[QStringLiteral("StateDirectory")];
    EXPECT_EQ(gateway[QStringLiteral("XDG_DATA_HOME")] + QStringLiteral("/letterweb"), state);
    EXPECT_EQ(gateway[QStringLiteral("XDG_RUNTIME_DIR")],
              QStringLiteral("/run/") + gateway[QStringLiteral("RuntimeDirectory")]);

    // The program itself finds the shipped settings where the unit points it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), gateway[QStringLiteral("XDG_CONFIG_HOME")]);
    const SRun shown =
        RunTool(QStringLiteral(LETTERWEB_PROGRAM), {QStringLiteral("--show-settings")}, environment);
    ASSERT_EQ(shown.exitCode, 0) << shown.errors.toStdString();
    EXPECT_TRUE(
        shown.output.contains(QStringLiteral("Server/Cache=") + state + QStringLiteral("/Cache.db\n")))
        << shown.output.toStdString();

    auto robot = ReadUnit(Installed(m_units[1]));
    EXPECT_EQ(robot[QStringLiteral("ExecStart")], Installed(QStringLiteral("bin/letterweb-robot")));
    EXPECT_EQ(robot[QStringLiteral("XDG_CONFIG_HOME")], Installed(QStringLiteral("etc/letterweb")));
    for (auto* unit : {&gateway, &robot}) {
        EXPECT_EQ((*unit)[QStringLiteral("DynamicUser")], QStringLiteral("yes"));
        EXPECT_EQ((*unit)[QStringLiteral("ProtectSystem")], QStringLiteral("strict"));
    }
}

// systemd's own rating of the sandbox: 2.5 or less is "OK".
TEST_F(SystemService, SystemdRatesTheSandboxOk)
{
    if (!HasTool(QStringLiteral("systemd-analyze")))
        GTEST_SKIP() << "systemd-analyze is not installed";
    for (const QString& unit : m_units) {
        SCOPED_TRACE(unit.toStdString());
        const SRun run = RunTool(QStringLiteral("systemd-analyze"),
                                 {QStringLiteral("security"), QStringLiteral("--offline=true"),
                                  QStringLiteral("--no-pager"), Installed(unit)});
        const QRegularExpressionMatch level =
            QRegularExpression(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)"))
                .match(run.output);
        ASSERT_TRUE(level.hasMatch()) << run.output.toStdString() << run.errors.toStdString();
        EXPECT_LE(level.captured(1).toDouble(), 2.5) << run.output.toStdString();
    }
}

} // namespace
} // namespace lw
