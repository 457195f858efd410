// The router list: its operations, the active router, and the "Routers" settings section as it
// is read at start and written back at shutdown.
#include "mail/RouterList.h"

#include "lean/LeanReply.h"
#include "mail/LetterwebRouter.h"
#include "mail/RouterSnapshot.h"
#include "resources/Strings.h"
#include "tests/support/TempDir.h"

#include <QSettings>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace lw {
namespace {

constexpr std::string_view NoRoutersMessage = "No routers loaded. Loading default router Agora to ";

QString Q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class RouterListTest : public ::testing::Test
{
protected:
    std::unique_ptr<QSettings> OpenSettings() const
    {
        return std::make_unique<QSettings>(Q(m_dir.File("Letterweb.conf")), QSettings::IniFormat);
    }

    // Writes the "Routers" section through QSettings, which quotes values holding ";".
    void StoreRouters(const std::map<std::string, std::string>& entries)
    {
        auto settings = OpenSettings();
        for (const auto& [key, value] : entries)
            settings->setValue(Q("Routers/" + key), Q(value));
    }

    std::string Stored(const std::string& key) const
    {
        return OpenSettings()->value(Q(key)).toString().toStdString();
    }

    bool HasKey(const std::string& key) const { return OpenSettings()->contains(Q(key)); }

    // "type;name;address;returned address" per router in list order, the active one marked "*".
    static std::vector<std::string> Describe(const CRouterList& list)
    {
        std::vector<std::string> out;
        for (const CRouter* router : list.Routers()) {
            out.push_back(std::string(router->GetType()) + ";" + router->Name() + ";" + router->Address() +
                          ";" + router->ReturnAddress() + (router == list.GetActiveRouter() ? "*" : ""));
        }
        return out;
    }

    test::CTempDir m_dir;
    CRecordedMessages m_messages;
};

TEST_F(RouterListTest, WithoutRoutersSectionTheDefaultRouterStandsInSilently)
{
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
        EXPECT_EQ(Describe(list),
                  std::vector<std::string>{"agora;Agora;agora@example.org;agora@example.org*"});
        EXPECT_FALSE(list.IsModified());
    }
    EXPECT_TRUE(m_messages.m_texts.empty());
    EXPECT_FALSE(HasKey("Routers/End")); // nothing written back without a change
}

TEST_F(RouterListTest, DefaultRouterComesFromTheGatewaySettings)
{
    struct DefaultCase
    {
        const char* name; // null: not set
        const char* address;
        const char* expected;
    };
    const DefaultCase cases[] = {
        {"MyRobot", "Robot@Mail.Example", "agora;MyRobot;robot@mail.example;robot@mail.example*"},
        {"ElevenChars", nullptr, "agora;ElevenChar;agora@example.org;agora@example.org*"},
        {"", "", "agora;Agora;agora@example.org;agora@example.org*"},
        {"a;b", "x;y@example.org", "agora;Agora;agora@example.org;agora@example.org*"},
    };
    for (const DefaultCase& c : cases) {
        test::CTempDir dir;
        QSettings settings(Q(dir.File("s.conf")), QSettings::IniFormat);
        if (c.name != nullptr)
            settings.setValue(QStringLiteral("Gateway/DefaultRouterName"), Q(c.name));
        if (c.address != nullptr)
            settings.setValue(QStringLiteral("Gateway/DefaultRouterAddress"), Q(c.address));
        CRouterList list(settings, m_messages);
        EXPECT_EQ(Describe(list), std::vector<std::string>{c.expected}) << c.expected;
    }
}

