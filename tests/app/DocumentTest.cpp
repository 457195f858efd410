// The configuration document's sequences on real settings files, a real cache file and real
// sockets.
#include "app/ConfigFile.h"
#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tests/app/FreePort.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QDir>
#include <QFile>
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

// Returns an empty string when the file cannot be opened. A settings file that was never written
// therefore compares equal to another read that also found nothing.
std::string ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

class DocumentTest : public ::testing::Test
{
protected:
    // Creates an empty cache database in the temp folder and stores its path and port 0 in the
    // sandboxed settings. Tests that skip this start with no cache configured.
    void UseCache()
    {
        m_cache = QString::fromStdString(m_dir.File("Cache.db"));
        ASSERT_TRUE(CCacheDatabase::Create(m_cache.toStdString()));
        QSettings settings = m_settings.Settings();
        settings.setValue(CacheKey(), m_cache);
        settings.setValue(PortKey(), 0); // any free port
    }

    test::CSettingsSandbox m_settings;
    test::CTempDir m_dir;
    QString m_cache;
    // Collects every message the document reports, in order, so tests can count them and compare
    // their exact text.
    CRecordedMessages m_messages;
};

TEST_F(DocumentTest, EmptySettingsStoreMeansNoDatabaseAndNoListener)
{
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    EXPECT_TRUE(doc.NewConfiguration());
    // With nothing stored, the document falls back to port 8080 and no cache. Without a cache it
    // does not listen, and it reports exactly one message.
    EXPECT_EQ(doc.Port(), 8080);
    EXPECT_TRUE(doc.CachePath().isEmpty());
    EXPECT_TRUE(doc.StartFailed());
    EXPECT_FALSE(doc.IsListening());
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0], FormatText(LoadString(IdsCacheOpenFailed),
                                                {"no cache database is configured (setting Server/Cache)"}));
    EXPECT_EQ(doc.Title(), QStringLiteral("default (Error! Not Listening!)"));
    doc.CloseConfiguration();
    // Closing an unchanged configuration leaves the settings file absent.
    EXPECT_FALSE(QFile::exists(m_settings.File())) << "nothing changed, nothing written";
}

TEST_F(DocumentTest, ConfiguredCacheIsServed)
{
    UseCache();
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_TRUE(doc.IsListening()) << (m_messages.m_texts.empty() ? "" : m_messages.m_texts[0]);
    EXPECT_EQ(doc.ServerName(), QStringLiteral("myhost"));
    // The title shows the configured port 0, not the port the kernel gave the listener;
    // ListeningPort returns that one.
    EXPECT_EQ(doc.Title(), QStringLiteral("default (http://myhost:0)"));
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    // The first 22 characters are the status line. An address absent from the empty cache gets
    // 404.
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
    doc.CloseConfiguration();
    EXPECT_FALSE(doc.IsListening());
    EXPECT_FALSE(doc.CacheOpen());
}

TEST_F(DocumentTest, ChangedSettingsAreWrittenAtCloseWithoutSecrets)
{
    UseCache();
    m_settings.Settings().setValue(UserAddressKey(), QStringLiteral("me@example.org"));
    {
        CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
        doc.NewConfiguration();
        EXPECT_EQ(doc.MailAddress(), QStringLiteral("me@example.org"));
        // Only the port changes here, from 0 to 9099; the cache path is passed back unchanged.
        doc.TakeServerOptions(doc.CachePath(), 9099);
        doc.SetMailAccount(QStringLiteral("joe"), QStringLiteral("s3cret-word"),
                           QStringLiteral("changed@example.org"));
        doc.CloseConfiguration();
        // CloseConfiguration writes the changes, so nothing is left unsaved.
        EXPECT_FALSE(doc.LastChange().unsaved);
    }
    QSettings settings = m_settings.Settings();
    EXPECT_EQ(settings.value(PortKey()).toInt(), 9099);
    EXPECT_EQ(settings.value(UserNameKey()).toString(), QStringLiteral("joe"));
    EXPECT_EQ(settings.value(CacheKey()).toString(), m_cache);
    // The address was put in the store before the document opened. The changed address given to
    // SetMailAccount does not replace it there.
    EXPECT_EQ(settings.value(UserAddressKey()).toString(), QStringLiteral("me@example.org"))
        << "the user address is never written";
    const std::string file = ReadAll(m_settings.File());
    // The password must appear nowhere in the file's text, under any key.
    EXPECT_EQ(file.find("s3cret-word"), std::string::npos) << file;
    EXPECT_FALSE(settings.contains(UserPasswordKey()));
}

