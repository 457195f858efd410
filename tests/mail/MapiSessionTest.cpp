// The mail session on real parts: a real SQLite cache file, real Maildirs in temporary folders,
// and Dovecot on loopback (MailServers.h) for the IMAP and POP3 inboxes. Sending is seen in the
// Outbox Maildir the session drops its mails into; replies are dropped into the inbox's Maildir
// the way a delivery agent does it.
//
// The same program doubles as the helper of the crash test: started with LW_RETRIEVAL_CHILD set,
// it runs one retrieval pass and stops dead right after the first page is committed.
#include "mail/MapiSession.h"

#include "app/VeduZovDoc.h"
#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/MailTally.h"
#include "cache/PreparedStatement.h"
#include "mail/MailCommon.h"
#include "mail/MailPasses.h"
#include "mail/MailSystem.h"
#include "mail/RouterSnapshot.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tests/mail/MailServers.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <sqlite3.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

test::CMailServers* const g_servers =
    static_cast<test::CMailServers*>(::testing::AddGlobalTestEnvironment(new test::CMailServers(false)));

const std::string AgoraAddress = "agora@robots.example";
const std::string AgoraReplies = "agora-reply@robots.example";
const std::string GetwebAddress = "getweb@robots.example";
const std::string W3mailAddress = "w3mail@robots.example";
const std::string W3mailReplies = "w3mail-reply@robots.example";
const std::string OldTime = "2001-02-03 04:05:06";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string FixtureFile(const std::string& name)
{
    return std::string(LW_FIXTURES_DIR) + "/replies/" + name;
}

std::string Now()
{
    return LocalTimeText(std::time(nullptr));
}

std::string Base64(const std::string& data)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
        if (i + 1 < data.size())
            v |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
        if (i + 2 < data.size())
            v |= static_cast<unsigned char>(data[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? table[v & 63] : '=';
        if ((i / 3 + 1) % 19 == 0)
            out += '\n';
    }
    return out + "\n";
}

// ---- reply mails as the robots write them (LF line ends: the Maildir convention)

// An agora reply: the page follows a header of a dash line, three lines and a second dash line.
std::string AgoraReply(const std::string& url, const std::string& page,
                       const std::string& from = AgoraReplies)
{
    return "From: Agora Robot <" + from + ">\nSubject: Re: Letterweb Gateway (URL: " + url +
           ")\n\n--------------------\nRequest: SOURCE " + url +
           "\nStatus: 200\nSize: " + std::to_string(page.size()) + "\n--------------------\n" + page;
}

// What the agora router takes from that reply: the line end of the second dash line and the page.
std::string AgoraPage(const std::string& page)
{
    return "\r\n" + ToCrLf(page);
}

// A w3mail (subject "get URL") or getweb (subject "<URL:...>") reply: a note and the attachments,
// the page being the first.
std::string AttachedReply(const std::string& from, const std::string& subject,
                          const std::vector<std::string>& attachments)
{
    std::string text = "From: " + from + "\nSubject: " + subject +
                       "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=-part\"\n\n"
                       "--=-part\nContent-Type: text/plain\n\nYour document is attached.\n";
    int n = 0;
    for (const auto& data : attachments) {
        const std::string file = "page" + std::to_string(++n) + ".html";
        text += "--=-part\nContent-Type: application/octet-stream; name=\"" + file +
                "\"\nContent-Disposition: attachment; filename=\"" + file +
                "\"\nContent-Transfer-Encoding: base64\n\n" + Base64(data);
    }
    return text + "--=-part--\n";
}

// ---- the cache file, read and written through a connection of the test's own, so that what it
// sees is what the session committed

struct CRowState
{
    int rows = 0;
    int status = 0;
    std::string serviceStart;
    std::string serviceEnd;
    std::string contentProvider;
    std::optional<std::string> content;
    std::optional<std::string> contentType;
};

class CCacheFile
{
public:
    explicit CCacheFile(const std::string& path) : m_path(path)
    {
        std::string error;
        if (!CCacheDatabase::Create(path, &error))
            throw std::runtime_error(error);
    }

    void Execute(const std::string& sql) const
    {
        sqlite3* db = Open();
        char* message = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        const std::string why = message != nullptr ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        if (rc != SQLITE_OK)
            throw std::runtime_error(why + " in " + sql);
    }

    void AddRow(const std::string& url, int status, const std::string& serviceStart = {},
                const std::string& contentProvider = {}, const std::optional<std::string>& content = {}) const
    {
        sqlite3* db = Open();
        int rc = SQLITE_ERROR;
        {
            const CPreparedStatement insert =
                test::PrepareSql(db, "INSERT INTO CacheEntry (Request, URL, ServiceStart, "
                                     "Responses, Status, ContentProvider) VALUES ('GET', "
                                     "?1, ?2, 0, ?3, ?4)");
            sqlite3_bind_text(insert.get(), 1, url.c_str(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
            BindText(insert.get(), 2, serviceStart);
            sqlite3_bind_int(insert.get(), 3, status);
            BindText(insert.get(), 4, contentProvider);
            rc = sqlite3_step(insert.get());
        }
        if (rc == SQLITE_DONE && content) {
            const CPreparedStatement store = test::PrepareSql(
                db, "INSERT INTO CacheContent (ID, Content) VALUES (last_insert_rowid(), ?1)");
            sqlite3_bind_blob(store.get(), 1, content->data(), static_cast<int>(content->size()),
                              SQLITE_TRANSIENT);
            sqlite3_step(store.get());
        }
        sqlite3_close(db);
        if (rc != SQLITE_DONE)
            throw std::runtime_error("cannot add row " + url);
    }

    CRowState Row(const std::string& url) const
    {
        CRowState row;
        sqlite3* db = Open();
        {
            const CPreparedStatement owned = test::PrepareSql(
                db, "SELECT Status, ServiceStart, ServiceEnd, ContentProvider, Content, ContentType FROM "
                    "Cache WHERE URL = ?1 ORDER BY ID");
            sqlite3_stmt* select = owned.get();
            sqlite3_bind_text(select, 1, url.c_str(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
            while (sqlite3_step(select) == SQLITE_ROW) {
                if (row.rows++ > 0)
                    continue;
                row.status = sqlite3_column_int(select, 0);
                row.serviceStart = Text(select, 1);
                row.serviceEnd = Text(select, 2);
                row.contentProvider = Text(select, 3);
                if (sqlite3_column_type(select, 4) != SQLITE_NULL) {
                    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(select, 4));
                    row.content = std::string(bytes == nullptr ? "" : bytes,
                                              static_cast<std::size_t>(sqlite3_column_bytes(select, 4)));
                }
                if (sqlite3_column_type(select, 5) != SQLITE_NULL)
                    row.contentType = Text(select, 5);
            }
        }
        sqlite3_close(db);
        return row;
    }

    int Count() const
    {
        sqlite3* db = Open();
        int count = -1;
        if (const CPreparedStatement select = test::PrepareSql(db, "SELECT count(*) FROM CacheEntry");
            sqlite3_step(select.get()) == SQLITE_ROW)
            count = sqlite3_column_int(select.get(), 0);
        sqlite3_close(db);
        return count;
    }

    const std::string& Path() const { return m_path; }

private:
    sqlite3* Open() const
    {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(m_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + m_path);
        sqlite3_busy_timeout(db, 5000);
        return db;
    }

    static void BindText(sqlite3_stmt* statement, int index, const std::string& text)
    {
        if (text.empty())
            sqlite3_bind_null(statement, index);
        else
            sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }

    static std::string Text(sqlite3_stmt* statement, int column)
    {
        const auto* text = sqlite3_column_text(statement, column);
        return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
    }

    std::string m_path;
};

// ---- a hook on the mail worker's connection that runs once the first stored page is committed:
// a temporary trigger notes the page going in, SQLite's WAL hook runs after the commit. The
// worker opens its connection itself, so the hook is put on every connection opened while it
// exists (an automatic extension); make it before the session. The action runs on the worker.

class CStoredPageHook
{
public:
    using Action = std::function<void()>;

    explicit CStoredPageHook(Action action)
    {
        s_action = std::move(action);
        s_stored = false;
        s_fired = false;
        s_active = true;
        static const bool registered = [] {
            sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&CStoredPageHook::Install));
            return true;
        }();
        (void)registered;
    }
    CStoredPageHook(const CStoredPageHook&) = delete;
    CStoredPageHook& operator=(const CStoredPageHook&) = delete;
    ~CStoredPageHook() { s_active = false; }

    bool Fired() const { return s_fired; }

private:
    static int Install(sqlite3* db, char**, const sqlite3_api_routines*)
    {
        if (!s_active)
            return SQLITE_OK;
        sqlite3_create_function(db, "lw_page_stored", 0, SQLITE_UTF8, nullptr, &CStoredPageHook::Noted,
                                nullptr, nullptr);
        sqlite3_exec(db,
                     "CREATE TEMP TRIGGER lw_watch AFTER INSERT ON main.CacheContent "
                     "BEGIN SELECT lw_page_stored(); END",
                     nullptr, nullptr, nullptr);
        return SQLITE_OK;
    }

    static void Noted(sqlite3_context* context, int, sqlite3_value**)
    {
        s_stored = true;
        // Here and not at the open: SQLite puts its own checkpointing hook in place after the
        // automatic extensions have run.
        sqlite3_wal_hook(sqlite3_context_db_handle(context), &CStoredPageHook::Committed, nullptr);
        sqlite3_result_null(context);
    }

    static int Committed(void*, sqlite3*, const char*, int)
    {
        if (s_active && s_stored && !s_fired.exchange(true))
            s_action();
        return SQLITE_OK;
    }

    static inline Action s_action;
    static inline std::atomic<bool> s_active{false};
    static inline std::atomic<bool> s_stored{false};
    static inline std::atomic<bool> s_fired{false};
};

// ---- Maildir files

struct CInboxFile
{
    std::string unique;
    bool seen = false;
};

std::map<std::string, CInboxFile> MaildirMessages(const std::string& maildir)
{
    std::map<std::string, CInboxFile> messages;
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub)) {
            const std::string name = entry.path().filename().string();
            const auto info = name.find(":2,");
            const std::string unique = name.substr(0, name.find(':'));
            messages[unique] = {unique,
                                info != std::string::npos && name.find('S', info) != std::string::npos};
        }
    }
    return messages;
}

