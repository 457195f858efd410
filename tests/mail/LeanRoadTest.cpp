// The gateway's side of the lean road through the real mail session: a real cache file, the
// request mails in an Outbox Maildir, and the robot's replies, composed here with lean/ as our
// robot composes them, dropped into the inbox: a Maildir of this test, or Dovecot's (MailServers.h)
// for IMAP and POP3.
#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "cache/LeanLedger.h"
#include "cache/MailTally.h"
#include "lean/LeanBundle.h"
#include "lean/LeanPatch.h"
#include "lean/LeanReply.h"
#include "lean/LeanRequest.h"
#include "mail/LeanSending.h"
#include "mail/MailAddress.h"
#include "mail/MailSystem.h"
#include "mail/MapiSession.h"
#include "mail/RouterKeys.h"
#include "resources/Messages.h"
#include "tests/mail/MailServers.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

// vmime 0.9.2 leaks a few bytes of parser state per IMAP connection; LeakSanitizer is told to
// look past them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvmime.so\n";
}

namespace lw {
namespace {

test::CMailServers* const g_servers =
    static_cast<test::CMailServers*>(::testing::AddGlobalTestEnvironment(new test::CMailServers(false)));

const std::string RouterName = "Lean";
const std::string RobotAddress = "lean@robots.example";
const std::string RobotReplies = "lean-reply@robots.example";
const std::string Gateway = "gateway@ship.example";

struct CRow
{
    int status = 0;
    std::string content;
    std::string contentType;
    std::string contentProvider;
    std::string mailBytes; // empty for NULL
};

// Bytes no compressor shrinks, so that a bundle of them needs parts.
std::string NoiseBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xff);
    return bytes;
}

std::size_t FilesIn(const std::string& maildir)
{
    std::size_t count = 0;
    for (const char* sub : {"/new", "/cur"}) {
        if (std::filesystem::is_directory(maildir + sub))
            count += static_cast<std::size_t>(std::distance(
                std::filesystem::directory_iterator(maildir + sub), std::filesystem::directory_iterator()));
    }
    return count;
}

void EmptyMaildir(const std::string& maildir)
{
    for (const char* sub : {"/new", "/cur"}) {
        if (!std::filesystem::is_directory(maildir + sub))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub))
            std::filesystem::remove(entry.path());
    }
}

class LeanRoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(CreateMaildir(m_dir.File("Inbox")));
        ASSERT_TRUE(CreateMaildir(m_dir.File("Outbox")));
        m_inboxMaildir = m_dir.File("Inbox");
        m_refusedMaildir = m_dir.File("Refused"); // beside the inbox
        std::string error;
        ASSERT_TRUE(CCacheDatabase::Create(m_dir.File("Cache.db"), &error)) << error;
        ASSERT_TRUE(m_db.Open(m_dir.File("Cache.db"), &error)) << error;
        // The letterweb router as the CLI adds it: through the list, which makes its key.
        QSettings settings = m_settings.Settings();
        CRouterList list(settings, m_messages);
        ASSERT_NE(list.AddRouter("letterweb", RouterName, RobotAddress, RobotReplies), nullptr);
        ASSERT_TRUE(list.SetActiveRouter(RouterName));
        list.Save();
        const std::optional<lean::CKey> key = CRouterKeys::Default().Find(RouterName);
        ASSERT_TRUE(key.has_value());
        m_key = *key;
    }

    void TearDown() override
    {
        m_session.reset();
        m_db.Close();
    }

    // inbox: "maildir" (a folder of this test) or "imap"/"pop3" (Dovecot, serving its Maildir).
    CMailProfile Profile(const std::string& inbox) const
    {
        CMailProfile profile;
        profile.sender = "maildir://" + m_dir.File("Outbox");
        profile.address = Gateway;
        profile.timeoutSeconds = 10;
        profile.maxMailKB = m_maxMailKB;
        profile.pageBudgetKB = m_pageBudgetKB;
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

    // Sets up the inbox kind: the servers for IMAP and POP3, whose Maildir (and the Maildir of
    // their Refused mailbox) is then emptied.
    void UseInbox(const std::string& inbox)
    {
        m_inbox = inbox;
        if (inbox == "maildir") {
            m_inboxMaildir = m_dir.File("Inbox");
            m_refusedMaildir = m_dir.File("Refused"); // beside the inbox
            return;
        }
        if (!g_servers->SkipReason().empty())
            GTEST_SKIP() << g_servers->SkipReason();
        g_servers->Ensure();
        ASSERT_TRUE(g_servers->Running()) << g_servers->Failure();
        m_inboxMaildir = g_servers->Var("LW_MAIL_MAILDIR");
        // Dovecot keeps its other mailboxes as Maildir++ folders inside the inbox's.
        m_refusedMaildir = m_inboxMaildir + "/.Refused";
        EmptyMaildir(m_inboxMaildir);
        EmptyMaildir(m_refusedMaildir);
        struct stat info
        {};
        ASSERT_EQ(::stat(m_inboxMaildir.c_str(), &info), 0);
        m_owner = info.st_uid;
        m_group = info.st_gid;
    }

    void OpenSession()
    {
        m_session.reset();
        m_session = std::make_unique<CMapiSession>(m_db, m_messages, Profile(m_inbox));
        m_session->SetReportListener([this](const std::string& line) { m_report.push_back(line); });
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }

    void SendNow()
    {
        m_session->SetSendPending();
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }

    void RetrieveNow()
    {
        m_report.clear();
        m_session->RetrieveMail();
        ASSERT_TRUE(m_session->WaitUntilIdle(std::chrono::seconds(60)));
    }

    // Drops a mail into the inbox's Maildir as a delivery agent would.
    void Deliver(const std::string& mailText)
    {
        static int delivered = 0;
        ++delivered;
        const std::string name = std::to_string(1700000000 + delivered) + ".M" + std::to_string(delivered) +
                                 "P" + std::to_string(::getpid()) + ".lean";
        const std::string temporary = m_inboxMaildir + "/tmp/" + name;
        std::ofstream(temporary, std::ios::binary) << mailText;
        if (m_inbox != "maildir") {
            EXPECT_EQ(::chown(temporary.c_str(), m_owner, m_group), 0);
        }
        std::filesystem::rename(temporary, m_inboxMaildir + "/new/" + name);
    }

    int AddRow(const std::string& url)
    {
        const CPreparedStatement insert = test::PrepareSql(
            m_db.Handle(),
            "INSERT INTO CacheEntry (Request, URL, Responses, Status) VALUES ('GET', ?1, 0, 2)");
        sqlite3_bind_text(insert.get(), 1, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
        return static_cast<int>(sqlite3_last_insert_rowid(m_db.Handle()));
    }

    CRow Row(int id)
    {
        const CPreparedStatement select = test::PrepareSql(
            m_db.Handle(), "SELECT Status, Content, ContentType, ContentProvider, MailBytes FROM "
                           "Cache WHERE ID = ?1");
        sqlite3_bind_int(select.get(), 1, id);
        CRow row;
        if (sqlite3_step(select.get()) != SQLITE_ROW)
            return row;
        const auto text = [&select](int column) {
            const auto* value = sqlite3_column_blob(select.get(), column);
            return value == nullptr
                       ? std::string()
                       : std::string(static_cast<const char*>(value),
                                     static_cast<std::size_t>(sqlite3_column_bytes(select.get(), column)));
        };
        row.status = sqlite3_column_int(select.get(), 0);
        row.content = text(1);
        row.contentType = text(2);
        row.contentProvider = text(3);
        row.mailBytes = text(4);
        return row;
    }

    std::string Value(const std::string& sql) { return test::QueryValue(m_db.Handle(), sql); }

    // A row that holds `page` (stored as a reply stores it) and waits again, asked in `mode`: a
    // refresh.
    int RefreshedRow(const std::string& url, const std::string& page, const std::string& mode)
    {
        CCacheTable table(m_db);
        table.StoreContent(url, page, false, "text/html");
        int id = 0;
        table.FindByUrl(url, &id);
        EXPECT_TRUE(table.RequestInMode(id, mode));
        return id;
    }

    // The per-page field `name` of row `id` in `request`; "-" when the page has none.
    static std::string FieldOf(const lean::CRequest& request, int id, std::string_view name)
    {
        for (const lean::CPageRequest& page : request.pages) {
            if (page.id != id)
                continue;
            const auto field = page.fields.find(std::string(name));
            return field == page.fields.end() ? "-" : field->second;
        }
        return "(no page)";
    }

    // Mails the waiting rows and takes the one request they go out in.
    lean::CRequest SendOneRequest()
    {
        SendNow();
        std::vector<lean::CRequest> requests = TakeRequests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? lean::CRequest{} : std::move(requests[0]);
    }

    // The robot's reply to `request`, delivered and retrieved.
    void Answer(const lean::CRequest& request, const lean::CBundle& bundle)
    {
        for (const std::string& mail : ReplyMails(request, bundle, m_key))
            Deliver(mail);
        RetrieveNow();
    }

    bool Reported(std::string_view text) const
    {
        return std::any_of(m_report.begin(), m_report.end(),
                           [text](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // The request mails the gateway sent since the last call, read and checked as the robot reads
    // them; the Outbox is emptied.
    std::vector<lean::CRequest> TakeRequests()
    {
        std::vector<lean::CRequest> requests;
        m_largestRequest = 0;
        for (const char* sub : {"/new", "/cur"}) {
            for (const auto& entry : std::filesystem::directory_iterator(m_dir.File("Outbox") + sub))
                m_largestRequest = std::max<std::size_t>(m_largestRequest, entry.file_size());
        }
        CMailSystem outbox;
        CMailProfile profile;
        profile.inbox = "maildir://" + m_dir.File("Outbox");
        profile.sender = profile.inbox;
        EXPECT_EQ(outbox.LogOn(profile), EMailResult::Ok);
        std::string id, previous;
        while (outbox.FindNext(previous, id) == EMailResult::Ok) {
            previous = id;
            CMailMessage message;
            EXPECT_EQ(outbox.ReadMail(id, false, message), EMailResult::Ok);
            EXPECT_TRUE(IsSameMailbox(message.senderAddress, Gateway));
            std::string why;
            std::optional<lean::CRequest> request = lean::ReadRequest(
                message.noteText,
                [this](std::string_view gateway) -> std::optional<lean::CKey> {
                    return gateway == Gateway ? std::optional<lean::CKey>(m_key) : std::nullopt;
                },
                why);
            EXPECT_TRUE(request.has_value()) << why << "\n" << message.noteText;
            if (request)
                requests.push_back(std::move(*request));
            outbox.FreeMessage(message);
        }
        outbox.LogOff();
        EmptyMaildir(m_dir.File("Outbox"));
        return requests;
    }

    // The reply mails of the robot for `request`: `bundle` packed and cut to the request's
    // Mail/MaxMailKB, each part signed with `key`.
    static std::vector<std::string> ReplyMails(const lean::CRequest& request, const lean::CBundle& bundle,
                                               const lean::CKey& key)
    {
        return ReplyMails(request, lean::PackBundle(bundle), key);
    }
    // The same for bytes packed already (or not a bundle at all).
    static std::vector<std::string> ReplyMails(const lean::CRequest& request, const std::string& packed,
                                               const lean::CKey& key)
    {
        lean::CReplyPart header;
        header.robot = RobotReplies;
        header.gateway = request.gateway;
        header.requestNonce = request.nonce;
        header.time = static_cast<std::int64_t>(std::time(nullptr));
        header.bundle = lean::NewNonce();
        for (const lean::CPageRequest& page : request.pages)
            header.answers.push_back(page.id);
        std::vector<std::string> mails;
        for (lean::CReplyPart& part :
             lean::CutIntoParts(packed, lean::PartCapacity(request.maxMailKB), header)) {
            part.replyNonce = lean::NewNonce();
            mails.push_back("From: Letterweb Robot <" + RobotReplies + ">\nTo: " + Gateway +
                            "\nSubject: " + lean::ReplySubject(part) +
                            "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n" +
                            lean::ComposeReplyPart(part, key));
        }
        return mails;
    }

    std::int64_t TallyIn() { return TodaysMailBytes(m_db).bytesIn; }
    std::int64_t TallyOut() { return TodaysMailBytes(m_db).bytesOut; }

    test::CSettingsSandbox m_settings;
    test::CTempDir m_dir;
    CCacheDatabase m_db;
    CRecordedMessages m_messages;
    std::unique_ptr<CMapiSession> m_session;
    std::vector<std::string> m_report;
    std::size_t m_largestRequest = 0; // of the mails TakeRequests read last
    lean::CKey m_key{};
    int m_maxMailKB = 1024;
    int m_pageBudgetKB = 100;
    std::string m_inbox = "maildir";
    std::string m_inboxMaildir;
    std::string m_refusedMaildir;
    uid_t m_owner = 0;
    gid_t m_group = 0;
};

class LeanRoadInboxTest : public LeanRoadTest, public ::testing::WithParamInterface<std::string>
{};

// Four waiting pages go out in one signed request and come back in one reply, every byte as
// the robot sent it: a page with the style sheet it uses (one it does not use is left out), a
// binary body, a page whose URL the request carried percent-encoded, and a page the robot could
// not fetch, which stores the robot's reason. Each row records its share of the reply mail.
TEST_P(LeanRoadInboxTest, PagesGoInOneRequestAndComeBackInOneReply)
{
    UseInbox(GetParam());
    if (IsSkipped())
        return;
    const std::string page =
        "<html><head><link rel=stylesheet href=\"style.css\"></head><body>\r\nA</body></html>";
    const std::string binary("\0\r\n\xff\xfe binary \r\n\0", 16);
    const int a = AddRow("http://a.example/page");
    const int b = AddRow("http://b.example/bin");
    const int c = AddRow("http://c.example/missing");
    const int d = AddRow("http://d.example/caf\xe9.html");
    OpenSession();
    ASSERT_NO_FATAL_FAILURE(SendNow());

    const std::vector<lean::CRequest> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u) << "one request mail for every waiting row";
    const lean::CRequest& request = requests[0];
    EXPECT_EQ(request.gateway, Gateway);
    EXPECT_EQ(request.maxMailKB, 1024);
    ASSERT_EQ(request.pages.size(), 4u);
    EXPECT_EQ(request.pages[0].id, a);
    EXPECT_EQ(request.pages[3].url, "http://d.example/caf%E9.html");
    for (const int id : {a, b, c, d}) {
        EXPECT_EQ(Row(id).status, StatusRequested);
        EXPECT_EQ(Row(id).contentProvider, RouterName);
    }
    EXPECT_GT(TallyOut(), 0);

    lean::CBundle bundle;
    bundle.items = {
        {a, lean::EItemKind::Page, "http://a.example/page", 200, "text/html; charset=utf-8", page},
        {a, lean::EItemKind::Resource, "http://a.example/style.css", 200, "text/css", "body { color: red }"},
        {a, lean::EItemKind::Resource, "http://a.example/unused.js", 200, "text/javascript", "alert(1)"},
        {b, lean::EItemKind::Page, "http://b.example/bin", 200, "application/octet-stream", binary},
        {c, lean::EItemKind::Page, "http://c.example/missing", 0, "", "connection refused"},
        {d, lean::EItemKind::Page, "http://d.example/caf%E9.html", 404, "text/html", "<p>not here</p>"},
    };
    const std::vector<std::string> mails = ReplyMails(request, bundle, m_key);
    ASSERT_EQ(mails.size(), 1u);
    Deliver(mails[0]);
    ASSERT_NO_FATAL_FAILURE(RetrieveNow());

    EXPECT_EQ(Row(a).status, StatusAvailable);
    EXPECT_EQ(Row(a).content, page);
    EXPECT_EQ(Row(a).contentType, "text/html; charset=utf-8");
    EXPECT_EQ(Row(b).content, binary) << "every byte as the robot sent it";
    EXPECT_EQ(Row(c).status, StatusAvailable);
    EXPECT_NE(Row(c).content.find("connection refused"), std::string::npos);
    EXPECT_EQ(Row(d).content, "<p>not here</p>");
    EXPECT_EQ(Value("SELECT CAST(Content AS TEXT) FROM Cache WHERE URL = 'http://a.example/style.css'"),
              "body { color: red }");
    EXPECT_EQ(Value("SELECT count(*) FROM Cache WHERE URL = 'http://a.example/unused.js'"), "0");
    EXPECT_NE(
        std::find_if(m_report.begin(), m_report.end(),
                     [](const std::string& line) { return line.find("unused.js") != std::string::npos; }),
        m_report.end());
    EXPECT_EQ(FilesIn(m_inboxMaildir), 0u) << "the stored reply's mail is deleted";

    // The shares add up to the mail (each rounded down), the binary body's share the largest.
    std::int64_t shares = 0;
    for (const int id : {a, b, c, d})
        shares += std::stoll(Row(id).mailBytes);
    shares += std::stoll(Value("SELECT MailBytes FROM Cache WHERE URL = 'http://a.example/style.css'"));
    const auto mailSize = static_cast<std::int64_t>(mails[0].size());
    EXPECT_LE(shares, mailSize + 200);
    EXPECT_GE(shares, mailSize / 2);
    EXPECT_GT(TallyIn(), 0);
}

// A reply that cannot be believed stores nothing and is never deleted: moved to Refused beside
// the inbox (IMAP, Maildir) or left on the server (POP3), with one line saying why; its rows
// stay waiting.
TEST_P(LeanRoadInboxTest, RepliesNotBelievedAreMovedAsideAndStoreNothing)
{
    UseInbox(GetParam());
    if (IsSkipped())
        return;
    OpenSession();
    struct CCase
    {
        const char* name;
        const char* why; // in the log line
        std::function<std::vector<std::string>(lean::CRequest request, const lean::CBundle& bundle)> mails;
    };
    const lean::CKey otherKey = lean::NewKey();
    const CCase cases[] = {
        {"signed with another key", "signed reply",
         [&](const lean::CRequest& request, const lean::CBundle& bundle) {
             return ReplyMails(request, bundle, otherKey);
         }},
        {"answering a request never sent", "no request",
         [&](lean::CRequest request, const lean::CBundle& bundle) {
             request.nonce = lean::NewNonce();
             return ReplyMails(request, bundle, m_key);
         }},
        {"for another gateway", "for gateway",
         [&](lean::CRequest request, const lean::CBundle& bundle) {
             request.gateway = "other@ship.example";
             return ReplyMails(request, bundle, m_key);
         }},
        {"signed, but no bundle inside", "cannot be read",
         [&](const lean::CRequest& request, const lean::CBundle& /*bundle*/) {
             return ReplyMails(request, std::string("not a bundle at all"), m_key);
         }},
        {"a replay", "seen before",
         [&](const lean::CRequest& request, const lean::CBundle& bundle) {
             // The first copy is believed; then the row waits again, as after a reload.
             const std::vector<std::string> mails = ReplyMails(request, bundle, m_key);
             Deliver(mails[0]);
             RetrieveNow();
             EXPECT_EQ(
                 Value("SELECT Status FROM CacheEntry WHERE ID = " + std::to_string(request.pages[0].id)),
                 "1");
             test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET Status = 3 WHERE ID = " +
                                              std::to_string(request.pages[0].id));
             test::ExecSql(m_db.Handle(),
                           "DELETE FROM CacheContent WHERE ID = " + std::to_string(request.pages[0].id));
             return mails;
         }},
    };
    int n = 0;
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.name);
        EmptyMaildir(m_inboxMaildir);
        EmptyMaildir(m_refusedMaildir);
        const int row = AddRow("http://refused.example/" + std::to_string(++n));
        ASSERT_NO_FATAL_FAILURE(SendNow());
        const std::vector<lean::CRequest> requests = TakeRequests();
        ASSERT_EQ(requests.size(), 1u);
        lean::CBundle bundle;
        bundle.items = {
            {row, lean::EItemKind::Page, requests[0].pages[0].url, 200, "text/plain", "must not be stored"}};
        const std::vector<std::string> mails = test.mails(requests[0], bundle);
        Deliver(mails[0]);
        ASSERT_NO_FATAL_FAILURE(RetrieveNow());

        EXPECT_EQ(Row(row).status, StatusRequested) << "the row still waits";
        EXPECT_EQ(Row(row).content, "");
        const auto refusal = std::find_if(m_report.begin(), m_report.end(), [](const std::string& line) {
            return line.find("letterweb reply refused") != std::string::npos;
        });
        ASSERT_NE(refusal, m_report.end());
        EXPECT_NE(refusal->find(test.why), std::string::npos) << *refusal;
        if (m_inbox == "pop3") {
            EXPECT_EQ(FilesIn(m_inboxMaildir), 1u) << "left on the server";
            EXPECT_NE(refusal->find("left in the inbox"), std::string::npos) << *refusal;
            // Each download costs the user: a later pass leaves it unread and says nothing more.
            m_report.clear();
            ASSERT_NO_FATAL_FAILURE(RetrieveNow());
            for (const std::string& line : m_report)
                EXPECT_EQ(line.find("letterweb reply refused"), std::string::npos) << line;
            EXPECT_EQ(FilesIn(m_inboxMaildir), 1u) << "still left on the server";
        } else {
            EXPECT_EQ(FilesIn(m_inboxMaildir), 0u);
            EXPECT_EQ(FilesIn(m_refusedMaildir), 1u) << "moved to Refused";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inboxes, LeanRoadInboxTest, ::testing::Values("imap", "pop3", "maildir"),
                         [](const ::testing::TestParamInfo<std::string>& inbox) { return inbox.param; });

// A bundle larger than Mail/MaxMailKB comes in parts: each is kept in the cache database and its
// mail deleted, the pages wait until the last part is there, and then come whole. A part that
// never comes is asked for again once the others are an hour old, and not again right after.
TEST_F(LeanRoadTest, BundleInPartsIsJoinedAndALostPartIsAskedFor)
{
    m_maxMailKB = 32;
    const int first = AddRow("http://parts.example/1");
    const int second = AddRow("http://parts.example/2");
    OpenSession();
    ASSERT_NO_FATAL_FAILURE(SendNow());
    std::vector<lean::CRequest> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].maxMailKB, 32);
    lean::CBundle bundle;
    bundle.items = {
        {first, lean::EItemKind::Page, "http://parts.example/1", 200, "application/octet-stream",
         NoiseBytes(40000, 1)},
        {second, lean::EItemKind::Page, "http://parts.example/2", 200, "image/png", NoiseBytes(30000, 2)}};
    const std::vector<std::string> mails = ReplyMails(requests[0], bundle, m_key);
    ASSERT_GE(mails.size(), 3u);
    for (const std::string& mail : mails)
        EXPECT_LE(mail.size(), 32u * 1024) << "each part fits in one mail";

    // Every part but the second, last first.
    for (std::size_t i = mails.size(); i-- > 0;) {
        if (i != 1)
            Deliver(mails[i]);
    }
    ASSERT_NO_FATAL_FAILURE(RetrieveNow());
    EXPECT_EQ(Row(first).status, StatusRequested);
    EXPECT_EQ(Row(second).status, StatusRequested);
    EXPECT_EQ(FilesIn(m_dir.File("Inbox")), 0u) << "the parts live on in the ledger";
    EXPECT_EQ(Value("SELECT count(*) FROM LeanPart"), std::to_string(mails.size() - 1));

    ASSERT_NO_FATAL_FAILURE(SendNow());
    EXPECT_TRUE(TakeRequests().empty()) << "a part only late is not asked for";
    test::ExecSql(m_db.Handle(), "UPDATE LeanPart SET Received = Received - 7200");
    ASSERT_NO_FATAL_FAILURE(SendNow());
    requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].pages.empty());
    ASSERT_EQ(requests[0].resend.size(), 1u);
    EXPECT_EQ(requests[0].resend[0].parts, std::vector<int>{2});
    ASSERT_NO_FATAL_FAILURE(SendNow());
    EXPECT_TRUE(TakeRequests().empty()) << "not asked for again right after";

    Deliver(mails[1]);
    ASSERT_NO_FATAL_FAILURE(RetrieveNow());
    EXPECT_EQ(Row(first).content, bundle.items[0].bytes);
    EXPECT_EQ(Row(second).content, bundle.items[1].bytes);
    EXPECT_EQ(Row(second).contentType, "image/png");
    EXPECT_EQ(Value("SELECT count(*) FROM LeanPart"), "0");
    std::int64_t allMails = 0;
    for (const std::string& mail : mails)
        allMails += static_cast<std::int64_t>(mail.size());
    const std::int64_t shares = std::stoll(Row(first).mailBytes) + std::stoll(Row(second).mailBytes);
    EXPECT_GE(shares, allMails - 2) << "the shares are of every part's mail";
    EXPECT_LE(shares, allMails + 200 * static_cast<std::int64_t>(mails.size()));
}