TEST_F(DocumentTest, PlainPasswordInTheSettingsFileIsStillRead)
{
    m_settings.Settings().setValue(UserPasswordKey(), QStringLiteral("plain"));
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    // ReadSettings alone is enough to load the password; no configuration is opened.
    doc.ReadSettings();
    EXPECT_EQ(doc.MailPassword(), QStringLiteral("plain"));
}

TEST_F(DocumentTest, ConfigurationFileSetsTheServerPartOnly)
{
    UseCache();
    const QString path = QString::fromStdString(m_dir.File("site.hsc"));
    CConfigFields fields;
    fields.webRoot = "/srv/www";
    fields.serverName = "given.example";
    fields.port = 0;
    // With useGivenName at 1 the document takes the file's server name. When it is set to 0
    // further down, the document falls back to the host name given to the constructor.
    fields.useGivenName = 1;
    fields.logHits = 1;
    fields.mailUser = "fileuser";
    // The cache is still taken from the settings, not from this path.
    fields.cachePath = "/elsewhere/Cache.db";
    ASSERT_TRUE(WriteConfigFile(path.toStdString(), fields));

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    // The mail account set here before the open must survive it, since the file's mail user is not
    // taken.
    doc.SetMailAccount(QStringLiteral("settingsuser"), QStringLiteral("pw"), doc.MailAddress());
    const std::string settingsBefore = ReadAll(m_settings.File());
    ASSERT_TRUE(doc.OpenConfiguration(path));
    EXPECT_EQ(doc.WebRoot(), QStringLiteral("/srv/www"));
    EXPECT_EQ(doc.ServerName(), QStringLiteral("given.example"));
    EXPECT_TRUE(doc.LogsHits());
    EXPECT_EQ(doc.MailUser(), QStringLiteral("settingsuser"));
    EXPECT_EQ(doc.MailPassword(), QStringLiteral("pw"));
    EXPECT_EQ(doc.CachePath(), m_cache);
    EXPECT_TRUE(doc.IsListening());
    EXPECT_EQ(doc.Title(), QStringLiteral("site (http://given.example:0)"));
    // Comparing the whole file text shows that the open wrote nothing to the settings, not even
    // the account set just before.
    EXPECT_EQ(ReadAll(m_settings.File()), settingsBefore) << "opening a file never writes the settings";

    fields.useGivenName = 0;
    ASSERT_TRUE(WriteConfigFile(path.toStdString(), fields));
    // Reopening the same path after rewriting it reads the file again.
    ASSERT_TRUE(doc.OpenConfiguration(path));
    EXPECT_EQ(doc.ServerName(), QStringLiteral("myhost"));

    // Saving writes the password field empty, and reading it back leaves the password alone.
    const QString saved = QString::fromStdString(m_dir.File("saved.hsc"));
    ASSERT_TRUE(doc.SaveConfiguration(saved));
    EXPECT_EQ(ReadAll(saved).find("pw"), std::string::npos);
}

TEST_F(DocumentTest, UnreadableConfigurationFileIsReported)
{
    UseCache();
    const std::string path = m_dir.File("short.hsc");
    // The first byte gives a length of 5 but only two bytes follow, so reading the text runs past
    // the end of the file.
    std::ofstream(path, std::ios::binary) << '\x05' << "ab"; // a text of 5 bytes with only 2 left
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    const int port = doc.Port();
    EXPECT_FALSE(doc.OpenConfiguration(QString::fromStdString(path)));
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0], "An attempt was made to access " + path + " past its end.");
    // A failed open leaves the document's port as it was.
    EXPECT_EQ(doc.Port(), port);
}

