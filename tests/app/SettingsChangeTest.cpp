// What a change of the settings asks of the running parts: the value computed from two settings,
// and the document acting on it after a reload of a real settings store, with a real cache and
// real sockets.
#include "app/SettingsChange.h"

#include "app/GatewaySettings.h"
#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "mail/RouterList.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "tests/app/FreePort.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QSettings>
#include <functional>
#include <gtest/gtest.h>

namespace lw {
namespace {

CGatewaySettings Stored()
{
    CGatewaySettings settings;
    settings.port = 8080;
    settings.storedPort = QStringLiteral("8080");
    settings.cachePath = QStringLiteral("/var/cache/Cache.db");
    settings.storedCache = settings.cachePath;
    settings.mailUser = QStringLiteral("ann");
    settings.mailPassword = QStringLiteral("secret");
    settings.mailAddress = QStringLiteral("ann@example.org");
    settings.listen = {"127.0.0.1"};
    settings.allowFrom = {"10.0.0.0/8"};
    return settings;
}

TEST(SettingsChange, ComparesWhatTheRunningPartsUse)
{
    struct Case
    {
        const char* what;
        std::function<void(CGatewaySettings&)> edit;
        bool cache, port, listen;
    };
    const Case cases[] = {
        {"nothing", [](CGatewaySettings&) {}, false, false, false},
        {"port", [](CGatewaySettings& s) { s.SetPort(8081); }, false, true, false},
        {"port to a text that is no number", [](CGatewaySettings& s) { s.port = -1; }, false, true, false},
        {"cache path", [](CGatewaySettings& s) { s.cachePath = QStringLiteral("/tmp/Other.db"); }, true,
         false, false},
        {"listen address", [](CGatewaySettings& s) { s.listen = {"*"}; }, false, false, true},
        {"listen address added", [](CGatewaySettings& s) { s.listen.push_back("::1"); }, false, false, true},
        {"allowed network", [](CGatewaySettings& s) { s.allowFrom.clear(); }, false, false, true},
        {"port and cache",
         [](CGatewaySettings& s) {
             s.SetPort(0);
             s.cachePath.clear();
         },
         true, true, false},
        // The session is made again on every reload, with whatever account is stored.
        {"mail account",
         [](CGatewaySettings& s) {
             s.mailUser = QStringLiteral("bob");
             s.mailPassword.clear();
             s.mailAddress = QStringLiteral("bob@example.org");
         },
         false, false, false},
        // An opened file keeps its port and cache: only the stored texts differ.
        {"stored port and cache only",
         [](CGatewaySettings& s) {
             s.storedPort = QStringLiteral("9");
             s.storedCache = QStringLiteral("/elsewhere.db");
         },
         false, false, false},
    };
    for (const Case& c : cases) {
        const CGatewaySettings before = Stored();
        CGatewaySettings after = before;
        c.edit(after);
        const CSettingsChange change = CSettingsChange::Between(before, after);
        EXPECT_EQ(change.cache, c.cache) << c.what;
        EXPECT_EQ(change.port, c.port) << c.what;
        EXPECT_EQ(change.listen, c.listen) << c.what;
        EXPECT_EQ(change.RestartsListener(), c.port || c.listen) << c.what;
        EXPECT_FALSE(change.network || change.unsaved) << c.what << ": a comparison writes nothing";
        EXPECT_EQ(CSettingsChange::Between(after, before), change) << c.what << ": either way round";
    }
}

// The settings value read back from a real store: a port that is no number is kept as its text,
// and writing leaves out what it is told to.
TEST(GatewaySettings, ReadsAndWritesTheStore)
{
    test::CSettingsSandbox sandbox;
    {
        QSettings store = sandbox.Settings();
        store.setValue(PortKey(), QStringLiteral(" 80x "));
        store.setValue(CacheKey(), QStringLiteral("/c.db"));
        store.setValue(ListenKey(), QStringLiteral("127.0.0.1, ::1"));
    }
    QSettings store = sandbox.Settings();
    CGatewaySettings settings;
    settings.Read(store);
    EXPECT_EQ(settings.port, -1);
    EXPECT_EQ(settings.badPort, QStringLiteral(" 80x "));
    EXPECT_EQ(settings.storedPort, QStringLiteral(" 80x "));
    EXPECT_EQ(settings.listen, (std::vector<std::string>{"127.0.0.1", "::1"}));

    settings.SetPort(8123);
    EXPECT_TRUE(settings.badPort.isEmpty());
    settings.cachePath = QStringLiteral("/d.db");
    settings.mailUser = QStringLiteral("joe");
    settings.Write(store, false, true);
    EXPECT_EQ(settings.storedPort, QStringLiteral(" 80x ")) << "the port was not written";
    EXPECT_EQ(settings.storedCache, QStringLiteral("/d.db"));
    CGatewaySettings again;
    again.Read(store);
    EXPECT_EQ(again.port, -1);
    EXPECT_EQ(again.cachePath, QStringLiteral("/d.db"));
    EXPECT_EQ(again.mailUser, QStringLiteral("joe"));

    settings.Write(store, true, false);
    again.Read(store);
    EXPECT_EQ(again.port, 8123);
    EXPECT_TRUE(again.badPort.isEmpty());
}

class SettingsReloadTest : public ::testing::Test
{
public:
    // A new cache file in the test's folder.
    QString Cache(const char* name)
    {
        const QString path = QString::fromStdString(m_dir.File(name));
        EXPECT_TRUE(CCacheDatabase::Create(path.toStdString()));
        return path;
    }

protected:
    void SetUp() override
    {
        m_cache = Cache("Cache.db");
        m_port = test::PickFreePort();
        Seed();
    }