// Requests hold at most MaxPagesPerRequest pages and fit in Mail/MaxMailKB; what waits beyond
// goes in further mails, each page in exactly one.
TEST_F(LeanRoadTest, RequestsAreBoundedByCountAndSize)
{
    struct CCase
    {
        const char* name;
        int maxMailKB;
        std::size_t rows;
        std::size_t urlLength;
        std::size_t mails;
    };
    const CCase cases[] = {
        {"by count", 1024, 2 * MaxPagesPerRequest + 3, 40, 3},
        {"by size", 32, 60, 2000, 4},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.name);
        m_maxMailKB = test.maxMailKB;
        test::ExecSql(m_db.Handle(), "DELETE FROM CacheEntry");
        std::set<std::int64_t> waiting;
        for (std::size_t i = 0; i < test.rows; ++i) {
            std::string url = "http://bound.example/" + std::to_string(i) + "/";
            url.resize(test.urlLength, 'x');
            waiting.insert(AddRow(url));
        }
        OpenSession();
        ASSERT_NO_FATAL_FAILURE(SendNow());
        const std::vector<lean::CRequest> requests = TakeRequests();
        EXPECT_EQ(requests.size(), test.mails);
        for (const lean::CRequest& request : requests) {
            EXPECT_LE(request.pages.size(), MaxPagesPerRequest);
            EXPECT_LE(m_largestRequest, static_cast<std::size_t>(test.maxMailKB) * 1024);
            for (const lean::CPageRequest& page : request.pages)
                EXPECT_EQ(waiting.erase(page.id), 1u) << "each page in exactly one request";
        }
        EXPECT_TRUE(waiting.empty());
    }
}