TEST_F(RouterListTest, LoadsTheSettingsFormat)
{
    using Entries = std::map<std::string, std::string>;
    struct LoadCase
    {
        const char* label;
        Entries entries;
        std::vector<std::string> routers; // in name order, "*" marks the active one
        bool message = false;             // "No routers loaded..."
    };
    const std::vector<std::string> fallback{"agora;Agora;agora@example.org;agora@example.org*"};
    const LoadCase cases[] = {
        {"one router",
         {{"End", "0"}, {"0", "w3mail;W3;w3@x.org;w3r@x.org;1"}},
         {"w3mail;W3;w3@x.org;w3r@x.org*"}},
        {"End below -1", {{"End", "-5"}, {"0", "agora;A;a@x;a@x;1"}}, fallback, true},
        {"End not a number", {{"End", "two"}, {"0", "agora;A;a@x;a@x;1"}}, fallback, false},
        {"all entries unreadable",
         {{"End", "2"}, {"0", ""}, {"1", "agora;A;a@x;a@x"}, {"2", "agora;;a@x;a@x;1"}},
         fallback,
         true},
        {"unknown types",
         {{"End", "1"}, {"0", "Agora;A;a@x;a@x;1"}, {"1", "smtp;B;b@x;b@x;1"}},
         fallback,
         true},
        {"later flag wins",
         {{"End", "2"}, {"0", "agora;A;a@x;a@x;1"}, {"1", "agora;B;b@x;b@x;0"}, {"2", "getweb;C;c@x;c@x;1"}},
         {"agora;A;a@x;a@x", "agora;B;b@x;b@x", "getweb;C;c@x;c@x*"}},
        {"no flag: last entry read, not last name",
         {{"End", "1"}, {"0", "agora;Zed;z@x;z@x;0"}, {"1", "agora;Alpha;a@x;a@x;0"}},
         {"agora;Alpha;a@x;a@x*", "agora;Zed;z@x;z@x"}},
        {"flag is any text not starting with 0",
         {{"End", "2"},
          {"0", "agora;A;a@x;a@x;yes"},
          {"1", "agora;B;b@x;b@x;01"},
          {"2", "agora;C;c@x;c@x;0x"}},
         {"agora;A;a@x;a@x*", "agora;B;b@x;b@x", "agora;C;c@x;c@x"}},
        {"empty fields dropped, extra fields ignored",
         {{"End", "0"}, {"0", ";;agora;;N;;a@x;r@x;;1;extra"}},
         {"agora;N;a@x;r@x*"}},
        {"addresses lower-cased",
         {{"End", "0"}, {"0", "agora;Up;Robot@X.ORG;REPLY@x.org;1"}},
         {"agora;Up;robot@x.org;reply@x.org*"}},
        {"duplicate name: first kept, its flag ignored",
         {{"End", "2"},
          {"0", "agora;A;first@x;first@x;0"},
          {"1", "agora;A;second@x;second@x;1"},
          {"2", "agora;B;b@x;b@x;0"}},
         {"agora;A;first@x;first@x", "agora;B;b@x;b@x*"}},
        {"entries above End ignored",
         {{"End", "0"}, {"0", "agora;A;a@x;a@x;0"}, {"1", "agora;B;b@x;b@x;1"}},
         {"agora;A;a@x;a@x*"}},
        {"gaps below End",
         {{"End", "5"}, {"0", "agora;A;a@x;a@x;1"}, {"5", "agora;B;b@x;b@x;0"}, {"05", "agora;C;c@x;c@x;1"}},
         {"agora;A;a@x;a@x*", "agora;B;b@x;b@x"}},
        {"huge End", {{"End", "2147483647"}, {"7", "agora;A;a@x;a@x;0"}}, {"agora;A;a@x;a@x*"}},
        {"names differing in case",
         {{"End", "1"}, {"0", "agora;agora;a@x;a@x;1"}, {"1", "agora;Agora;b@x;b@x;0"}},
         {"agora;Agora;b@x;b@x", "agora;agora;a@x;a@x*"}},
        {"comma in a name", {{"End", "0"}, {"0", "agora;A,B;a@x;a@x;1"}}, {"agora;A,B;a@x;a@x*"}},
    };
    for (const LoadCase& c : cases) {
        test::CTempDir dir;
        QSettings settings(Q(dir.File("s.conf")), QSettings::IniFormat);
        for (const auto& [key, value] : c.entries)
            settings.setValue(Q("Routers/" + key), Q(value));
        CRecordedMessages messages;
        const auto started = std::chrono::steady_clock::now();
        CRouterList list(settings, messages);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.label;
        EXPECT_EQ(Describe(list), c.routers) << c.label;
        EXPECT_FALSE(list.IsModified()) << c.label;
        const std::vector<std::string> expectedMessages =
            c.message ? std::vector<std::string>{std::string(NoRoutersMessage) + "agora@example.org"}
                      : std::vector<std::string>{};
        EXPECT_EQ(messages.m_texts, expectedMessages) << c.label;
    }
}

// QSettings reads an unquoted ";" as the start of a comment: a hand-written entry without quotes
// keeps its type only and cannot be loaded.
TEST_F(RouterListTest, HandWrittenEntriesNeedQuotes)
{
    const std::string path = m_dir.File("hand.conf");
    std::ofstream(path)
        << "[Routers]\nEnd=1\n0=agora;Plain;plain@x;plain@x;1\n1=\"getweb;Quoted;q@x;q@x;1\"\n";
    QSettings settings(Q(path), QSettings::IniFormat);
    CRouterList list(settings, m_messages);
    EXPECT_EQ(Describe(list), std::vector<std::string>{"getweb;Quoted;q@x;q@x*"});
}