// The whole files of a Maildir's messages, oldest first.
std::vector<std::string> MaildirTexts(const std::string& maildir)
{
    std::vector<std::string> names;
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub))
            names.push_back(entry.path().string());
    }
    // Delivery order: "seconds.M<microseconds>..." compared as numbers.
    const auto key = [](const std::string& path) {
        const std::string name = std::filesystem::path(path).filename().string();
        const auto micro = name.find(".M");
        return std::make_pair(std::stoll(name),
                              micro == std::string::npos ? 0LL : std::stoll(name.substr(micro + 2)));
    };
    std::sort(names.begin(), names.end(),
              [&key](const std::string& a, const std::string& b) { return key(a) < key(b); });
    std::vector<std::string> texts;
    for (const auto& name : names)
        texts.push_back(ReadAll(name));
    return texts;
}

// ---- fixture

// The routers every test starts with: one of each kind, the agora one active under a name longer
// than the 10 characters the cache keeps of it.
void WriteRouters(QSettings settings, const std::string& agoraAddress = AgoraAddress)
{
    settings.beginGroup(QStringLiteral("Routers"));
    settings.setValue(QStringLiteral("0"), QString::fromStdString("agora;AgoraRobotServer;" + agoraAddress +
                                                                  ";" + AgoraReplies + ";1"));
    settings.setValue(QStringLiteral("1"),
                      QString::fromStdString("getweb;Getweb;" + GetwebAddress + ";" + GetwebAddress + ";0"));
    settings.setValue(QStringLiteral("2"),
                      QString::fromStdString("w3mail;W3mail;" + W3mailAddress + ";" + W3mailReplies + ";0"));
    settings.setValue(QStringLiteral("End"), 2);
    settings.endGroup();
    settings.sync();
}

class MapiSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateMaildir(m_dir.File("Inbox")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("Outbox")));
        std::filesystem::create_directory(m_dir.File("tmp"));
        WriteRouters(m_settings.Settings());
        ASSERT_TRUE(m_db.Open(m_cache.Path()));
    }

    void TearDown() override
    {
        m_session.reset();
        m_db.Close();
        if (m_oldTmpDir && !m_oldTmpDir->empty())
            ::setenv("TMPDIR", m_oldTmpDir->c_str(), 1);
        else if (m_oldTmpDir)
            ::unsetenv("TMPDIR");
    }

    // inbox: "maildir" (a folder of this test) or "imap"/"pop3" (Dovecot, serving its Maildir).
    CMailProfile Profile(const std::string& inbox) const
    {
        CMailProfile profile;
        profile.sender = "maildir://" + m_dir.File("Outbox");
        profile.address = "letterweb@localhost";
        profile.timeoutSeconds = 10;
        if (inbox == "maildir") {
            profile.inbox = "maildir://" + m_dir.File("Inbox");
            return profile;
        }
        const std::string port = g_servers->Var(inbox == "imap" ? "LW_IMAP_PORT" : "LW_POP3_PORT");
        profile.inbox = inbox + "://127.0.0.1:" + port;
        profile.userName = g_servers->Var("LW_MAIL_USER");
        profile.password = g_servers->Var("LW_MAIL_PASSWORD");
        profile.caFile = g_servers->Var("LW_MAIL_CERT");
        return profile;
    }

    void OpenSession(const std::string& inbox = "maildir")
    {
        m_session.reset();
        // The mail layer puts attachment files in a folder of its own under the temporary folder:
        // this test's, so that it can look for files left behind. (Not before the servers run:
        // their folder must be reachable for the daemons.)
        if (!m_oldTmpDir) {
            const char* old = std::getenv("TMPDIR");
            m_oldTmpDir = old == nullptr ? std::string() : old;
            ::setenv("TMPDIR", m_dir.File("tmp").c_str(), 1);
        }
        m_session = std::make_unique<CMapiSession>(m_db, m_messages, Profile(inbox));
        // Logged on, and the rows left pending sent.
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }

    // Has the worker run a pass and waits for its end.
    void SendNow()
    {
        m_session->SetSendPending();
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }
    void RetrieveNow()
    {
        m_session->RetrieveMail();
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }

    // Sets up the inbox kind: the servers for IMAP and POP3, whose Maildir is then emptied.
    void UseInbox(const std::string& inbox)
    {
        m_inbox = inbox;
        if (inbox == "maildir") {
            m_inboxMaildir = m_dir.File("Inbox");
            return;
        }
        if (!g_servers->SkipReason().empty())
            GTEST_SKIP() << g_servers->SkipReason();
        if (!g_servers->Running()) {
            // The servers' folder must not land in this test's private temporary folder.
            const char* ours = std::getenv("TMPDIR");
            const std::string saved = ours == nullptr ? std::string() : ours;
            if (m_oldTmpDir && !m_oldTmpDir->empty())
                ::setenv("TMPDIR", m_oldTmpDir->c_str(), 1);
            else if (m_oldTmpDir)
                ::unsetenv("TMPDIR");
            g_servers->Ensure();
            if (m_oldTmpDir)
                ::setenv("TMPDIR", saved.c_str(), 1);
        }
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        m_inboxMaildir = g_servers->Var("LW_MAIL_MAILDIR");
        for (const char* sub : {"/new", "/cur"}) {
            for (const auto& entry : std::filesystem::directory_iterator(m_inboxMaildir + sub))
                std::filesystem::remove(entry.path());
        }
        struct stat info
        {};
        ASSERT_EQ(::stat(m_inboxMaildir.c_str(), &info), 0);
        m_owner = info.st_uid;
        m_group = info.st_gid;
    }

    // Drops a mail into the inbox's Maildir as a delivery agent would; gives its unique name.
    std::string Deliver(const std::string& mailText)
    {
        // Names never repeat within the program: Dovecot keeps what it cached under a name.
        static int delivered = 0;
        ++delivered;
        const std::string name = std::to_string(1700000000 + delivered) + ".M" + std::to_string(delivered) +
                                 "P" + std::to_string(::getpid()) + ".fixture";
        const std::string text = "To: tester@localhost\nMessage-ID: <" + name + "@test>\n" + mailText;
        const std::string temporary = m_inboxMaildir + "/tmp/" + name;
        std::ofstream(temporary, std::ios::binary) << text;
        if (m_inbox != "maildir") {
            EXPECT_EQ(::chown(temporary.c_str(), m_owner, m_group), 0);
        }
        std::filesystem::rename(temporary, m_inboxMaildir + "/new/" + name);
        if (m_inbox != "maildir") {
            // The server numbers the mail now, so the inbox's order is the order of delivery.
            CMailSystem mail;
            std::string id;
            EXPECT_EQ(mail.LogOn(Profile(m_inbox)), EMailResult::Ok);
            EXPECT_EQ(mail.FindNext("", id), EMailResult::Ok);
        }
        return name;
    }

    std::map<std::string, CInboxFile> Inbox() const { return MaildirMessages(m_inboxMaildir); }

    // True once a restarted server lets us log on and walk the inbox. A server killed in the
    // middle of a session may take a while to take over its Maildir again; that wait is the
    // server's, not what a test of the mail layer measures.
    bool ServerReadsTheInbox(const std::string& inbox) const
    {
        for (int attempt = 0; attempt < 12; ++attempt) {
            CMailSystem mail;
            std::string id;
            CMailResult result = mail.LogOn(Profile(inbox));
            if (result.Ok())
                result = mail.FindNext("", id);
            if (result.Ok())
                return true;
            std::cerr << inbox << " not back yet: " << result.text << "\n";
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return false;
    }

    // The files left in the mail layer's attachment folders.
    std::vector<std::string> AttachmentFiles() const
    {
        std::vector<std::string> files;
        for (const auto& folder : std::filesystem::directory_iterator(m_dir.File("tmp"))) {
            for (const auto& file : std::filesystem::directory_iterator(folder.path()))
                files.push_back(file.path().string());
        }
        return files;
    }

    test::CSettingsSandbox m_settings;
    test::CTempDir m_dir;
    CCacheFile m_cache{m_dir.File("Cache.db")};
    CCacheDatabase m_db;
    CRecordedMessages m_messages;
    std::unique_ptr<CMapiSession> m_session;
    std::optional<std::string> m_oldTmpDir;
    std::string m_inbox;
    std::string m_inboxMaildir;
    uid_t m_owner = 0;
    gid_t m_group = 0;
};