// Each page line carries the mode its row was asked in; a row without one (an older file's) or
// with one the text cannot carry (written by another program) leaves the mode to the robot.
TEST_F(LeanRoadTest, EachPageCarriesTheModeOfItsRow)
{
    struct CCase
    {
        const char* url;
        const char* mode; // nullptr: NULL in the row
        const char* sent; // "" for no mode field
    };
    const CCase cases[] = {
        {"http://text.example/", "text", "text"}, {"http://lean.example/", "lean", "lean"},
        {"http://full.example/", "full", "full"}, {"http://old.example/", nullptr, ""},
        {"http://odd.example/", "two words", ""},
    };
    std::map<std::int64_t, std::string> expected;
    for (const CCase& c : cases) {
        const int id = AddRow(c.url);
        if (c.mode != nullptr) {
            const CPreparedStatement update =
                test::PrepareSql(m_db.Handle(), "UPDATE CacheEntry SET Mode = ?2 WHERE ID = ?1");
            sqlite3_bind_int(update.get(), 1, id);
            sqlite3_bind_text(update.get(), 2, c.mode, -1, SQLITE_STATIC);
            EXPECT_EQ(sqlite3_step(update.get()), SQLITE_DONE);
        }
        expected[id] = c.sent;
    }
    OpenSession();
    ASSERT_NO_FATAL_FAILURE(SendNow());
    const std::vector<lean::CRequest> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::int64_t, std::string> sent;
    for (const lean::CPageRequest& page : requests[0].pages) {
        const auto mode = page.fields.find("mode");
        sent[page.id] = mode == page.fields.end() ? "" : mode->second;
    }
    EXPECT_EQ(sent, expected);
}

