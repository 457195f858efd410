// The command-line forms that configure a gateway without a desktop, on a real settings file.
#include "app/SettingsCommands.h"

#include "cache/CacheDatabase.h"
#include "mail/MailSystem.h"
#include "mail/RouterList.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace lw {
namespace {

// Each C string becomes one element, read as UTF-8, in the given order; an empty string stays as
// an empty element, which is how the cases below pass an empty name, type or value.
QStringList Args(std::initializer_list<const char*> args)
{
    QStringList list;
    for (const char* arg : args)
        list << QString::fromUtf8(arg);
    return list;
}

// Members are built in declaration order, so m_sandbox exists before m_store is initialised from
// its Settings(); moving m_store above m_sandbox would read a sandbox not yet made.
class SettingsCommandsTest : public ::testing::Test
{
protected:
    // Every test starts from two routers and port 8080; the first listing expected below marks
    // Main, whose record ends in 1, with the leading star.
    SettingsCommandsTest()
    {
        m_store.setValue(RoutersSection() + QStringLiteral("/0"),
                         QStringLiteral("agora;Main;a@x.org;a@x.org;1"));
        m_store.setValue(RoutersSection() + QStringLiteral("/1"),
                         QStringLiteral("w3mail;Spare;w@y.org;r@y.org;0"));
        m_store.setValue(RoutersSection() + QStringLiteral("/End"), 1);
        m_store.setValue(QStringLiteral("Server/Port"), 8080);
    }

    // Output and recorded messages are cleared before each call, so every case and check sees only
    // what this one command wrote; the return value is the command's status.
    int Run(const QStringList& args)
    {
        m_out.str({});
        m_messages.m_texts.clear();
        return RunSettingsCommand(args, m_store, m_messages, m_out);
    }

    // The listing goes through --list-routers itself, so it shows what the store holds. It also
    // clears m_out and m_messages, so call it only when earlier output is no longer needed.
    std::string Routers()
    {
        Run(Args({"--list-routers"}));
        return m_out.str();
    }

    test::CSettingsSandbox m_sandbox;
    test::CTempDir m_dir;
    QSettings m_store = m_sandbox.Settings();
    CRecordedMessages m_messages;
    std::ostringstream m_out;
};

TEST_F(SettingsCommandsTest, RouterCommandsCheckLikeTheDialogAndStore)
{
    // Each line holds the name, type and the two addresses, separated by tabs; a star and a space
    // mark the active router, two spaces mark the others.
    EXPECT_EQ(Routers(), "* Main\tagora\ta@x.org\ta@x.org\n  Spare\tw3mail\tw@y.org\tr@y.org\n");

    struct Case
    {
        QStringList args;
        int status;
        // Compared as a prefix, so a refusal may carry more text after it.
        std::string message; // the beginning of the refusal; empty when accepted
    };
    const std::string tooLong = "Please enter no more than 10 characters.";
    const Case cases[] = {
        {Args({"--add-router", "", "agora", "a@b", "a@b"}), 1, std::string(LoadString(IdsRouterNameMissing))},
        {Args({"--add-router", "12345678901", "agora", "a@b", "a@b"}), 1, tooLong},
        {Args({"--add-router", "n", "agora", "", "a@b"}), 1,
         std::string(LoadString(IdsRouterAddressMissing))},
        {Args({"--add-router", "n", "", "a@b", "a@b"}), 1, std::string(LoadString(IdsRouterTypeMissing))},
        {Args({"--add-router", "Spare", "agora", "a@b", "a@b"}), 1,
         std::string(LoadString(IdsRouterNameTaken))},
        {Args({"--add-router", "n", "gopher", "a@b", "a@b"}), 1,
         std::string(LoadString(IdsRouterNotCreated))},
        {Args({"--add-router", "n", "agora", "a;b", "a@b"}), 1, std::string(LoadString(IdsRouterNotCreated))},
        {Args({"--add-router", "n", "agora"}), 2, "Wrong arguments"},
        {Args({"--delete-router", "Main"}), 1, std::string(LoadString(IdsRouterNotDeleted))},
        {Args({"--delete-router", "Nobody"}), 1, std::string(LoadString(IdsRouterNotDeleted))},
        {Args({"--activate-router", "Nobody"}), 1, "There is no router named Nobody."},
        {Args({"--add-router", " Alpha ", "getweb", " G@X.org", "g@x.org "}), 0, ""},
        {Args({"--activate-router", "Alpha"}), 0, ""},
        {Args({"--delete-router", "Main"}), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char('|')).toStdString());
        EXPECT_EQ(Run(c.args), c.status);
        if (c.message.empty()) {
            // gtest streams the message only when the check fails, so front() is reached only when
            // the vector is not empty.
            EXPECT_TRUE(m_messages.m_texts.empty()) << m_messages.m_texts.front();
        } else {
            ASSERT_EQ(m_messages.m_texts.size(), 1u);
            // substr(0, n) on a shorter text returns the whole text, so a short message fails the
            // comparison instead of throwing.
            EXPECT_EQ(m_messages.m_texts[0].substr(0, c.message.size()), c.message);
        }
    }
    EXPECT_EQ(Routers(), "* Alpha\tgetweb\tg@x.org\tg@x.org\n  Spare\tw3mail\tw@y.org\tr@y.org\n");
}