// ---- log-on

TEST_F(MapiSessionTest, ConstructorFailsWhenThereIsNoMailSystem)
{
    struct CCase
    {
        const char* what;
        std::string inbox;
        std::string sender;
    };
    const std::string outbox = "maildir://" + m_dir.File("Outbox");
    const std::vector<CCase> cases = {
        {"unknown inbox scheme", "nntp://127.0.0.1:119", outbox},
        {"unknown sender scheme", "maildir://" + m_dir.File("Inbox"), "uucp://127.0.0.1"},
        {"inbox Maildir missing", "maildir://" + m_dir.File("nowhere"), outbox},
    };
    for (const auto& c : cases) {
        CMailProfile profile = Profile("maildir");
        profile.inbox = c.inbox;
        profile.sender = c.sender;
        try {
            CMapiSession session(m_db, m_messages, profile);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const CLogOnError& error) {
            EXPECT_EQ(error.Code(), LogOnFailure::MailSystemMissing) << c.what;
        }
    }
    EXPECT_TRUE(m_messages.m_texts.empty());

    // The router list is loaded before the mail system is tried, so its own message comes first;
    // the list is not written back by the failed session.
    QSettings settings = m_settings.Settings();
    settings.remove(QStringLiteral("Routers"));
    settings.setValue(QStringLiteral("Routers/End"), 0);
    settings.setValue(QStringLiteral("Routers/0"), QStringLiteral("agora;unreadable"));
    settings.sync();
    CMailProfile profile = Profile("maildir");
    profile.inbox = "nntp://127.0.0.1:119";
    EXPECT_THROW(CMapiSession(m_db, m_messages, profile), CLogOnError);
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0].rfind(std::string(LoadString(IdsNoRoutersLoaded)), 0), 0u)
        << m_messages.m_texts[0];
    settings.sync();
    EXPECT_EQ(settings.value(QStringLiteral("Routers/0")).toString(), QStringLiteral("agora;unreadable"));
}