// The requests sent are in the cache database: a gateway started again believes the reply to a
// request the earlier run sent.
TEST_F(LeanRoadTest, ReplyToARequestOfAnEarlierRunIsBelieved)
{
    const int row = AddRow("http://restart.example/");
    OpenSession();
    ASSERT_NO_FATAL_FAILURE(SendNow());
    const std::vector<lean::CRequest> requests = TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    m_session.reset();
    m_db.Close();

    ASSERT_TRUE(m_db.Open(m_dir.File("Cache.db")));
    lean::CBundle bundle;
    bundle.items = {
        {row, lean::EItemKind::Page, "http://restart.example/", 200, "text/plain", "after the restart"}};
    Deliver(ReplyMails(requests[0], bundle, m_key)[0]);
    OpenSession();
    ASSERT_NO_FATAL_FAILURE(RetrieveNow());
    EXPECT_EQ(Row(row).status, StatusAvailable);
    EXPECT_EQ(Row(row).content, "after the restart");
}

// Each page line carries the budget of Gateway/PageBudgetKB when it is asked as text or lean,
// and a refresh of a row that holds a page with a known hash carries that hash as its base. A
// placeholder asked for itself is a page like any other: neither its mark nor a budget goes.
TEST_F(LeanRoadTest, PagesCarryTheirBudgetAndTheBaseOfARefresh)
{
    m_pageBudgetKB = 250;
    const std::string page = "<html><body>the page held</body></html>";
    struct CCase
    {
        const char* what;
        int id;
        const char* mode;   // "-" for none
        const char* budget; // "-" for none
        std::string base;   // "-" for none
    };
    const int text = AddRow("http://budget.example/text");
    test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET Mode = 'text' WHERE ID = " + std::to_string(text));
    const int full = AddRow("http://budget.example/full");
    test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET Mode = 'full' WHERE ID = " + std::to_string(full));
    const int plain = AddRow("http://budget.example/no-mode");
    const int refreshed = RefreshedRow("http://budget.example/refreshed", page, "lean");
    const int fullPage = RefreshedRow("http://budget.example/full-page", page, "full");
    const int forgotten = RefreshedRow("http://budget.example/forgotten", page, "lean");
    CCacheTable(m_db).ForgetBodyHash(forgotten);
    CCacheTable(m_db).StorePlaceholder("http://budget.example/left.png", "svg", "image/svg+xml");
    const int placeholder =
        std::stoi(Value("SELECT ID FROM CacheEntry WHERE URL = 'http://budget.example/left.png'"));
    CCacheTable(m_db).RequestAgain(placeholder);

    const CCase cases[] = {
        {"text", text, "text", "250", "-"},
        {"full: everything within the robot's limits", full, "full", "-", "-"},
        {"a row without a mode", plain, "-", "-", "-"},
        {"a refresh", refreshed, "lean", "250", lean::ShortHash(page)},
        {"the full page of a row held", fullPage, "full", "-", lean::ShortHash(page)},
        {"a row marked to go whole", forgotten, "lean", "250", "-"},
        {"a placeholder asked for itself", placeholder, "-", "-", "-"},
    };
    OpenSession();
    const lean::CRequest request = SendOneRequest();
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FieldOf(request, c.id, "mode"), c.mode);
        EXPECT_EQ(FieldOf(request, c.id, lean::BudgetField), c.budget);
        EXPECT_EQ(FieldOf(request, c.id, lean::BaseField), c.base);
    }
}