TEST_F(DocumentTest, ConfigurationFileWithABusyPortFailsToOpen)
{
    // The socket is bound to port 0 on any address, so the kernel picks the port. Listening keeps
    // that port busy until the socket is closed at the end.
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(busy, 1);
    socklen_t length = sizeof address;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length);
    CConfigFields fields;
    // The file names exactly that port, so the document's listener cannot bind it.
    fields.port = ntohs(address.sin_port);
    const std::string path = m_dir.File("busy.hsc");
    ASSERT_TRUE(WriteConfigFile(path, fields));

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    // No configuration was opened before, so the open itself must fail.
    EXPECT_FALSE(doc.OpenConfiguration(QString::fromStdString(path)));
    ASSERT_FALSE(m_messages.m_texts.empty());
    // Other messages may come first, so only the last one is compared.
    EXPECT_EQ(m_messages.m_texts.back(), FormatText(LoadString(IdsPortInUse), {std::to_string(fields.port)}));
    ::close(busy);
}

// The opened file is the document: a reload takes the stored account, routers and profile, but
// keeps the file's port and the cache it was opened with, and says so when the stored ones
// changed. The store keeps its own port and cache, also when the account is written at close.
TEST_F(DocumentTest, OpenedFileKeepsItsPortAndCacheThroughReloads)
{
    UseCache(); // stored: this cache, port 0
    CConfigFields fields;
    // A real free port lets the file's port be told apart from the stored port 0, under which the
    // listener would get any port.
    fields.port = test::PickFreePort();
    const QString path = QString::fromStdString(m_dir.File("site.hsc"));
    ASSERT_TRUE(WriteConfigFile(path.toStdString(), fields));
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.OpenConfiguration(path, true));
    ASSERT_EQ(doc.ListeningPort(), fields.port);
    const QString title = doc.Title();

    const QString other = QString::fromStdString(m_dir.File("Other.db"));
    ASSERT_TRUE(CCacheDatabase::Create(other.toStdString()));
    QSettings settings = m_settings.Settings();
    settings.setValue(UserNameKey(), QStringLiteral("joe"));
    settings.setValue(CacheKey(), other);
    // Syncing writes the changes out so the document's own settings read sees them.
    settings.sync();
    doc.ReloadSettings();
    EXPECT_EQ(doc.MailUser(), QStringLiteral("joe"));
    EXPECT_EQ(doc.ListeningPort(), fields.port);
    // Both the configured and the listening port stay the file's, and the cache path and the open
    // database stay the first cache.
    EXPECT_EQ(doc.Port(), fields.port);
    EXPECT_EQ(doc.CachePath(), m_cache);
    EXPECT_EQ(doc.CacheDatabase().Path(), m_cache.toStdString());
    EXPECT_EQ(doc.Title(), title);
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    // The message names the file, its port and cache, and the two settings keys whose stored
    // values the file overrides.
    EXPECT_EQ(m_messages.m_texts[0], FormatText(LoadString(IdsFileKeepsServerPart),
                                                {path.toStdString(), std::to_string(fields.port),
                                                 m_cache.toStdString(), "Server/Port", "Server/Cache"}));
    doc.ReloadSettings();
    // The stored values have not changed since the last reload, so no second message is added.
    EXPECT_EQ(m_messages.m_texts.size(), 1u) << "said when the stored ones change, not on every reload";

    // The account typed into the Mail Login dialog is written at close; the file's port is not.
    doc.SetMailAccount(QStringLiteral("ann"), {}, doc.MailAddress());
    doc.CloseConfiguration();
    settings.sync();
    EXPECT_EQ(settings.value(UserNameKey()).toString(), QStringLiteral("ann"));
    // The store keeps port 0 and the other cache written above, not the file's port and first
    // cache.
    EXPECT_EQ(settings.value(PortKey()).toInt(), 0);
    EXPECT_EQ(settings.value(CacheKey()).toString(), other);

    // A new configuration is the store's again.
    ASSERT_TRUE(doc.NewConfiguration());
    // NewConfiguration drops the file, so the stored cache and port apply again.
    EXPECT_TRUE(doc.ConfigFile().isEmpty());
    EXPECT_EQ(doc.CachePath(), other);
    EXPECT_EQ(doc.Port(), 0);
}