// A missing account is known before any server is asked: the log-on fails at once. A password the server
// refuses is learnt later, from the worker: message 61424 once, the reason in the mail state,
// and no pass runs with it.
TEST_F(MapiSessionTest, MissingAccountFailsLogOnAtOnce)
{
    UseInbox("imap");
    CMailProfile profile = Profile("imap");
    profile.password.clear();
    try {
        CMapiSession session(m_db, m_messages, profile);
        ADD_FAILURE() << "no exception";
    } catch (const CLogOnError& error) {
        EXPECT_EQ(error.Code(), LogOnFailure::LogOnFailed);
        EXPECT_EQ(std::string(error.what()).rfind("mail log-on failed: the inbox imap://", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(m_messages.m_texts.empty());

    profile.password = "wrong";
    m_session = std::make_unique<CMapiSession>(m_db, m_messages, profile);
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    ASSERT_EQ(m_messages.m_texts.size(), 1u);
    EXPECT_EQ(m_messages.m_texts[0], std::string(LoadString(IdsMailLogonFailed)));
    EXPECT_NE(m_session->State().lastError.find("log-on refused"), std::string::npos)
        << m_session->State().Text();
    m_session->RetrieveMail();
    EXPECT_FALSE(m_session->IsRetrieving()) << "nothing runs on a refused account";

    // The right password logs on.
    OpenSession("imap");
    EXPECT_TRUE(m_session->State().lastError.empty()) << m_session->State().Text();
}

// ---- sending

// A file system too small for one mail: the Outbox lives on a tmpfs of its own, in a mount that
// goes when the test ends.
class COutboxMount
{
public:
    explicit COutboxMount(const std::string& path) : m_path(path)
    {
        std::filesystem::create_directories(path);
        m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
        m_error = m_mounted ? std::string() : std::strerror(errno);
    }
    COutboxMount(const COutboxMount&) = delete;
    COutboxMount& operator=(const COutboxMount&) = delete;
    ~COutboxMount()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_error;
};

enum class ESecondFails
{
    OutboxFull,     // its mail does not fit the Outbox's file system
    DatabaseRefuses // the mail goes out, the database refuses the row's update
};

class MapiSessionSendTest : public MapiSessionTest, public ::testing::WithParamInterface<ESecondFails>
{};

TEST_P(MapiSessionSendTest, RowThatFailsStaysPendingAndThePassGoesOn)
{
    const bool outboxFull = GetParam() == ESecondFails::OutboxFull;
    // A URL far longer than the 64 KB the small Outbox holds, but fine for the cache.
    const std::string second =
        outboxFull ? "http://two.example/" + std::string(100000, 'x') : "http://two.example/";
    std::optional<COutboxMount> mount;
    if (outboxFull) {
        mount.emplace(m_dir.File("SmallOutbox"));
        if (!mount->Mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here: " << mount->Error();
        ASSERT_TRUE(CreateMaildir(m_dir.File("SmallOutbox")));
    } else {
        m_cache.Execute("CREATE TRIGGER Refuse BEFORE UPDATE OF Status ON CacheEntry "
                        "WHEN OLD.URL = 'http://two.example/' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    m_cache.AddRow("http://one.example/", StatusPending);
    // Asked for again after an earlier answer: the row keeps what the earlier request wrote.
    m_cache.AddRow(second, StatusPending, OldTime, "Earlier");
    m_cache.AddRow("http://three.example/", StatusPending);

    CMailProfile profile = Profile("maildir");
    if (outboxFull)
        profile.sender = "maildir://" + m_dir.File("SmallOutbox");
    // Rows left pending go out once the log-on has succeeded, without a new request.
    const std::string before = Now();
    m_session = std::make_unique<CMapiSession>(m_db, m_messages, profile);
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    const std::string after = Now();
    EXPECT_FALSE(m_session->IsSendPending());
    EXPECT_TRUE(m_session->RetryScheduled()) << "the row left pending is tried again later";

    for (const std::string url : {"http://one.example/", "http://three.example/"}) {
        const CRowState row = m_cache.Row(url);
        EXPECT_EQ(row.status, StatusRequested) << url;
        EXPECT_GE(row.serviceStart, before) << url;
        EXPECT_LE(row.serviceStart, after) << url;
        EXPECT_EQ(row.contentProvider, "AgoraRobot") << url << ": the name cut to 10 characters";
        EXPECT_TRUE(row.serviceEnd.empty()) << url;
    }
    const CRowState row = m_cache.Row(second);
    EXPECT_EQ(row.status, StatusPending);
    EXPECT_EQ(row.serviceStart, OldTime);
    EXPECT_EQ(row.contentProvider, "Earlier");

    const auto mails = MaildirTexts(m_dir.File(outboxFull ? "SmallOutbox" : "Outbox"));
    ASSERT_EQ(mails.size(), outboxFull ? 2u : 3u);
    EXPECT_NE(mails.front().find("SOURCE http://one.example/\n"), std::string::npos) << mails.front();
    EXPECT_NE(mails.back().find("SOURCE http://three.example/\n"), std::string::npos) << mails.back();
    if (outboxFull) {
        EXPECT_TRUE(std::filesystem::is_empty(m_dir.File("SmallOutbox/tmp")))
            << "no half-written mail is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, MapiSessionSendTest,
                         ::testing::Values(ESecondFails::OutboxFull, ESecondFails::DatabaseRefuses),
                         [](const auto& param) {
                             return param.param == ESecondFails::OutboxFull ? "OutboxFull"
                                                                            : "DatabaseRefuses";
                         });

// The router list always keeps an active router (the active one cannot be deleted, and loading
// falls back to the built-in one), so "no recipient" is an active router whose address does not
// resolve: every send fails at the same step.
TEST_F(MapiSessionTest, UnresolvableRecipientLeavesEveryRowPending)
{
    WriteRouters(m_settings.Settings(), "no-domain-here");
    m_cache.AddRow("http://one.example/", StatusPending);
    m_cache.AddRow("http://two.example/", StatusPending, OldTime, "Earlier");
    OpenSession();
    ASSERT_EQ(m_session->Routers().GetActiveRouter()->Address(), "no-domain-here");
    SendNow();
    EXPECT_FALSE(m_session->IsSendPending()) << "the pass ran to its end";
    EXPECT_EQ(m_cache.Row("http://one.example/").status, StatusPending);
    EXPECT_TRUE(m_cache.Row("http://one.example/").serviceStart.empty());
    EXPECT_EQ(m_cache.Row("http://two.example/").serviceStart, OldTime);
    EXPECT_EQ(m_cache.Row("http://two.example/").contentProvider, "Earlier");
    EXPECT_TRUE(MaildirTexts(m_dir.File("Outbox")).empty());
}

// The serving thread only posts: its own connection runs no statement for a send pass, and a
// request stored while a pass runs is mailed by the next one.
TEST_F(MapiSessionTest, SendPassRunsOnTheWorkerAndCatchesRequestsStoredMeanwhile)
{
    OpenSession();
    int statements = 0;
    sqlite3_trace_v2(
        m_db.Handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* count, void*, void*) {
            ++*static_cast<int*>(count);
            return 0;
        },
        &statements);
    for (const char* url : {"http://one.example/", "http://two.example/", "http://three.example/"})
        m_cache.AddRow(url, StatusPending);
    m_session->SetSendPending();
    m_cache.AddRow("http://four.example/", StatusPending); // a browser asks meanwhile
    m_session->SetSendPending();
    EXPECT_TRUE(m_session->IsSendPending());
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    sqlite3_trace_v2(m_db.Handle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, 0) << "the serving thread's connection is not asked";
    for (const char* url :
         {"http://one.example/", "http://two.example/", "http://three.example/", "http://four.example/"})
        EXPECT_EQ(m_cache.Row(url).status, StatusRequested) << url;
    EXPECT_EQ(MaildirTexts(m_dir.File("Outbox")).size(), 4u);
    EXPECT_FALSE(m_session->RetryScheduled());
}

// The lines that end each pass, and the state the tray and the window show, say what today's mail
// cost so far, as the worker reads it from the cache after the pass.
TEST_F(MapiSessionTest, PassesSayTodaysMailBytes)
{
    AddMailBytes(m_db, 1536, 30000);
    OpenSession();
    EXPECT_NE(m_session->State().Text().find("; today's mail: 1.5 KB out, 29 KB in"), std::string::npos)
        << m_session->State().Text();
    std::vector<std::string> lines;
    m_session->SetReportListener([&lines](const std::string& line) { lines.push_back(line); });
    m_cache.AddRow("http://one.example/", StatusPending);
    m_session->SetSendPending();
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    RetrieveNow();
    // The request mail counts as it was handed over.
    const auto sent = MaildirTexts(m_dir.File("Outbox"));
    ASSERT_EQ(sent.size(), 1u);
    const std::string today =
        "; today's mail: " + MailBytesText(1536 + static_cast<std::int64_t>(sent[0].size())) +
        " out, 29 KB in";
    const auto line = [&lines](const std::string& start) {
        const auto found = std::find_if(lines.begin(), lines.end(), [&start](const std::string& text) {
            return text.starts_with(start);
        });
        return found == lines.end() ? std::string() : *found;
    };
    EXPECT_EQ(line("mail: sent "), "mail: sent 1 of 1 requests" + today);
    EXPECT_TRUE(line("mail: retrieval pass ended").ends_with(today)) << line("mail: retrieval pass ended");
}

// The first file that arrives in a Maildir (a delivery agent may take a moment); empty when none
// comes.
std::string WaitForMaildirFile(const std::string& maildir)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto texts = MaildirTexts(maildir); !texts.empty())
            return texts.front();
        ::usleep(20000);
    }
    return {};
}

void EmptyMaildir(const std::string& maildir)
{
    for (const char* sub : {"/new", "/cur"}) {
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub))
            std::filesystem::remove(entry.path());
    }
}

// The request mail as each robot reads it, whichever way it is sent (into a Maildir, through
// sendmail, over SMTP): recipient, subject, and the body's bytes with its line breaks, and not
// one byte more. On the wire the lines end in CR LF; Maildirs store them as LF. A URL byte that
// is not UTF-8 goes percent-encoded, and the reply naming that URL fills the row of the URL as
// the browser sent it.
TEST_F(MapiSessionTest, RequestMailHasTheActiveRoutersFormat)
{
    UseInbox("imap"); // the servers, for the sendmail and SMTP senders
    if (IsSkipped() || HasFatalFailure())
        return;
    // 150 characters: the agora body breaks twice, the others' too.
    const std::string longUrl = "http://example.org/" + std::string(131, 'p');
    ASSERT_EQ(longUrl.size(), 150u);
    const std::string latin1Url = "http://example.org/caf\xe9.html";
    const std::string sentUrl = "http://example.org/caf%E9.html";
    struct CCase
    {
        const char* router;
        std::string url;
        std::string body;
    };
    const std::string agora = "SOURCE " + longUrl, w3mail = "GET " + longUrl,
                      getweb = "GET SOURCE " + longUrl;
    const std::vector<CCase> cases = {
        // agora: CR LF after 72 characters, then after every further 70
        {"Agora", longUrl,
         agora.substr(0, 72) + "\r\n" + agora.substr(72, 70) + "\r\n" + agora.substr(142) + "\r\n"},
        // w3mail and getweb: backslash CR LF after 73 characters, then after every further 70
        {"W3", longUrl,
         w3mail.substr(0, 73) + "\\\r\n" + w3mail.substr(73, 70) + "\\\r\n" + w3mail.substr(143) + "\r\n"},
        {"GW", longUrl,
         getweb.substr(0, 73) + "\\\r\n" + getweb.substr(73, 70) + "\\\r\n" + getweb.substr(143) + "\r\n"},
        {"Agora", latin1Url, "SOURCE " + sentUrl + "\r\n"},
        {"W3", latin1Url, "GET " + sentUrl + "\r\n"},
        {"GW", latin1Url, "GET SOURCE " + sentUrl + "\r\n"},
    };
    ASSERT_EQ(cases[0].body.size(), 7u + 150u + 3 * 2);
    OpenSession(m_inbox);
    // Robots the test servers deliver to: every fetcher+... address lands in one Maildir.
    const std::map<std::string, std::string> addresses = {{"Agora", "fetcher+agora@localhost"},
                                                          {"W3", "fetcher+w3mail@localhost"},
                                                          {"GW", "fetcher+getweb@localhost"}};
    const std::map<std::string, std::string> types = {{"Agora", "agora"}, {"W3", "w3mail"}, {"GW", "getweb"}};
    for (const auto& [name, address] : addresses)
        ASSERT_TRUE(m_session->Routers().AddRouter(types.at(name), name, address, address)) << name;
    const std::string robots = g_servers->Var("LW_MAIL_MAILDIR2");

    const std::vector<std::pair<std::string, std::string>> senders = {
        {"maildir", "maildir://" + m_dir.File("Outbox")},
        {"sendmail", "sendmail://" + g_servers->Var("LW_MAIL_SENDMAIL")},
        {"smtp", "smtp://127.0.0.1:" + g_servers->Var("LW_SUBMISSION_PORT")},
    };
    for (const auto& [kind, senderUrl] : senders) {
        CMailProfile profile = Profile("imap");
        profile.sender = senderUrl;
        CMailSystem sender;
        ASSERT_EQ(sender.LogOn(profile), EMailResult::Ok) << kind;
        const std::string arrivals = kind == "maildir" ? m_dir.File("Outbox") : robots;
        for (const auto& c : cases) {
            const std::string what = kind + ", " + c.router + ", " + c.url.substr(0, 30);
            ASSERT_TRUE(m_session->Routers().SetActiveRouter(c.router));
            EmptyMaildir(arrivals);
            std::string routerName;
            EXPECT_EQ(SendRequest(sender, CRouterSnapshot(m_session->Routers()), c.url, routerName),
                      EMailResult::Ok)
                << what;
            EXPECT_EQ(routerName, c.router);

            const std::string text = WaitForMaildirFile(arrivals);
            ASSERT_FALSE(text.empty()) << what << ": the mail did not arrive";
            const auto bodyStart = text.find("\n\n");
            ASSERT_NE(bodyStart, std::string::npos);
            const std::string header = "\n" + text.substr(0, bodyStart + 1);
            EXPECT_EQ(text.substr(bodyStart + 2), ToLf(c.body)) << what;
            const auto to = header.find("\nTo: ");
            ASSERT_NE(to, std::string::npos) << header;
            const std::string toLine = header.substr(to, header.find('\n', to + 1) - to);
            EXPECT_TRUE(toLine == "\nTo: " + addresses.at(c.router) ||
                        toLine == "\nTo: <" + addresses.at(c.router) + ">")
                << "a bare address, with no empty display name: " << toLine;
            EXPECT_NE(header.find("\nSubject: Letterweb Gateway|Router " + std::string(c.router) + "\n"),
                      std::string::npos)
                << header;
            EXPECT_NE(header.find("Content-Type: text/plain; charset=us-ascii"), std::string::npos) << header;
            EXPECT_NE(header.find("Content-Transfer-Encoding: 7bit"), std::string::npos) << header;

            // Read back as mail: the exact bytes, CR LF and all.
            CMailSystem reader;
            CMailProfile readerProfile = Profile("maildir");
            readerProfile.inbox = "maildir://" + arrivals;
            ASSERT_EQ(reader.LogOn(readerProfile), EMailResult::Ok);
            std::string id;
            ASSERT_EQ(reader.FindNext("", id), EMailResult::Ok);
            CMailMessage message;
            ASSERT_EQ(reader.ReadMail(id, false, message), EMailResult::Ok);
            EXPECT_EQ(message.noteText, c.body) << what;
            EXPECT_EQ(message.senderAddress, "letterweb@localhost");
            reader.FreeMessage(message);
        }
    }
    EmptyMaildir(robots);

    // The robot answers for the URL as the request named it.
    m_cache.AddRow(latin1Url, StatusRequested, OldTime, "Agora");
    Deliver(AgoraReply(sentUrl, "<p>caf\xe9</p>\n", "fetcher+agora@localhost"));
    RetrieveNow();
    EXPECT_EQ(m_cache.Row(latin1Url).status, StatusAvailable);
    EXPECT_EQ(m_cache.Row(latin1Url).content, AgoraPage("<p>caf\xe9</p>\n"));
    EXPECT_EQ(m_cache.Row(sentUrl).rows, 0);
    EXPECT_TRUE(Inbox().empty());
}

// ---- retrieval passes, on every inbox kind

class MapiSessionRetrievalTest : public MapiSessionTest, public ::testing::WithParamInterface<std::string>
{
protected:
    void SetUp() override
    {
        MapiSessionTest::SetUp();
        if (HasFatalFailure())
            return;
        UseInbox(GetParam());
    }

    // Whether the inbox keeps a read state the test can see (POP3 has none).
    bool HasReadState() const { return m_inbox != "pop3"; }
};

TEST_P(MapiSessionRetrievalTest, EmptyInboxChangesNothing)
{
    m_cache.AddRow("http://one.example/", StatusRequested, OldTime, "Agora");
    OpenSession(m_inbox);
    RetrieveNow();
    EXPECT_EQ(m_cache.Row("http://one.example/").status, StatusRequested);
    EXPECT_TRUE(m_cache.Row("http://one.example/").serviceEnd.empty());
    EXPECT_TRUE(Inbox().empty());
}

TEST_P(MapiSessionRetrievalTest, RepliesAreStoredAndTheirMailDeleted)
{
    const std::string agoraPage = "<html><body>Requested</body></html>\n";
    // The attached page has bytes of every kind but zero; the second file is no page.
    std::string attached = "<html>";
    for (int i = 1; i < 256; ++i)
        attached += static_cast<char>(i);
    attached += "</html>";
    const std::string replaced = "<p>New answer</p>\n";

    struct CCase
    {
        const char* what;
        std::string url;
        int status;             // before the pass
        bool keepsServiceStart; // else ServiceStart = ServiceEnd = now
        std::string mail;
        std::string content; // stored by the pass
    };
    const std::vector<CCase> cases = {
        {"agora reply, request mailed", "http://requested.example/", StatusRequested, true,
         AgoraReply("http://requested.example/", agoraPage), AgoraPage(agoraPage)},
        {"w3mail reply with two files, request never mailed", "http://pending.example/", StatusPending, false,
         AttachedReply("W3 Robot <" + W3mailReplies + ">", "Re: get http://pending.example/",
                       {attached, "second file"}),
         attached},
        // Last in the inbox: deleted although no further message follows.
        {"agora reply replacing a stored page", "http://stored.example/", StatusAvailable, true,
         AgoraReply("http://stored.example/", replaced), AgoraPage(replaced)},
    };
    // After the log-on, whose send pass would mail the pending row.
    OpenSession(m_inbox);
    for (const auto& c : cases) {
        m_cache.AddRow(c.url, c.status, OldTime, "Provider",
                       c.status == StatusAvailable ? std::optional<std::string>("old page") : std::nullopt);
        Deliver(c.mail);
    }
    ASSERT_EQ(Inbox().size(), cases.size());
    const std::string before = Now();
    RetrieveNow();
    const std::string after = Now();

    for (const auto& c : cases) {
        const CRowState row = m_cache.Row(c.url);
        EXPECT_EQ(row.rows, 1) << c.what;
        EXPECT_EQ(row.status, StatusAvailable) << c.what;
        EXPECT_EQ(row.content, c.content) << c.what;
        EXPECT_GE(row.serviceEnd, before) << c.what;
        EXPECT_LE(row.serviceEnd, after) << c.what;
        if (c.keepsServiceStart) {
            EXPECT_EQ(row.serviceStart, OldTime) << c.what;
        } else {
            EXPECT_EQ(row.serviceStart, row.serviceEnd) << c.what;
        }
        EXPECT_EQ(row.contentProvider, "Provider") << c.what << ": not the pass's business";
    }
    EXPECT_TRUE(AttachmentFiles().empty()) << "both attached files are gone";
    m_session.reset();
    EXPECT_TRUE(Inbox().empty()) << Inbox().size() << " left";
}

TEST_P(MapiSessionRetrievalTest, MailThatIsNotStoredStays)
{
    struct CCase
    {
        const char* what;
        std::string mail;
        bool read; // whether the pass read it whole (and so marked it read)
    };
    const std::vector<CCase> cases = {
        {"from a sender no router knows",
         AgoraReply("http://requested.example/", "<p>x</p>\n", "someone@elsewhere.example"), false},
        {"agora reply without a URL",
         "From: " + AgoraReplies + "\nSubject: Re: your request\n\nNo such page.\n", false},
        {"agora reply for a URL nobody asked for", AgoraReply("http://unasked.example/", "<p>x</p>\n"), true},
        {"agora reply whose page the database refuses", AgoraReply("http://refused.example/", "<p>x</p>\n"),
         true},
        {"w3mail reply without the file",
         "From: " + W3mailReplies +
             "\nSubject: get http://requested.example/\n\n"
             "The server did not answer.\n",
         true},
    };
    m_cache.AddRow("http://requested.example/", StatusRequested, OldTime, "Agora");
    m_cache.AddRow("http://refused.example/", StatusRequested, OldTime, "Agora");
    m_cache.Execute("CREATE TRIGGER Refuse BEFORE INSERT ON CacheContent WHEN NEW.ID = "
                    "(SELECT ID FROM CacheEntry WHERE URL = 'http://refused.example/') "
                    "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    std::map<std::string, const CCase*> names;
    for (const auto& c : cases)
        names[Deliver(c.mail)] = &c;
    OpenSession(m_inbox);
    RetrieveNow();
    m_session.reset(); // the server writes the read flags out when the session ends

    const auto inbox = Inbox();
    for (const auto& [name, c] : names) {
        const auto found = inbox.find(name);
        ASSERT_NE(found, inbox.end()) << c->what << ": deleted";
        if (HasReadState()) {
            EXPECT_EQ(found->second.seen, c->read) << c->what;
        }
    }
    EXPECT_EQ(m_cache.Row("http://requested.example/").status, StatusRequested);
    const CRowState refused = m_cache.Row("http://refused.example/");
    EXPECT_EQ(refused.status, StatusRequested) << "the refused page's row is left as it was";
    EXPECT_TRUE(refused.serviceEnd.empty());
    EXPECT_EQ(m_cache.Row("http://unasked.example/").rows, 0) << "no row is made for an unasked page";
    EXPECT_EQ(m_cache.Count(), 2);
}

TEST_P(MapiSessionRetrievalTest, ZeroBytesAreKeptAndTheLaterReplyWins)
{
    const std::string gif = std::string("GIF89a\x01\x02", 8) + std::string(1, '\0') + "after the zero";
    m_cache.AddRow("http://binary.example/", StatusRequested, OldTime, "Getweb");
    m_cache.AddRow("http://twice.example/", StatusRequested, OldTime, "Agora");
    Deliver(AgoraReply("http://twice.example/", "<p>first answer</p>\n"));
    Deliver(AttachedReply("GetWeb <" + GetwebAddress + ">", "Re: <URL:http://binary.example/>", {gif}));
    Deliver(AgoraReply("http://twice.example/", "<p>second answer</p>\n"));
    OpenSession(m_inbox);
    RetrieveNow();
    EXPECT_EQ(m_cache.Row("http://binary.example/").content, gif);
    EXPECT_EQ(m_cache.Row("http://binary.example/").contentType, "image/gif") << "told by its bytes";
    EXPECT_EQ(m_cache.Row("http://twice.example/").content, AgoraPage("<p>second answer</p>\n"));
    m_session.reset();
    EXPECT_TRUE(Inbox().empty()) << Inbox().size() << " left";
}

// Replies shaped as robots and mail systems send them, through every inbox kind: each page is
// stored as the exact bytes the robot sent, with the type and charset it came with.
TEST_P(MapiSessionRetrievalTest, FixtureRepliesArriveWhole)
{
    const std::string png = ReadAll(FixtureFile("pixel.png"));
    const std::string pdf = ReadAll(FixtureFile("tiny.pdf"));
    ASSERT_EQ(png.size(), 70u);
    ASSERT_EQ(pdf.size(), 83u);
    const std::string mercury = "http://en.example.org/wiki/Mercury_(planet)";
    struct CCase
    {
        const char* file;
        std::string url;
        std::string content;
        std::string contentType;
    };
    const std::vector<CCase> cases = {
        {"w3mail-png.eml", "http://img.example/pixel.png", png, "image/png"},
        {"getweb-pdf.eml", "http://docs.example/report", pdf, "application/pdf"},
        {"agora-latin1-qp.eml", "http://latin1.example/",
         "\r\n<html><head><meta charset=\"iso-8859-1\"></head><body>Caf\xe9 cr\xe8me</body></html>\r\n",
         "text/html; charset=iso-8859-1"},
        {"agora-utf8-8bit.eml", "http://utf8.example/",
         "\r\n<html><body>H\xc3\xa9llo w\xc3\xb6rld</body></html>\r\n", "text/html; charset=utf-8"},
        {"agora-parenthesis.eml", mercury, "\r\n<html><body>Mercury</body></html>\r\n",
         "text/html; charset=us-ascii"},
        {"w3mail-alternative.eml", "http://alt.example/", "<html><body>HTML versi\xc3\xb3n</body></html>",
         "text/html; charset=utf-8"},
        {"w3mail-related.eml", "http://related.example/page.html",
         "<html><body><img src=\"http://related.example/pixel.png\"></body></html>",
         "text/html; charset=utf-8"},
        {"w3mail-qp-text.eml", "http://text.example/notes.txt", "line one\r\nline two ",
         "text/plain; charset=us-ascii"},
        // The note in two versions, then the page as a file: the file, never the note's HTML.
        {"w3mail-alternative-attached.eml", "http://mixed.example/news/",
         "<html><head><title>News</title></head><body>The page itself</body></html>",
         "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        m_cache.AddRow(c.url, StatusRequested, OldTime, "Robot");
        Deliver(ReadAll(FixtureFile(c.file)));
    }
    OpenSession(m_inbox);
    RetrieveNow();
    for (const auto& c : cases) {
        const CRowState row = m_cache.Row(c.url);
        EXPECT_EQ(row.status, StatusAvailable) << c.file;
        EXPECT_TRUE(row.content == c.content) << c.file << ": " << row.content.value_or("(null)");
        EXPECT_EQ(row.contentType, c.contentType) << c.file;
    }
    // The image that came with the related page has a row of its own; the cut-off URL none.
    const CRowState image = m_cache.Row("http://related.example/pixel.png");
    EXPECT_EQ(image.status, StatusAvailable);
    EXPECT_EQ(image.content, png);
    EXPECT_EQ(image.contentType, "image/png");
    EXPECT_EQ(m_cache.Row("http://en.example.org/wiki/Mercury_(planet").rows, 0);
    EXPECT_EQ(m_cache.Count(), static_cast<int>(cases.size()) + 1);
    m_session.reset();
    EXPECT_TRUE(Inbox().empty()) << Inbox().size() << " left";
}

// A reply may carry parts besides its page, each under a URL of its own (Content-Location). Only
// those the page points at are stored, a stylesheet's own references among them; never one under
// the page's own URL, never one over a page that was asked for and has its answer. Each part left
// out is said in one line. A sender that only looks like the robot stores nothing at all.
TEST_P(MapiSessionRetrievalTest, PartsAreStoredOnlyWhereThePagePoints)
{
    const std::string site = "http://site.example/dir/";
    const std::string pageUrl = site + "page.html";
    const std::string html = "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head><body>"
                             "<img src=\"logo.png\"><img src=\"asked.png\"><img src=\"waiting.png\">"
                             "<img src=\"earlier.png\"></body></html>";
    const std::string css = "body { background: url(/bg.png) }";
    struct CPart
    {
        std::string url;
        std::string type;
        std::string content;
        bool stored;
    };
    const std::vector<CPart> parts = {
        {site + "style.css", "text/css", css, true},
        {"http://site.example/bg.png", "image/png", "background", true}, // through the stylesheet
        {site + "logo.png", "image/png", "logo", true},
        {site + "waiting.png", "image/png", "waited for", true}, // asked for, not answered yet
        {site + "earlier.png", "image/png", "newer part", true}, // a part of an earlier reply
        {site + "asked.png", "image/png", "planted", false},     // asked for and answered
        {"http://bank.example/login", "text/html", "<form>planted</form>", false}, // unreferenced
        {pageUrl, "text/html", "<p>planted page</p>", false},                      // the page's own URL
    };
    // The page as the body of a multipart/related whole, the parts beside it.
    std::string mail = "From: Agora Robot <" + AgoraReplies + ">\nSubject: Re: (URL: " + pageUrl +
                       ")\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"=-r\"\n\n"
                       "--=-r\nContent-Type: text/html; charset=us-ascii\n\n" +
                       html + "\n";
    for (const CPart& part : parts)
        mail += "--=-r\nContent-Type: " + part.type + "\nContent-Location: " + part.url +
                "\nContent-Transfer-Encoding: base64\n\n" + Base64(part.content);
    mail += "--=-r--\n";

    m_cache.AddRow(pageUrl, StatusRequested, OldTime, "Agora");
    m_cache.AddRow(site + "asked.png", StatusAvailable, OldTime, "Agora", std::string("the user's own"));
    m_cache.AddRow(site + "waiting.png", StatusRequested, OldTime, "Agora");
    m_cache.AddRow(site + "earlier.png", StatusAvailable, OldTime, "", std::string("older part"));
    const std::string pageMail = Deliver(mail);
    // The same reply for another requested page, from senders that only look like the robot.
    const std::string other = "http://other.example/";
    m_cache.AddRow(other, StatusRequested, OldTime, "Agora");
    std::vector<std::string> lookAlikes;
    for (const std::string& from :
         {"\"" + AgoraReplies + "\" <evil@attacker.test>", AgoraReplies + ".attacker.test",
          AgoraReplies + " <evil@attacker.test>", "x" + AgoraReplies}) {
        std::string forged = mail;
        forged.replace(0, forged.find('\n'), "From: " + from);
        const std::size_t subject = forged.find(pageUrl);
        forged.replace(subject, pageUrl.size(), other);
        lookAlikes.push_back(Deliver(forged));
    }

    OpenSession(m_inbox);
    std::vector<std::string> lines;
    m_session->SetReportListener([&lines](const std::string& line) { lines.push_back(line); });
    RetrieveNow();

    EXPECT_EQ(m_cache.Row(pageUrl).status, StatusAvailable);
    EXPECT_EQ(m_cache.Row(pageUrl).content, html);
    std::vector<std::string> ignored;
    for (const std::string& line : lines) {
        if (line.find(" ignored: ") != std::string::npos)
            ignored.push_back(line);
    }
    for (const CPart& part : parts) {
        const CRowState row = m_cache.Row(part.url);
        const auto said = std::count_if(ignored.begin(), ignored.end(), [&part](const std::string& line) {
            return line.find("part " + part.url + " ") != std::string::npos;
        });
        EXPECT_EQ(said, part.stored ? 0 : 1) << part.url;
        if (part.url == pageUrl)
            continue;
        if (part.stored) {
            EXPECT_EQ(row.status, StatusAvailable) << part.url;
            EXPECT_EQ(row.content, part.content) << part.url;
            EXPECT_EQ(row.contentType, part.type) << part.url;
        }
    }
    EXPECT_EQ(ignored.size(), 3u);
    EXPECT_EQ(m_cache.Row(site + "asked.png").content, "the user's own");
    EXPECT_EQ(m_cache.Row(site + "asked.png").serviceEnd, "");
    EXPECT_EQ(m_cache.Row("http://bank.example/login").rows, 0);
    EXPECT_EQ(m_cache.Row(other).status, StatusRequested) << "nothing from a look-alike";
    m_session.reset();
    const auto inbox = Inbox();
    EXPECT_EQ(inbox.count(pageMail), 0u) << "the stored reply's mail is deleted";
    for (const std::string& name : lookAlikes) {
        ASSERT_EQ(inbox.count(name), 1u) << "a look-alike's mail stays";
        if (HasReadState()) {
            EXPECT_FALSE(inbox.at(name).seen) << "known for a stranger by its envelope";
        }
    }
}

// Named by the inbox, so that a run can pick one kind (--gtest_filter='*/imap').
INSTANTIATE_TEST_SUITE_P(Inboxes, MapiSessionRetrievalTest, ::testing::Values("maildir", "imap", "pop3"),
                         [](const ::testing::TestParamInfo<std::string>& inbox) { return inbox.param; });

// ---- the whole road: browser, proxy, idle pass, Outbox, Inbox, retrieval, browser again

TEST_F(MapiSessionTest, PageRequestTravelsByMailAndComesBack)
{
    m_db.Close();
    QSettings settings = m_settings.Settings();
    settings.remove(QStringLiteral("Routers")); // the built-in agora router
    settings.setValue(QStringLiteral("Server/Cache"), QString::fromStdString(m_cache.Path()));
    settings.setValue(QStringLiteral("Server/Port"), 0);
    settings.setValue(QStringLiteral("Mail/Inbox"),
                      QString::fromStdString("maildir://" + m_dir.File("Inbox")));
    settings.setValue(QStringLiteral("Mail/Sender"),
                      QString::fromStdString("maildir://" + m_dir.File("Outbox")));
    settings.setValue(QStringLiteral("Gateway/UserAddress"), QStringLiteral("me@localhost"));
    settings.sync();

    CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
    ASSERT_TRUE(doc.NewConfiguration());
    ASSERT_TRUE(doc.IsListening()) << (m_messages.m_texts.empty() ? "" : m_messages.m_texts[0]);
    ASSERT_TRUE(doc.MailSession());
    const CRouter* router = doc.MailSession()->Routers().GetActiveRouter();
    ASSERT_NE(router, nullptr);

    const std::string url = "http://www.example.com/news/today.html";
    const std::string request = "GET " + url + " HTTP/1.0\r\nUser-Agent: test\r\n\r\n";
    std::string reply = test::Exchange(doc.ListeningPort(), {request});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found") << reply;
    EXPECT_EQ(m_cache.Row(url).status, StatusPending);
    // The mail worker sends it, without the event loop's idle pass.
    ASSERT_TRUE(doc.MailSession()->WaitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(m_cache.Row(url).status, StatusRequested);
    const auto mails = MaildirTexts(m_dir.File("Outbox"));
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(("\n" + mails[0]).find("\nTo: " + router->Address() + "\n"), std::string::npos) << mails[0];
    EXPECT_NE(("\n" + mails[0]).find("\nSubject: Letterweb Gateway|Router " + router->Name() + "\n"),
              std::string::npos)
        << mails[0];
    EXPECT_EQ(mails[0].substr(mails[0].find("\n\n") + 2), "SOURCE " + url + "\n");

    // The robot answers.
    const std::string page = "<html><head><title>Today</title></head><body>News</body></html>\n";
    m_inbox = "maildir";
    m_inboxMaildir = m_dir.File("Inbox");
    Deliver(AgoraReply(url, page, router->ReturnAddress()));
    doc.RetrieveMail();
    ASSERT_TRUE(doc.MailSession()->WaitUntilIdle(std::chrono::seconds(60)));
    EXPECT_TRUE(Inbox().empty());

    reply = test::Exchange(doc.ListeningPort(), {request});
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << reply;
    const auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(reply.substr(body + 4), AgoraPage(page));
    doc.CloseConfiguration();
}

// ---- failures in the middle of a pass

// Dovecot goes away right after the first page was committed: the pass ends without a crash,
// and no mail is gone whose page is not in the cache. A later pass finishes the work.
TEST_F(MapiSessionTest, ServerStoppedInTheMiddleOfAPass)
{
    for (const std::string inbox : {"imap", "pop3"}) {
        UseInbox(inbox);
        if (IsSkipped() || HasFatalFailure())
            return;
        std::vector<std::string> urls;
        std::map<std::string, std::string> byName;
        for (int i = 1; i <= 4; ++i) {
            const std::string url = "http://page" + std::to_string(i) + ".example/" + inbox;
            urls.push_back(url);
            m_cache.AddRow(url, StatusRequested, OldTime, "Agora");
            byName[Deliver(AgoraReply(url, "<p>" + url + "</p>\n"))] = url;
        }
        {
            CStoredPageHook hook([] { g_servers->Stop(true); });
            OpenSession(inbox);
            RetrieveNow();
            EXPECT_TRUE(hook.Fired()) << inbox;
        }
        EXPECT_FALSE(g_servers->Running());
        int stored = 0;
        const auto inboxAfterStop = Inbox();
        for (const auto& [name, url] : byName) {
            const bool isStored = m_cache.Row(url).status == StatusAvailable;
            stored += isStored ? 1 : 0;
            if (inboxAfterStop.count(name) == 0) {
                EXPECT_TRUE(isStored) << inbox << ": " << url << " deleted but not stored";
            }
        }
        EXPECT_EQ(stored, 1) << inbox << ": nothing is read from a stopped server";

        g_servers->Start();
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        ASSERT_TRUE(ServerReadsTheInbox(inbox)) << g_servers->LogTail();
        OpenSession(inbox); // the servers came back on new ports
        RetrieveNow();
        m_session.reset();
        for (const auto& url : urls) {
            EXPECT_EQ(m_cache.Row(url).status, StatusAvailable) << inbox << ": " << url;
            EXPECT_EQ(m_cache.Row(url).content, AgoraPage("<p>" + url + "</p>\n")) << url;
        }
        EXPECT_TRUE(Inbox().empty()) << inbox << ": " << Inbox().size() << " left\n" << g_servers->LogTail();
    }
}

// The program is killed (SIGKILL) after a page was committed and before its mail was deleted:
// the mail is still there, and the next pass stores the page again and deletes it.
TEST_F(MapiSessionTest, KilledBetweenStoringAndDeleting)
{
    for (const std::string inbox : {"maildir", "imap"}) {
        UseInbox(inbox);
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string url = "http://killed.example/" + inbox;
        const std::string page = "<p>survives</p>\n";
        m_cache.AddRow(url, StatusRequested, OldTime, "Agora");
        const std::string name = Deliver(AgoraReply(url, page));

        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const CMailProfile profile = Profile(inbox);
        const std::string settingsDir = m_settings.File().toStdString().substr(
            0, m_settings.File().toStdString().size() -
                   std::string("/MURO/Letterweb Proxy/Gateway.conf").size());
        std::vector<std::string> variables = {
            "LW_RETRIEVAL_CHILD=" + std::to_string(channel[1]),
            "LW_CHILD_CACHE=" + m_cache.Path(),
            "LW_CHILD_SETTINGS=" + settingsDir,
            "LW_CHILD_INBOX=" + profile.inbox,
            "LW_CHILD_SENDER=" + profile.sender,
            "LW_CHILD_USER=" + profile.userName,
            "LW_CHILD_PASSWORD=" + profile.password,
            "LW_CHILD_CA=" + profile.caFile,
        };
        for (char** variable = environ; *variable != nullptr; ++variable)
            variables.emplace_back(*variable);
        std::vector<char*> envp;
        for (auto& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        char program[] = "MapiSessionTest";
        char* argv[] = {program, nullptr};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        ::close(channel[1]);

        // Wait for the child's word that the page is committed; it then waits to be killed.
        pollfd ready{channel[0], POLLIN, 0};
        char word = 0;
        const bool told = ::poll(&ready, 1, 30000) == 1 && ::read(channel[0], &word, 1) == 1 && word == 'S';
        const CRowState stored = m_cache.Row(url);
        const bool mailThere = Inbox().count(name) == 1;
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(channel[0]);
        ASSERT_TRUE(told) << inbox << ": the child never stored the page";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(stored.status, StatusAvailable) << inbox << ": committed before the kill";
        EXPECT_EQ(stored.content, AgoraPage(page));
        EXPECT_TRUE(mailThere) << inbox << ": deleted before the kill";
        EXPECT_EQ(Inbox().count(name), 1u) << inbox << ": the mail survives the kill";

        OpenSession(inbox);
        RetrieveNow();
        m_session.reset();
        EXPECT_EQ(m_cache.Row(url).content, AgoraPage(page)) << inbox;
        EXPECT_EQ(m_cache.Row(url).status, StatusAvailable) << inbox;
        EXPECT_TRUE(Inbox().empty()) << inbox;
    }
}

// ---- servers that hang or are away: they cost mail, never the proxy

// SIGSTOP or SIGCONT to every process of one daemon (each runs in a session of its own).
void SignalDaemon(const std::string& pidFile, const char* signal)
{
    int status = 0;
    test::RunCommand("s=$(cat '" + pidFile +
                         "'); for p in $(ps -eo pid=,sid= | awk -v s=$s '$2 == s { print $1 }'); "
                         "do kill -" +
                         signal + " $p; done",
                     status);
}

// Runs this thread's events until `done` holds or `seconds` passed.
bool PumpUntil(const std::function<bool()>& done, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(10000);
    }
    return true;
}

std::string DovecotPidFile()
{
    return g_servers->Var("LW_MAIL_DIR") + "/dovecot/base/master.pid";
}

std::string EximPidFile()
{
    return g_servers->Var("LW_MAIL_DIR") + "/exim/exim.pid";
}

// Dovecot stops answering (SIGSTOP) right after the first page of a pass is committed. The
// proxy answers a cached page meanwhile; the pass gives up after three timeouts and says so
// once; a session that is closed during a hung pass ends at once, not after the timeout; and
// once the server runs again the next pass stores everything, nothing lost.
TEST_F(MapiSessionTest, HungImapServerCostsOnlyMail)
{
    UseInbox("imap");
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string cached = "http://cached.example/";
    m_cache.AddRow(cached, StatusAvailable, OldTime, "Agora", std::string("<p>cached</p>"));
    std::vector<std::string> urls;
    // More replies than the bound, so that walking the listing to its end cannot pass for giving up.
    for (int i = 1; i <= 12; ++i) {
        urls.push_back("http://hung" + std::to_string(i) + ".example/");
        m_cache.AddRow(urls.back(), StatusRequested, OldTime, "Agora");
        Deliver(AgoraReply(urls.back(), "<p>" + urls.back() + "</p>\n"));
    }

    m_db.Close();
    QSettings settings = m_settings.Settings();
    WriteRouters(m_settings.Settings());
    const CMailProfile profile = Profile("imap");
    settings.setValue(QStringLiteral("Server/Cache"), QString::fromStdString(m_cache.Path()));
    settings.setValue(QStringLiteral("Server/Port"), 0);
    settings.setValue(QStringLiteral("Mail/Inbox"), QString::fromStdString(profile.inbox));
    settings.setValue(QStringLiteral("Mail/Sender"), QString::fromStdString(profile.sender));
    settings.setValue(QStringLiteral("Mail/CAFile"), QString::fromStdString(profile.caFile));
    settings.setValue(QStringLiteral("Mail/Timeout"), 1);
    settings.setValue(QStringLiteral("Gateway/UserName"), QString::fromStdString(profile.userName));
    settings.setValue(QStringLiteral("Gateway/UserPassword"), QString::fromStdString(profile.password));
    settings.sync();

    std::vector<std::string> lines;
    {
        CStoredPageHook hook([] { SignalDaemon(DovecotPidFile(), "STOP"); });
        CVeduZovDoc doc(m_messages, QStringLiteral("myhost"));
        QObject::connect(&doc, &CVeduZovDoc::MailReport,
                         [&lines](const QString& line) { lines.push_back(line.toStdString()); });
        ASSERT_TRUE(doc.NewConfiguration());
        ASSERT_TRUE(doc.MailSession()->WaitUntilIdle(std::chrono::seconds(30)));
        doc.RetrieveMail();
        doc.RetrieveMail(); // joins the pass: no second one
        // The pass hangs on the stopped server; the proxy answers all the same.
        ASSERT_TRUE(PumpUntil([&hook] { return hook.Fired(); }, 30))
            << doc.MailSession()->State().Text() << " " << (lines.empty() ? "" : lines.back());

        const std::string reply =
            test::Exchange(doc.ListeningPort(), {"GET " + cached + " HTTP/1.0\r\n\r\n"});
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << reply;
        EXPECT_TRUE(doc.MailSession()->IsRetrieving());
        ASSERT_TRUE(doc.MailSession()->WaitUntilIdle(std::chrono::seconds(60)));
        doc.CloseConfiguration();
    }
    const auto started = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("pass started") != std::string::npos;
    });
    EXPECT_EQ(started, 1) << "Retrieve Mail during a pass joins it";
    const auto gaveUp = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("gave up") != std::string::npos;
    });
    EXPECT_EQ(gaveUp, 1);
    // Giving up means stopping after the bound: a find-next answered from the listing is no
    // sign of a live server, so each stored page's mail is one read and each failure one more.
    const std::regex counts(R"(pass ended: (\d+) mails? read, (\d+) pages? stored.*gave up)");
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, counts)) {
            EXPECT_LE(std::stoi(match[1]), std::stoi(match[2]) + PassFailureLimit) << line;
        }
    }

    // Closing during a hung pass, with the default timeout of a minute: ended within moments.
    ASSERT_TRUE(m_db.Open(m_cache.Path()));
    CMailProfile patient = Profile("imap");
    patient.timeoutSeconds = 60;
    m_session = std::make_unique<CMapiSession>(m_db, m_messages, patient);
    m_session->RetrieveMail();
    PumpUntil([] { return false; }, 1);
    const auto closing = std::chrono::steady_clock::now();
    m_session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10)) << "not the timeout";

    SignalDaemon(DovecotPidFile(), "CONT");
    int stored = 0;
    for (const auto& url : urls)
        stored += m_cache.Row(url).status == StatusAvailable ? 1 : 0;
    EXPECT_GE(stored, 1);
    OpenSession("imap");
    RetrieveNow();
    m_session.reset();
    for (const auto& url : urls)
        EXPECT_EQ(m_cache.Row(url).content, AgoraPage("<p>" + url + "</p>\n")) << url;
    EXPECT_TRUE(Inbox().empty()) << Inbox().size() << " left";
}