// The request names what the gateway holds of its pages' sites: resource rows with real bytes
// and a known hash, most recently used first, never a placeholder, a page or another site's; at
// most 300 lines and 24 KB of them, whichever comes first.
TEST_F(LeanRoadTest, HeldResourcesGoAsHaveLinesWithinTheirBounds)
{
    struct CCase
    {
        const char* what;
        std::size_t resources;
        std::size_t urlLength;
        std::size_t listed;
    };
    const CCase cases[] = {
        {"a few", 5, 40, 5},
        {"bounded by count", 340, 40, lean::MostHeldLines},
        // 25 + 1 + 16 + 6 + 1 bytes a line (URL, blank, hash, "have: ", LF)
        {"bounded by bytes", 340, 200, lean::MostHeldBytes / (200 + 24)},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.what);
        test::ExecSql(m_db.Handle(), "DELETE FROM CacheEntry");
        CCacheTable table(m_db);
        std::map<std::string, std::string> hashes;
        {
            CTransaction transaction(m_db);
            for (std::size_t i = 0; i < test.resources; ++i) {
                char number[24];
                std::snprintf(number, sizeof number, "%04zu", i);
                std::string url = "http://held.example/" + std::string(number) + "/";
                url.resize(test.urlLength, 'x');
                const std::string bytes = "image " + url;
                table.StoreContent(url, bytes, false, i % 3 == 0 ? "image/webp" : "text/css");
                // The later the number, the more recently used.
                test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET LastResponse = '2026-01-01 " +
                                                 std::string(number).substr(0, 2) + ":" +
                                                 std::string(number).substr(2, 2) + ":00' WHERE URL = '" +
                                                 url + "'");
                hashes[url] = lean::ShortHash(bytes);
            }
            table.StoreContent("http://held.example/page.html", "<p>", false, "text/html");
            table.StoreContent("http://other.example/held.png", "png", false, "image/png");
            table.StorePlaceholder("http://held.example/left-out.png", "svg", "image/svg+xml");
            transaction.Commit();
        }
        AddRow("http://held.example/new-page");
        OpenSession();
        const lean::CRequest request = SendOneRequest();
        EXPECT_EQ(request.have.size(), test.listed);
        std::size_t bytes = 0;
        std::string previous = "~";
        for (const lean::CHeld& held : request.have) {
            ASSERT_EQ(hashes.count(held.url), 1u) << held.url << " is no held resource of the site";
            EXPECT_EQ(held.hash, hashes[held.url]);
            EXPECT_LT(held.url, previous) << "most recently used first";
            previous = held.url;
            bytes += 6 + held.hash.size() + 1 + held.url.size() + 1;
        }
        EXPECT_LE(bytes, lean::MostHeldBytes);
        if (!request.have.empty()) {
            EXPECT_EQ(request.have.front().url, std::prev(hashes.end())->first)
                << "the most recent is listed";
        }
    }
}