TEST_F(SettingsCommandsTest, SetChecksEachKindOfValue)
{
    // The cache file and the maildir must exist for the Server/Cache and Mail/Inbox values to be
    // accepted; a path that does not exist is refused.
    const std::string cache = m_dir.File("Cache.db");
    ASSERT_TRUE(CCacheDatabase::Create(cache));
    const std::string inbox = "maildir://" + m_dir.File("In");
    ASSERT_TRUE(CreateMaildir(m_dir.File("In")));

    struct Case
    {
        QStringList args;
        int status;
        const char* key;
        QVariant after; // the stored value afterwards
    };
    // Each refused case expects the value left by the last accepted one, so the order matters.
    // Accepted values are normalised: " 9091 " is stored as 9091, " Yes " as "on", " Full " as
    // "full", and "8443 443,8443" as the sorted, deduplicated "443, 8443". An empty Server/Listen
    // is accepted and clears the value. Gateway/UserPassword is refused and never stored, and an
    // unknown key is refused.
    const Case cases[] = {
        {Args({"--set", "Server/Port", "9090"}), 0, "Server/Port", 9090},
        {Args({"--set", "Server/Port", " 9091 "}), 0, "Server/Port", 9091},
        {Args({"--set", "Server/Port", "abc"}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Port", "8O80"}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Port", "-1"}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Port", "0"}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Port", "70000"}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Port", ""}), 1, "Server/Port", 9091},
        {Args({"--set", "Server/Cache", cache.c_str()}), 0, "Server/Cache", QString::fromStdString(cache)},
        {Args({"--set", "Server/Cache", "/nonexistent/c.db"}), 1, "Server/Cache",
         QString::fromStdString(cache)},
        {Args({"--set", "Mail/Timeout", "30"}), 0, "Mail/Timeout", 30},
        {Args({"--set", "Mail/Timeout", "0"}), 1, "Mail/Timeout", 30},
        {Args({"--set", "Mail/Inbox", inbox.c_str()}), 0, "Mail/Inbox", QString::fromStdString(inbox)},
        {Args({"--set", "Mail/Inbox", "gopher://x"}), 1, "Mail/Inbox", QString::fromStdString(inbox)},
        {Args({"--set", "Gateway/UserName", "joe"}), 0, "Gateway/UserName", QStringLiteral("joe")},
        {Args({"--set", "Gateway/UserPassword", "secret"}), 1, "Gateway/UserPassword", QVariant()},
        {Args({"--set", "Gateway/PageMode", "text"}), 0, "Gateway/PageMode", QStringLiteral("text")},
        {Args({"--set", "Gateway/PageMode", " Full "}), 0, "Gateway/PageMode", QStringLiteral("full")},
        {Args({"--set", "Gateway/PageMode", "reader"}), 1, "Gateway/PageMode", QStringLiteral("full")},
        {Args({"--set", "Gateway/PageMode", ""}), 1, "Gateway/PageMode", QStringLiteral("full")},
        {Args({"--set", "Server/HTTPS", " Yes "}), 0, "Server/HTTPS", QStringLiteral("on")},
        {Args({"--set", "Server/HTTPS", "OFF"}), 0, "Server/HTTPS", QStringLiteral("off")},
        {Args({"--set", "Server/HTTPS", "maybe"}), 1, "Server/HTTPS", QStringLiteral("off")},
        {Args({"--set", "Server/HTTPS", ""}), 1, "Server/HTTPS", QStringLiteral("off")},
        {Args({"--set", "Server/HTTPSPorts", "8443 443,8443"}), 0, "Server/HTTPSPorts",
         QStringLiteral("443, 8443")},
        {Args({"--set", "Server/HTTPSPorts", "443, 70000"}), 1, "Server/HTTPSPorts",
         QStringLiteral("443, 8443")},
        {Args({"--set", "Server/HTTPSPorts", " , "}), 1, "Server/HTTPSPorts", QStringLiteral("443, 8443")},
        {Args({"--set", "Server/Listen", "127.0.0.1  ::1,192.168.1.5"}), 0, "Server/Listen",
         QStringLiteral("127.0.0.1, ::1, 192.168.1.5")},
        {Args({"--set", "Server/Listen", "*"}), 0, "Server/Listen", QStringLiteral("*")},
        {Args({"--set", "Server/Listen", "127.0.0.1, ship.local"}), 1, "Server/Listen", QStringLiteral("*")},
        {Args({"--set", "Server/Listen", ""}), 0, "Server/Listen", QString()},
        {Args({"--set", "Server/AllowFrom", "192.168.1.0/24 10.0.0.7"}), 0, "Server/AllowFrom",
         QStringLiteral("192.168.1.0/24, 10.0.0.7")},
        {Args({"--set", "Server/AllowFrom", "192.168.1.0/33"}), 1, "Server/AllowFrom",
         QStringLiteral("192.168.1.0/24, 10.0.0.7")},
        {Args({"--set", "Server/RequestTimeout", "0"}), 0, "Server/RequestTimeout", 0},
        {Args({"--set", "Server/StallTimeout", "-5"}), 1, "Server/StallTimeout", QVariant()},
        {Args({"--set", "Filter/DontRequest", "*/favicon.ico *.mp4"}), 0, "Filter/DontRequest",
         QStringLiteral("*/favicon.ico, *.mp4")},
        {Args({"--set", "Mail/MaxMailKB", "256"}), 0, "Mail/MaxMailKB", 256},
        {Args({"--set", "Mail/MaxMailKB", " 32 "}), 0, "Mail/MaxMailKB", 32},
        {Args({"--set", "Mail/MaxMailKB", "31"}), 1, "Mail/MaxMailKB", 32},
        {Args({"--set", "Mail/MaxMailKB", "0"}), 1, "Mail/MaxMailKB", 32},
        {Args({"--set", "Mail/MaxMailKB", "1 MB"}), 1, "Mail/MaxMailKB", 32},
        {Args({"--set", "Mail/MaxMailKB", "99999999"}), 1, "Mail/MaxMailKB", 32},
        {Args({"--set", "Gateway/PageBudgetKB", "250"}), 0, "Gateway/PageBudgetKB", 250},
        {Args({"--set", "Gateway/PageBudgetKB", " 10 "}), 0, "Gateway/PageBudgetKB", 10},
        {Args({"--set", "Gateway/PageBudgetKB", "9"}), 1, "Gateway/PageBudgetKB", 10},
        {Args({"--set", "Gateway/PageBudgetKB", "100001"}), 1, "Gateway/PageBudgetKB", 10},
        {Args({"--set", "Gateway/PageBudgetKB", "100 KB"}), 1, "Gateway/PageBudgetKB", 10},
        {Args({"--set", "Server/Bogus", "1"}), 1, "Server/Bogus", QVariant()},
        {Args({"--set", "Server/Port"}), 2, "Server/Port", 9091},
    };
    // Each case runs as its own command; a message is recorded exactly when the status is not 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char('|')).toStdString());
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_EQ(m_messages.m_texts.empty(), c.status == 0);
        // Both sides are compared as text, so an int 9091 and a stored "9091" are equal; an
        // invalid QVariant gives an empty text, so those cases check that nothing, or an empty
        // text, is stored.
        EXPECT_EQ(m_store.value(QString::fromUtf8(c.key)).toString(), c.after.toString());
    }
    // Run clears the messages, so only the last case's single "Wrong arguments" message is left
    // here.
    EXPECT_EQ(m_messages.m_texts.size(), 1u);
    // --show-settings writes key=value lines; an unset Mail/Sender is shown as "(default)", and
    // the refused password appears nowhere.
    EXPECT_EQ(Run(Args({"--show-settings"})), 0);
    EXPECT_NE(m_out.str().find("Server/Port=9091\n"), std::string::npos) << m_out.str();
    EXPECT_NE(m_out.str().find("Mail/Sender=(default)\n"), std::string::npos) << m_out.str();
    EXPECT_NE(m_out.str().find("Server/HTTPSPorts=443, 8443\n"), std::string::npos) << m_out.str();
    EXPECT_EQ(m_out.str().find("=secret"), std::string::npos) << "the refused password is not stored";
}