TEST_F(RouterListTest, SavesOnlyWhenChangedAndLeavesOldEntries)
{
    StoreRouters({{"End", "4"},
                  {"0", "agora;A;a@x;a@x;0"},
                  {"1", "agora;B;b@x;b@x;1"},
                  {"2", "agora;C;c@x;c@x;1"},
                  {"3", "agora;D;d@x;d@x;0"},
                  {"4", "agora;E;e@x;e@x;0"}});
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
    }
    EXPECT_EQ(Stored("Routers/1"), "agora;B;b@x;b@x;1"); // untouched: the list was not changed
    EXPECT_EQ(Stored("Routers/End"), "4");
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
        EXPECT_TRUE(list.DeleteRouter("A"));
        EXPECT_TRUE(list.DeleteRouter("E"));
        EXPECT_TRUE(list.IsModified());
    }
    EXPECT_EQ(Stored("Routers/End"), "2");
    EXPECT_EQ(Stored("Routers/0"), "agora;B;b@x;b@x;0");
    EXPECT_EQ(Stored("Routers/1"), "agora;C;c@x;c@x;1"); // the later of two flags
    EXPECT_EQ(Stored("Routers/2"), "agora;D;d@x;d@x;0");
    EXPECT_EQ(Stored("Routers/3"), "agora;D;d@x;d@x;0"); // left behind, beyond "End"
    EXPECT_EQ(Stored("Routers/4"), "agora;E;e@x;e@x;0");
}

TEST_F(RouterListTest, SaveAndLoadRoundTrip)
{
    std::vector<std::string> before;
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
        ASSERT_NE(list.AddRouter("getweb", "Web,Get", "GetWeb@X.org", "Reply@X.org"), nullptr);
        ASSERT_NE(list.AddRouter("w3mail", "W3", "w3@x.org", "w3r@x.org"), nullptr);
        ASSERT_TRUE(list.SetActiveRouter("W3"));
        ASSERT_TRUE(list.DeleteRouter("Agora"));
        list.Save();
        EXPECT_FALSE(list.IsModified());
        before = Describe(list);
    }
    EXPECT_EQ(Stored("Routers/0"), "w3mail;W3;w3@x.org;w3r@x.org;1"); // "3" sorts before "e"
    EXPECT_EQ(Stored("Routers/1"), "getweb;Web,Get;getweb@x.org;reply@x.org;0");
    EXPECT_EQ(Stored("Routers/End"), "1");
    auto settings = OpenSettings();
    CRouterList list(*settings, m_messages);
    EXPECT_EQ(Describe(list), before);
    EXPECT_TRUE(m_messages.m_texts.empty());
}

TEST_F(RouterListTest, UnflaggedActiveRouterIsFlaggedOnSave)
{
    StoreRouters({{"End", "1"}, {"0", "agora;B;b@x;b@x;0"}, {"1", "agora;A;a@x;a@x;0"}});
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
        list.Save();
    }
    EXPECT_EQ(Stored("Routers/0"), "agora;A;a@x;a@x;1");
    EXPECT_EQ(Stored("Routers/1"), "agora;B;b@x;b@x;0");
}

TEST_F(RouterListTest, AddsOnlyRoutersItCanStore)
{
    struct AddCase
    {
        const char* type;
        const char* name;
        const char* address;
        const char* returnAddress;
        bool added;
    };
    const AddCase cases[] = {
        {"agora", "A", "a@x", "ar@x", true},
        {"w3mail", "W", "w@x", "wr@x", true},
        {"getweb", "G", "g@x", "gr@x", true},
        {"Agora", "B", "b@x", "b@x", false}, // types compare exactly
        {"", "B", "b@x", "b@x", false},
        {"smtp", "B", "b@x", "b@x", false},
        {"agora", "Agora", "other@x", "other@x", false}, // the default router's name
        // Each of these would make the saved entry unreadable at the next start.
        {"agora", "", "b@x", "b@x", false},
        {"agora", "B;C", "b@x", "b@x", false},
        {"agora", "B", "", "b@x", false},
        {"agora", "B", "b@x", "b;c@x", false},
        // A line break would reach the request's subject or recipient header.
        {"agora", "B\r\nBcc: x", "b@x", "b@x", false},
        {"agora", "B", "b@x\n", "b@x", false},
    };
    for (const AddCase& c : cases) {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages);
        const std::vector<std::string> before = Describe(list);
        const CRouter* router = list.AddRouter(c.type, c.name, c.address, c.returnAddress);
        EXPECT_EQ(router != nullptr, c.added) << c.type << " " << c.name;
        EXPECT_EQ(list.IsModified(), c.added) << c.type << " " << c.name;
        if (router == nullptr) {
            EXPECT_EQ(Describe(list), before);
            continue;
        }
        EXPECT_EQ(router->GetType(), c.type);
        EXPECT_EQ(list.FindRouter(c.name), router);
        EXPECT_EQ(list.GetActiveRouter(), list.FindRouter("Agora")); // adding does not activate
    }
}