// A refresh answered as unchanged renews the row and keeps its bytes; one answered as a
// difference stores the page the difference gives. Either, when it does not apply to the bytes
// held (another base, a result whose hash is not the robot's, bytes changed behind the hash),
// stores nothing: the row is asked for again whole (no base), with one line in the log.
TEST_F(LeanRoadTest, RefreshesComeUnchangedOrAsDifferences)
{
    const std::string held =
        "<html><body><p>Yesterday's news, and a long story that stays.</p></body></html>";
    const std::string changed = "<html><body><p>Today's news, and a long story that stays.</p></body></html>";
    struct CCase
    {
        const char* what;
        std::function<lean::CBundleItem(int id, const std::string& url)> answer;
        std::string content; // held afterwards
        int status;          // afterwards (asked again whole: mailed again at once)
        bool askedWhole;     // the log says so, and the next request has no base
        std::function<void(int id)> before = [](int) {};
    };
    const CCase cases[] = {
        {"unchanged",
         [&](int id, const std::string& url) {
             return lean::CBundleItem{id, lean::EItemKind::Unchanged, url, 200, "", "",
                                      "", lean::ShortHash(held)};
         },
         held, StatusAvailable, false},
        {"a difference",
         [&](int id, const std::string& url) {
             return lean::CBundleItem{id,
                                      lean::EItemKind::Patch,
                                      url,
                                      200,
                                      "text/html; charset=utf-8",
                                      lean::MakePatch(held, changed),
                                      lean::ShortHash(held),
                                      lean::ShortHash(changed)};
         },
         changed, StatusAvailable, false},
        {"a difference whose result is not the robot's page",
         [&](int id, const std::string& url) {
             return lean::CBundleItem{id,
                                      lean::EItemKind::Patch,
                                      url,
                                      200,
                                      "text/html",
                                      lean::MakePatch(held, changed),
                                      lean::ShortHash(held),
                                      lean::ShortHash("other")};
         },
         held, StatusRequested, true},
        {"a difference from another base",
         [&](int id, const std::string& url) {
             const std::string other = "<html>another page</html>";
             return lean::CBundleItem{id,
                                      lean::EItemKind::Patch,
                                      url,
                                      200,
                                      "text/html",
                                      lean::MakePatch(other, changed),
                                      lean::ShortHash(other),
                                      lean::ShortHash(changed)};
         },
         held, StatusRequested, true},
        {"a damaged difference",
         [&](int id, const std::string& url) {
             std::string patch = lean::MakePatch(held, changed);
             patch[patch.size() / 2] = static_cast<char>(patch[patch.size() / 2] ^ 0x55);
             return lean::CBundleItem{id,
                                      lean::EItemKind::Patch,
                                      url,
                                      200,
                                      "text/html",
                                      patch,
                                      lean::ShortHash(held),
                                      lean::ShortHash(changed)};
         },
         held, StatusRequested, true},
        {"unchanged from bytes another program has changed since",
         [&](int id, const std::string& url) {
             return lean::CBundleItem{id, lean::EItemKind::Unchanged, url, 200, "", "",
                                      "", lean::ShortHash(held)};
         },
         "<p>written by a tool</p>", StatusRequested, true,
         [&](int id) {
             test::ExecSql(m_db.Handle(),
                           "UPDATE CacheContent SET Content = CAST('<p>written by a tool</p>' AS BLOB) "
                           "WHERE ID = " +
                               std::to_string(id));
         }},
    };
    int n = 0;
    OpenSession();
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = "http://refresh.example/" + std::to_string(++n);
        const int id = RefreshedRow(url, held, "lean");
        test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET ServiceEnd = '2001-01-01 00:00:00' WHERE ID = " +
                                         std::to_string(id));
        c.before(id);
        const lean::CRequest request = SendOneRequest();
        ASSERT_EQ(FieldOf(request, id, lean::BaseField), lean::ShortHash(held));
        lean::CBundle bundle;
        bundle.items = {c.answer(id, request.pages[0].url)};
        Answer(request, bundle);

        const CRow row = Row(id);
        EXPECT_EQ(row.content, c.content);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(Reported("asked for again whole"), c.askedWhole);
        const std::string hash = CCacheTable(m_db).BodyHashOf(id);
        if (c.askedWhole) {
            EXPECT_EQ(hash, "") << "marked to go whole";
            // Mailed again at once, whole: no base.
            const std::vector<lean::CRequest> again = TakeRequests();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(FieldOf(again[0], id, lean::BaseField), "-");
            test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET Status = 1 WHERE ID = " + std::to_string(id));
        } else {
            EXPECT_EQ(hash, lean::ShortHash(c.content));
            EXPECT_NE(Value("SELECT ServiceEnd FROM CacheEntry WHERE ID = " + std::to_string(id)),
                      "2001-01-01 00:00:00")
                << "renewed as a fresh store";
            EXPECT_EQ(Row(id).contentType.substr(0, 9), "text/html");
        }
    }
}