// The SMTP server hangs when the program starts: the session starts all the same, says so, and
// the pending rows go out once the server answers again, without a new request. A recipient
// the server refuses for good is reported once and not tried again.
TEST_F(MapiSessionTest, SmtpAwayAtStartAndRefusedRecipient)
{
    UseInbox("imap");
    if (IsSkipped() || HasFatalFailure())
        return;
    WriteRouters(m_settings.Settings(), "robot@localhost");
    m_cache.AddRow("http://waiting.example/", StatusPending);
    CMailProfile profile = Profile("maildir");
    profile.sender = "smtp://127.0.0.1:" + g_servers->Var("LW_SUBMISSION_PORT");
    profile.userName = g_servers->Var("LW_MAIL_USER");
    profile.password = g_servers->Var("LW_MAIL_PASSWORD");
    profile.caFile = g_servers->Var("LW_MAIL_CERT");
    profile.timeoutSeconds = 1;

    SignalDaemon(EximPidFile(), "STOP");
    m_session = std::make_unique<CMapiSession>(m_db, m_messages, profile);
    m_session->SetRetryBase(std::chrono::milliseconds(300));
    std::vector<std::string> lines;
    m_session->SetReportListener([&lines](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(m_messages.m_texts.empty()) << "no log-on message for a server that is away";
    EXPECT_NE(m_session->State().lastError.find("not reached"), std::string::npos)
        << m_session->State().Text();
    EXPECT_EQ(m_cache.Row("http://waiting.example/").status, StatusPending);

    SignalDaemon(EximPidFile(), "CONT");
    PumpUntil([this] { return m_cache.Row("http://waiting.example/").status == StatusRequested; }, 60);
    EXPECT_EQ(m_cache.Row("http://waiting.example/").status, StatusRequested);
    ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_TRUE(m_session->State().lastError.empty()) << m_session->State().Text();

    // The server relays for nobody: 550 for a recipient elsewhere, said once.
    ASSERT_TRUE(
        m_session->Routers().AddRouter("agora", "Elsewhere", "robot@example.org", "robot@example.org"));
    ASSERT_TRUE(m_session->Routers().SetActiveRouter("Elsewhere"));
    m_cache.AddRow("http://refused.example/", StatusPending);
    lines.clear();
    SendNow();
    SendNow();
    const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("refused") != std::string::npos;
    });
    std::string all;
    for (const auto& line : lines)
        all += line + "\n";
    EXPECT_EQ(refused, 1) << all;
    EXPECT_NE(m_session->State().lastError.find("550"), std::string::npos) << m_session->State().Text();
    EXPECT_EQ(m_cache.Row("http://refused.example/").status, StatusPending);
    EXPECT_FALSE(m_session->RetryScheduled()) << "a refusal is not tried again";
}