TEST_F(RouterListTest, ActiveRouterCannotBeDeleted)
{
    auto settings = OpenSettings();
    CRouterList list(*settings, m_messages);
    ASSERT_NE(list.AddRouter("w3mail", "Other", "o@x", "o@x"), nullptr);
    list.Save();

    EXPECT_FALSE(list.DeleteRouter("Agora"));
    EXPECT_FALSE(list.DeleteRouter("agora")); // names compare exactly
    EXPECT_FALSE(list.SetActiveRouter("nobody"));
    EXPECT_FALSE(list.IsModified());
    EXPECT_NE(list.FindRouter("Agora"), nullptr);

    EXPECT_TRUE(list.SetActiveRouter("Other"));
    EXPECT_TRUE(list.IsModified());
    EXPECT_EQ(list.GetActiveRouter(), list.FindRouter("Other"));
    EXPECT_FALSE(list.DeleteRouter("Other"));
    EXPECT_TRUE(list.DeleteRouter("Agora"));
    EXPECT_EQ(list.FindRouter("Agora"), nullptr);
    EXPECT_EQ(Describe(list), std::vector<std::string>{"w3mail;Other;o@x;o@x*"});
}

TEST_F(RouterListTest, ComposesThroughTheActiveRouter)
{
    auto settings = OpenSettings();
    CRouterList list(*settings, m_messages);
    ASSERT_NE(list.AddRouter("getweb", "Web", "Get@X.org", "r@x.org"), nullptr);
    std::string name, recipient, subject, body;
    EXPECT_EQ(CRouterSnapshot(list).ComposeRequest("http://a/", name, recipient, subject, body), 0);
    EXPECT_EQ(name, "Agora");
    EXPECT_EQ(recipient, "agora@example.org");
    EXPECT_EQ(body, "SOURCE http://a/\r\n");

    ASSERT_TRUE(list.SetActiveRouter("Web"));
    EXPECT_EQ(CRouterSnapshot(list).ComposeRequest("http://a/", name, recipient, subject, body), 0);
    EXPECT_EQ(name, "Web");
    EXPECT_EQ(recipient, "get@x.org");
    EXPECT_EQ(subject, "Letterweb Gateway|Router Web");
    EXPECT_EQ(body, "GET SOURCE http://a/\r\n");
}

TEST_F(RouterListTest, RepliesBelongToTheFirstRouterByName)
{
    auto settings = OpenSettings();
    CRouterList list(*settings, m_messages);
    // Both recognise robot@x.org; "B" sorts before "a", and takes the agora reply it cannot read.
    ASSERT_NE(list.AddRouter("w3mail", "B", "w3@x.org", "Robot@X.org"), nullptr);
    ASSERT_NE(list.AddRouter("agora", "a", "ag@x.org", "robot@x.org"), nullptr);
    ASSERT_NE(list.AddRouter("agora", "c", "c@x.org", "c@x.org"), nullptr);

    struct ReplyCase
    {
        CMailMessage message;
        ReplyCode expected;
        const char* url;
        const char* content;
        ReplyCode parsed; // the envelope alone
    };
    const ReplyCase cases[] = {
        {{.senderAddress = "ROBOT@x.org", .subject = "(URL: http://a/)", .noteText = "p"},
         ReplyUnusable,
         "untouched",
         "untouched",
         ReplyUnusable},
        {{.senderAddress = "robot@x.org", .subject = "get http://w/", .noteText = "p"},
         ReplyUnusable,
         "http://w/",
         "untouched",
         ReplyOk}, // recognised, but no attachment
        {{.senderAddress = "c@x.org", .subject = "(URL: http://c/)", .noteText = "page"},
         ReplyOk,
         "http://c/",
         "page",
         ReplyOk},
        {{.senderAddress = "nobody@x.org", .subject = "(URL: http://c/)"},
         ReplyNotOurs,
         "untouched",
         "untouched",
         ReplyNotOurs},
    };
    const CRouterSnapshot routers(list);
    for (const ReplyCase& c : cases) {
        std::string url = "untouched";
        CReplyContent reply;
        reply.content = "untouched";
        EXPECT_EQ(routers.GetReplyContent(c.message, url, reply), c.expected) << c.message.subject;
        EXPECT_EQ(url, c.url) << c.message.subject;
        EXPECT_EQ(reply.content, c.content) << c.message.subject;

        std::string parsedUrl = "untouched";
        EXPECT_EQ(routers.ParseReply(c.message, parsedUrl), c.parsed) << c.message.subject;
        EXPECT_EQ(parsedUrl, c.url) << c.message.subject;
    }
}