    // The store as each case starts from: the cache, a free port, the loopback default.
    void Seed()
    {
        QSettings store = m_sandbox.Settings();
        store.clear();
        store.setValue(CacheKey(), m_cache);
        store.setValue(PortKey(), m_port);
    }

    test::CSettingsSandbox m_sandbox;
    test::CTempDir m_dir;
    QString m_cache;
    int m_port = 0;
    CRecordedMessages m_messages;
};

// A reload acts on what the store changed, and on nothing else: the listener starts again for a
// port or address, the cache is reopened for a path, and the mail session is made again for the
// routers and profile as stored now.
TEST_F(SettingsReloadTest, ReloadActsOnWhatChanged)
{
    struct Case
    {
        const char* what;
        std::function<void(SettingsReloadTest&, QSettings&)> edit;
        bool cache, port, listen;
        bool otherAddresses; // listened on afterwards
    };
    const int otherPort = test::PickFreePort();
    const Case cases[] = {
        {"nothing", [](SettingsReloadTest&, QSettings&) {}, false, false, false, false},
        {"port", [otherPort](SettingsReloadTest&, QSettings& s) { s.setValue(PortKey(), otherPort); }, false,
         true, false, false},
        {"cache", [](SettingsReloadTest& t, QSettings& s) { s.setValue(CacheKey(), t.Cache("Other.db")); },
         true, false, false, false},
        {"listen address",
         [](SettingsReloadTest&, QSettings& s) { s.setValue(ListenKey(), QStringLiteral("127.0.0.1")); },
         false, false, true, true},
        {"allowed network",
         [](SettingsReloadTest&, QSettings& s) { s.setValue(AllowFromKey(), QStringLiteral("10.0.0.0/8")); },
         false, false, true, false},
        {"router",
         [](SettingsReloadTest&, QSettings& s) {
             s.setValue(RoutersSection() + QStringLiteral("/0"),
                        QStringLiteral("agora;Fresh;a@x.org;a@x.org;1"));
             s.setValue(RoutersSection() + QStringLiteral("/End"), 0);
         },
         false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
        ASSERT_TRUE(doc.NewConfiguration());
        ASSERT_TRUE(doc.IsListening());
        ASSERT_NE(doc.MailSession(), nullptr);
        const std::vector<std::string> addresses = doc.ListeningAddresses();
        {
            QSettings store = m_sandbox.Settings();
            c.edit(*this, store);
        }
        doc.ReloadSettings();
        EXPECT_EQ(doc.LastChange().cache, c.cache);
        EXPECT_EQ(doc.LastChange().port, c.port);
        EXPECT_EQ(doc.LastChange().listen, c.listen);
        EXPECT_FALSE(doc.LastChange().unsaved) << "read just now";
        EXPECT_TRUE(doc.IsListening());
        EXPECT_EQ(doc.ListeningPort(), c.port ? otherPort : m_port);
        EXPECT_EQ(doc.ListeningAddresses() != addresses, c.otherAddresses);
        EXPECT_EQ(doc.CacheDatabase().Path(), doc.CachePath().toStdString());
        ASSERT_NE(doc.MailSession(), nullptr);
        const CRouter* active = doc.MailSession()->Routers().GetActiveRouter();
        EXPECT_EQ(active != nullptr && active->Name() == "Fresh", std::string(c.what) == "router")
            << "the session holds the routers as stored now";
        doc.CloseConfiguration();
        Seed();
    }
}

} // namespace
} // namespace lw