// ---- the crash test's helper

int RunRetrievalChild(int channel)
{
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value == nullptr ? "" : value);
    };
    const QString settingsDir = QString::fromStdString(variable("LW_CHILD_SETTINGS"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir);
    CCacheDatabase database;
    if (!database.Open(variable("LW_CHILD_CACHE")))
        return 2;
    CMailProfile profile;
    profile.inbox = variable("LW_CHILD_INBOX");
    profile.sender = variable("LW_CHILD_SENDER");
    profile.userName = variable("LW_CHILD_USER");
    profile.password = variable("LW_CHILD_PASSWORD");
    profile.caFile = variable("LW_CHILD_CA");
    profile.timeoutSeconds = 10;
    CRecordedMessages messages;
    try {
        CStoredPageHook hook([channel] {
            // Committed, not yet deleted: tell the test, then wait for the kill.
            if (::write(channel, "S", 1) == 1) {
                for (;;)
                    ::pause();
            }
        });
        CMapiSession session(database, messages, profile);
        session.RetrieveMail();
        session.WaitUntilIdle(std::chrono::seconds(60));
    } catch (const CLogOnError&) {
        return 3;
    }
    return 4; // the hook never ran
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (const char* channel = std::getenv("LW_RETRIEVAL_CHILD"))
        return lw::RunRetrievalChild(std::atoi(channel));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