// Each test runs with its own log folder as the current directory, because LogFiles looks for the
// log there. TearDown restores the previous directory so later tests do not write into it.
class HitLogDocumentTest : public DocumentTest
{
protected:
    void SetUp() override
    {
        m_previous = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(m_logDir.Path()));
    }
    void TearDown() override { QDir::setCurrent(m_previous); }
    QStringList LogFiles() const
    {
        // Lists only plain files, so the folder made in the unwritable-log test does not count as
        // a log.
        return QDir(QString::fromStdString(m_logDir.Path())).entryList(QDir::Files);
    }

    test::CTempDir m_logDir;
    QString m_previous;
};

TEST_F(HitLogDocumentTest, FinishedHitsAreLoggedAtIdleWhenLoggingIsOn)
{
    UseCache();
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    int wakeups = 0;
    // Counts each time the document signals that idle work is waiting.
    QObject::connect(&doc, &CVeduZovDoc::IdleWorkArrived, [&] { ++wakeups; });

    test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    test::PumpServer(5);
    EXPECT_EQ(wakeups, 1) << "one for the finished hit; mail is the mail worker's, not idle work";
    // ProcessPendingHit handles one queued hit per call, so calling it until it returns false
    // drains the queue.
    while (doc.ProcessPendingHit()) {
    }
    EXPECT_TRUE(doc.HitQueue().empty());
    EXPECT_TRUE(LogFiles().isEmpty()) << "logging is off";

    doc.SetLogHits(true);
    test::Exchange(doc.ListeningPort(), {"GET http://b/ HTTP/1.0\r\n\r\n"});
    test::PumpServer(5);
    while (doc.ProcessPendingHit()) {
    }
    ASSERT_EQ(LogFiles().size(), 1);
    const std::string log = ReadAll(QString::fromStdString(m_logDir.File(LogFiles()[0].toStdString())));
    // The logged line carries the 404 status and the client's loopback address, separated by tabs.
    // The request line ends with CRLF.
    EXPECT_NE(log.find(" 404  \t127.0.0.1\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\thttp://b/ \r\n"), std::string::npos) << log;
    EXPECT_TRUE(m_messages.m_texts.empty());
}

TEST_F(HitLogDocumentTest, UnwritableLogIsReportedOnceAndIdleWorkGoesOn)
{
    UseCache();
    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    doc.SetLogHits(true);
    const QString unusableTitle = QStringLiteral("no/such/folder");
    // The folder made below is named as this title's log file would be: the title's slashes become
    // underscores, followed by today's date.
    doc.UpdateTitle(&unusableTitle);
    // A folder where the log file should be makes the file impossible to open.
    const QDate today = QDate::currentDate();
    QDir(QString::fromStdString(m_logDir.Path()))
        .mkpath(QStringLiteral("no_such_folder Log %1.hsl").arg(today.toString(QStringLiteral("yyyyMMdd"))));
    // Three hits give three failed writes, yet only one message is expected, and the queue must
    // still drain.
    for (int i = 0; i < 3; ++i)
        test::Exchange(doc.ListeningPort(), {"GET http://c/ HTTP/1.0\r\n\r\n"});
    test::PumpServer(5);
    while (doc.ProcessPendingHit()) {
    }
    EXPECT_TRUE(doc.HitQueue().empty());
    EXPECT_EQ(m_messages.m_texts.size(), 1u);
}

} // namespace
} // namespace lw