// Every way of adding a letterweb router goes through the list, so the list makes its key; a
// router read back from the settings keeps the key it has and gets none made; deleting it drops
// the key. A key that cannot be kept leaves no router behind.
TEST_F(RouterListTest, LetterwebRoutersHaveTheirKeys)
{
    const CRouterKeys keys(m_dir.File("data"));
    std::string made;
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages, keys);
        CRouter* router = list.AddRouter("letterweb", "Lean", "Robot@X.org", "reply@x.org");
        ASSERT_NE(router, nullptr);
        EXPECT_EQ(router->GetType(), "letterweb");
        const std::optional<lean::CKey> key = keys.Find("Lean");
        ASSERT_TRUE(key.has_value());
        made = lean::KeyText(*key);
        struct stat info
        {};
        ASSERT_EQ(::stat(keys.File().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the owner reads the keys";
        EXPECT_EQ(list.AddRouter("letterweb", "Lean", "other@x.org", "other@x.org"), nullptr);
        EXPECT_EQ(lean::KeyText(*keys.Find("Lean")), made) << "a refused second router changes no key";
        list.Save();
    }
    EXPECT_EQ(Stored("Routers/1"), "letterweb;Lean;robot@x.org;reply@x.org;0");
    StoreRouters({{"End", "2"}, {"2", "letterweb;Stored;s@x.org;s@x.org;0"}});
    {
        auto settings = OpenSettings();
        CRouterList list(*settings, m_messages, keys);
        ASSERT_NE(list.FindRouter("Lean"), nullptr);
        ASSERT_NE(list.FindRouter("Stored"), nullptr);
        EXPECT_EQ(lean::KeyText(*keys.Find("Lean")), made) << "loading keeps the key";
        EXPECT_FALSE(keys.Find("Stored").has_value()) << "loading makes no key";

        // Claims the mail of its returned address; the body decides whether it is a lean reply.
        const CRouterSnapshot routers(list);
        const CMailMessage envelope{.senderAddress = "REPLY@x.org", .subject = "anything"};
        const CRouter* claimer = routers.RouterOf(envelope);
        ASSERT_NE(claimer, nullptr);
        EXPECT_EQ(claimer->Name(), "Lean");
        const auto& lean = dynamic_cast<const CLetterwebRouter&>(*claimer);
        CMailMessage whole = envelope;
        whole.noteText = "Hello";
        EXPECT_FALSE(lean.IsLeanReply(whole));
        whole.noteText = std::string(lean::ReplyVersionLine) + "\r\nrobot: x\r\n";
        EXPECT_TRUE(lean.IsLeanReply(whole));
        whole.senderAddress = "reply@x.org.evil";
        EXPECT_FALSE(lean.IsLeanReply(whole));

        ASSERT_TRUE(list.DeleteRouter("Lean"));
        EXPECT_FALSE(keys.Find("Lean").has_value()) << "the key goes with its router";
    }

    // The keys' folder is a file: no key can be kept, and no router is added.
    std::ofstream(m_dir.File("blocked")) << "x";
    const CRouterKeys blocked(m_dir.File("blocked") + "/data");
    auto settings = OpenSettings();
    CRouterList list(*settings, m_messages, blocked);
    m_messages.m_texts.clear();
    EXPECT_EQ(list.AddRouter("letterweb", "New", "n@x.org", "n@x.org"), nullptr);
    EXPECT_EQ(list.FindRouter("New"), nullptr);
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0].rfind(std::string(LoadString(IdsRouterKeyNotMade)), 0), 0u);
}

} // namespace
} // namespace lw