// What the budget left out gets a placeholder where the page points and nothing real is: an SVG
// saying "not fetched" for an image, an empty style sheet or script of its type; never over a
// row with real bytes or a URL the page does not use. Asking for the full page then brings the
// real bytes, which replace the placeholders.
TEST_F(LeanRoadTest, WhatTheBudgetLeftOutGetsPlaceholdersUntilTheFullPage)
{
    const std::string page =
        "<html><head><link rel=stylesheet href=\"site.css\"><script src=\"app.js\"></script>"
        "</head><body><img src=\"sent.png\"><img src=\"left.png\"><img src=\"held.png\">"
        "<img data-src=\"lazy.jpg\"></body></html>";
    CCacheTable(m_db).StoreContent("http://left.example/held.png", "real png", false, "image/png");
    const int id = AddRow("http://left.example/");
    test::ExecSql(m_db.Handle(), "UPDATE CacheEntry SET Mode = 'lean' WHERE ID = " + std::to_string(id));
    OpenSession();
    lean::CRequest request = SendOneRequest();
    EXPECT_EQ(FieldOf(request, id, lean::BudgetField), "100");
    const auto leftOut = [id](const char* url, const char* type) {
        return lean::CBundleItem{id, lean::EItemKind::LeftOut, url, 200, type, ""};
    };
    lean::CBundle bundle;
    bundle.items = {
        {id, lean::EItemKind::Page, "http://left.example/", 200, "text/html", page},
        {id, lean::EItemKind::Resource, "http://left.example/sent.png", 200, "image/webp", "webp"},
        leftOut("http://left.example/left.png", "image/*"),
        leftOut("http://left.example/lazy.jpg", "image/*"),
        leftOut("http://left.example/site.css", "text/css"),
        leftOut("http://left.example/app.js", "application/javascript"),
        leftOut("http://left.example/held.png", "image/*"),
        leftOut("http://left.example/planted.png", "image/*"),
    };
    Answer(request, bundle);

    struct CExpected
    {
        const char* url;
        const char* type; // "" for no row
        const char* mode;
        const char* contains;
    };
    const CExpected placeholders[] = {
        {"http://left.example/sent.png", "image/webp", "", "webp"},
        {"http://left.example/left.png", "image/svg+xml", "left-out", "not fetched"},
        {"http://left.example/lazy.jpg", "image/svg+xml", "left-out", "not fetched"},
        {"http://left.example/site.css", "text/css", "left-out", ""},
        {"http://left.example/app.js", "application/javascript", "left-out", ""},
        {"http://left.example/held.png", "image/png", "", "real png"},
        {"http://left.example/planted.png", "", "", ""},
    };
    for (const CExpected& e : placeholders) {
        SCOPED_TRACE(e.url);
        const std::string where = " FROM Cache WHERE URL = '" + std::string(e.url) + "'";
        EXPECT_EQ(Value("SELECT ifnull(ContentType, '')" + where), e.type);
        EXPECT_EQ(Value("SELECT ifnull(Mode, '')" + where), e.mode);
        EXPECT_NE(Value("SELECT CAST(Content AS TEXT)" + where).find(e.contains), std::string::npos);
        if (std::string(e.mode) == "left-out") {
            EXPECT_EQ(
                Value("SELECT ifnull(BodyHash, '') FROM CacheEntry WHERE URL = '" + std::string(e.url) + "'"),
                "")
                << "never named as held";
        }
    }
    EXPECT_TRUE(Reported("held.png")) << "a placeholder not stored says why";
    EXPECT_EQ(Value("SELECT count(*) FROM CacheEntry WHERE Status = 2"), "0") << "nothing is mailed for them";

    // The "full page" link: the page asked again in full; the robot sends everything.
    ASSERT_TRUE(CCacheTable(m_db).RequestInMode(id, "full"));
    request = SendOneRequest();
    EXPECT_EQ(FieldOf(request, id, lean::BudgetField), "-");
    for (const lean::CHeld& held : request.have) {
        for (const char* placeholder : {"/left.png", "/lazy.jpg", "/site.css", "/app.js"})
            EXPECT_EQ(held.url.find(placeholder), std::string::npos)
                << "a placeholder is never named as held";
    }
    bundle.items = {
        {id, lean::EItemKind::Unchanged, "http://left.example/", 200, "", "", "", lean::ShortHash(page)},
        {id, lean::EItemKind::Resource, "http://left.example/left.png", 200, "image/png", "left png"},
        {id, lean::EItemKind::Resource, "http://left.example/lazy.jpg", 200, "image/jpeg", "lazy jpeg"},
        {id, lean::EItemKind::Resource, "http://left.example/site.css", 200, "text/css", "body {}"},
        {id, lean::EItemKind::Resource, "http://left.example/app.js", 200, "application/javascript", "run()"},
    };
    Answer(request, bundle);
    EXPECT_EQ(Row(id).status, StatusAvailable);
    EXPECT_EQ(
        Value("SELECT group_concat(Held, ',') FROM (SELECT CAST(c.Content AS TEXT) || '|' || "
              "ifnull(e.Mode, '') || '|' || (e.BodyHash IS NOT NULL) AS Held FROM CacheEntry e JOIN "
              "CacheContent c ON c.ID = e.ID WHERE e.URL IN ('http://left.example/left.png', "
              "'http://left.example/lazy.jpg', 'http://left.example/site.css', 'http://left.example/app.js') "
              "ORDER BY e.URL)"),
        "run()||1,lazy jpeg||1,left png||1,body {}||1")
        << "real bytes replace the placeholders and end their mark";
}

} // namespace
} // namespace lw