// A letterweb router gets its key when added; --router-key prints it alone on one line and only
// for such a router; the keys file is the owner's alone, and one others could read is refused.
TEST_F(SettingsCommandsTest, LetterwebRoutersHaveAKeyForTheirRobot)
{
    const std::filesystem::path keysFile =
        std::filesystem::path(m_sandbox.DataFolder()) / "letterweb/router-keys";
    // Gives an empty text when nothing was recorded, so substr and find below work in every case.
    const auto stderrOf = [this] {
        return m_messages.m_texts.empty() ? std::string() : m_messages.m_texts[0];
    };
    // regex_match needs the whole output to match: exactly 64 lowercase hex digits and one
    // newline.
    const std::regex keyLine("[0-9a-f]{64}\n");

    struct Case
    {
        QStringList args;
        int status;
        std::string message; // the beginning of what standard error says; empty when nothing
    };
    // Names are matched case-sensitively ("lean" is refused), and only routers of type letterweb
    // have a key.
    const Case cases[] = {
        {Args({"--router-key", "Lean"}), 1, "There is no router named Lean."},
        {Args({"--add-router", "Lean", "letterweb", "robot@ship.example", "robot@ship.example"}), 0, ""},
        {Args({"--router-key", "Lean"}), 0, ""},
        {Args({"--router-key", "lean"}), 1, "There is no router named lean."},
        {Args({"--router-key", "Spare"}), 1,
         "Router Spare is of type w3mail: only letterweb routers have a key."},
        {Args({"--router-key"}), 2, "Wrong arguments"},
        {Args({"--add-router", "Second", "letterweb", "two@ship.example", "two@ship.example"}), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char('|')).toStdString());
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_EQ(stderrOf().substr(0, c.message.size()), c.message);
        EXPECT_EQ(m_messages.m_texts.size(), c.message.empty() ? 0u : 1u);
        // Standard output carries a key only for a successful --router-key; every other command,
        // refused or not, leaves it empty.
        if (c.args[0] == QStringLiteral("--router-key") && c.status == 0) {
            EXPECT_TRUE(std::regex_match(m_out.str(), keyLine)) << m_out.str();
        } else {
            EXPECT_EQ(m_out.str(), "") << "standard output holds a key or nothing";
        }
    }
    // The key is kept with its newline; asking twice gives the same text, while a second router
    // gets a different key.
    ASSERT_EQ(Run(Args({"--router-key", "Lean"})), 0);
    const std::string key = m_out.str();
    EXPECT_EQ(Run(Args({"--router-key", "Lean"})), 0);
    EXPECT_EQ(m_out.str(), key) << "the same key every time";
    EXPECT_EQ(Run(Args({"--router-key", "Second"})), 0);
    EXPECT_NE(m_out.str(), key) << "each router its own";
    // Two leading spaces: adding Lean did not make it the active router.
    EXPECT_NE(Routers().find("  Lean\tletterweb\trobot@ship.example\trobot@ship.example\n"),
              std::string::npos);

    // Zero-initialised before ::stat fills it.
    struct stat info
    {};
    ASSERT_EQ(::stat(keysFile.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "made the owner's alone";
    EXPECT_EQ(Run(Args({"--delete-router", "Second"})), 0);
    {
        std::ifstream in(keysFile);
        const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After Second is deleted the file holds one line, the name, a space and the key; the key
        // already ends in its newline.
        EXPECT_EQ(lines, "Lean " + key) << "the deleted router's key went with it";
    }

    // Readable by others: neither shown nor used to add a router, and left as it was.
    ASSERT_EQ(::chmod(keysFile.c_str(), 0644), 0);
    // With mode 0644 the command fails with status 1, prints nothing and names the file and the
    // chmod 600 remedy; substr(0, 64) drops the newline so the check looks for the bare key.
    EXPECT_EQ(Run(Args({"--router-key", "Lean"})), 1);
    EXPECT_EQ(m_out.str(), "");
    EXPECT_NE(stderrOf().find(keysFile.string()), std::string::npos) << stderrOf();
    EXPECT_NE(stderrOf().find("chmod 600"), std::string::npos) << stderrOf();
    EXPECT_EQ(stderrOf().find(key.substr(0, 64)), std::string::npos) << "no key in a message";
    // Adding a letterweb router is refused the same way, and the router is not stored.
    EXPECT_EQ(Run(Args({"--add-router", "Third", "letterweb", "t@ship.example", "t@ship.example"})), 1);
    EXPECT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_NE(stderrOf().find("chmod 600"), std::string::npos) << stderrOf();
    EXPECT_EQ(Routers().find("Third"), std::string::npos);
    // Once the mode is 0600 again the same key comes back, so the refused runs left the file
    // unchanged.
    ASSERT_EQ(::chmod(keysFile.c_str(), 0600), 0);
    EXPECT_EQ(Run(Args({"--router-key", "Lean"})), 0);
    EXPECT_EQ(m_out.str(), key);

    // A router written into the settings by hand, or whose key was lost, gets one when asked.
    std::filesystem::remove(keysFile);
    // With the keys file gone, asking for the key makes a new one in the same form, different from
    // the old one.
    EXPECT_EQ(Run(Args({"--router-key", "Lean"})), 0);
    EXPECT_TRUE(std::regex_match(m_out.str(), keyLine));
    EXPECT_NE(m_out.str(), key);
}

// ParsePort returns an empty optional for anything but a whole decimal number from 1 to 65535;
// surrounding whitespace is trimmed, while a sign, hex, an inner space, a letter O or a value out
// of range is refused.
TEST(ParsePort, AcceptsOnlyRealPorts)
{
    EXPECT_EQ(ParsePort(QStringLiteral("8080")), 8080);
    EXPECT_EQ(ParsePort(QStringLiteral(" 1\t")), 1);
    EXPECT_EQ(ParsePort(QStringLiteral("65535")), 65535);
    for (const char* junk : {"", "0", "65536", "abc", "8O80", "-1", "+80", "80 80", "0x50", "100000"})
        EXPECT_FALSE(ParsePort(QString::fromUtf8(junk)).has_value()) << junk;
}

} // namespace
} // namespace lw
