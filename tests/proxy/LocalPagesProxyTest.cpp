// Local pages through a real proxy connection on loopback: dispatch, the page row's life, the
// reply head, unknown local URLs, the listings built on a thread of their own, and the new-pages
// reply that waits for its mail retrieval while everything else is served.
#include "pages/ActionToken.h"
#include "pages/LocalPageBuilder.h"
#include "proxy/ProxyDocument.h"
#include "proxy/ProxyHandler.h"
#include "server/AsyncSocket.h"
#include "server/ListenSocket.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

using Clock = std::chrono::steady_clock;

// A document with the server's real group commit and a mail session that answers when told.
class CDeferringDoc : public CProxyDocument
{
public:
    // Turns on group commit and has the dispatcher end the database's round after each round of
    // socket work, so writes made during one round are committed together. The handler captures
    // `this`, so the destructor has to clear it again.
    CDeferringDoc()
    {
        m_database.SetGroupCommit(true);
        CSocketDispatcher::Instance().SetRoundEndHandler([this] { m_database.EndRound(); });
    }
    // The dispatcher is a process-wide instance that outlives this document. Clearing the handler
    // keeps later tests from calling into a destroyed database.
    ~CDeferringDoc() override { CSocketDispatcher::Instance().SetRoundEndHandler({}); }

    CCacheDatabase& CacheDatabase() override { return m_database; }
    // Keeps a shared reference to every recorded request, so tests can count hits and check
    // `m_finished` even after the connection that made the request is gone.
    void RecordHit(CRequest& request) override { m_hits.push_back(CRequestRef::Share(&request)); }
    // Only counts calls. The tests read the count as the number of times a page was queued for
    // mailing.
    void SetSendPending() override { ++m_sendPendingCalls; }
    void RequestRetrieval(std::chrono::milliseconds wait, RetrievalDone done) override
    {
        m_lastWait = wait;
        // `sqlite3_get_autocommit` returns zero while a transaction is open on the handle. This
        // records whether the caller asked for the retrieval with uncommitted writes pending.
        m_transactionOpenAtRetrieval = sqlite3_get_autocommit(m_database.Handle()) == 0;
        // By default the callback runs inside this call. Otherwise it is parked in `m_waiting`
        // until a test calls `FinishRetrievals`, which is how a reply is held back.
        if (m_answerAtOnce)
            done(RetrievalOutcome::Finished);
        else
            m_waiting.push_back(std::move(done));
    }
    // Reports every waiting retrieval from the event loop, as the mail worker's signal would.
    void FinishRetrievals(RetrievalOutcome outcome)
    {
        // Each callback is posted with a zero-delay timer, so it runs on a later `processEvents`
        // and never inside the test's own call. The loop moves each callback out of the vector.
        for (RetrievalDone& done : m_waiting)
            QTimer::singleShot(0, [done = std::move(done), outcome] { done(outcome); });
        // Drops the moved-from entries, so a second call reports nothing twice.
        m_waiting.clear();
    }

    CCacheDatabase m_database;
    std::vector<CRequestRef> m_hits;
    std::vector<RetrievalDone> m_waiting;
    // True by default so that tests not about waiting get their retrieval answered at once. Tests
    // that hold a reply set it to false before sending.
    bool m_answerAtOnce = true;
    bool m_transactionOpenAtRetrieval = false;
    // Holds the wait of the most recent call only. It stays zero until some request asks for a
    // retrieval.
    std::chrono::milliseconds m_lastWait{0};
    int m_sendPendingCalls = 0;
};

// Runs the sockets and the Qt event loop (timers, queued calls) for `ms` milliseconds.
void Pump(int ms)
{
    // The do-while makes one pass even when `ms` is 0. Each pass drains the Qt queue (where
    // `FinishRetrievals` posts its callbacks) and polls the sockets once.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
        QCoreApplication::processEvents();
        CSocketDispatcher::Instance().Poll(1);
    } while (Clock::now() < end);
}

struct Reply
{
    std::string head;
    std::string body;
    // Gives everything up to the first CRLF. If the head has no CRLF, `find` gives npos and the
    // whole head is returned.
    std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
};

class LocalPagesProxyTest : public ::testing::Test
{
protected:
    // Creates the schema, then opens two connections to the same file: the document's own, and
    // `m_reader`, which sees the table as another program would. Listening on port 0 lets the
    // system pick a free port, which `LocalPort` then reads back.
    void SetUp() override
    {
        const std::string path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(path));
        ASSERT_TRUE(m_doc.m_database.Open(path));
        ASSERT_EQ(sqlite3_open(path.c_str(), &m_reader), SQLITE_OK);
        ASSERT_TRUE(m_listener.Create(0, CAsyncSocket::FdAccept));
        ASSERT_TRUE(m_listener.Listen(16));
        m_port = m_listener.LocalPort();
    }
    void TearDown() override
    {
        m_listener.Close();
        sqlite3_close(m_reader);
    }

    // Each header passed in must already end in CRLF; the final CRLF ends the head. The descriptor
    // is returned unread, so a test can keep a reply pending while it sends other requests.
    int Send(const std::string& url, const std::string& headers = "")
    {
        const int fd = test::ConnectLoopback(m_port);
        EXPECT_GE(fd, 0);
        const std::string request = "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        return fd;
    }
    // Reads until the server closes, running the server and the event loop meanwhile.
    Reply Receive(int fd, int ms = 5000)
    {
        std::string raw;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        char buffer[65536];
        // `recv` reporting EAGAIN or EWOULDBLOCK means nothing has arrived yet, so the loop keeps
        // running the server. A return of 0 means the server closed the connection, which ends the
        // reply. Any other error also stops, and the timeout bounds the wait.
        while (Clock::now() < end) {
            QCoreApplication::processEvents();
            CSocketDispatcher::Instance().Poll(1);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                raw.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                break;
        }
        ::close(fd);
        // A short pump after closing lets the server notice the hang-up and finish its round,
        // including the group commit, before the test queries the table.
        Pump(2);
        const std::size_t split = raw.find("\r\n\r\n");
        if (split == std::string::npos)
            return {raw, {}};
        // The head keeps the CRLF of its last header, so a check such as `find("X-Frame-Options:
        // DENY\r\n")` also matches the last line. The body starts after the blank line.
        return {raw.substr(0, split + 2), raw.substr(split + 4)};
    }
    Reply Get(const std::string& url, const std::string& headers = "") { return Receive(Send(url, headers)); }

    // Runs on the reader connection rather than the document's, so results show only what the
    // server has committed.
    std::string Query(const std::string& sql) { return test::QueryValue(m_reader, sql); }
    void Exec(const std::string& sql) { test::ExecSql(m_reader, sql); }

    test::CTempDir m_dir;
    CDeferringDoc m_doc;
    // Declared after `m_doc`, so the document is constructed before the listener that points to it
    // and destroyed after it.
    CListenSocket m_listener{&m_doc};
    sqlite3* m_reader = nullptr;
    int m_port = 0;
};

TEST_F(LocalPagesProxyTest, PagesAreServedOnceAsUtf8AndLeaveNoRow)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://a.example/', 1, 0, '2026-03-01 00:00:00', '<title>A</title>')");
    const std::string versionBefore = Query("PRAGMA data_version");
    // The sequence value for `CacheEntry` is the highest AUTOINCREMENT ID ever handed out. If it
    // is unchanged, no row was inserted even briefly and then deleted.
    const std::string lastIdBefore = Query("SELECT seq FROM sqlite_sequence WHERE name = 'CacheEntry'");
    const Reply reply = Get("http://localserver/browse.lwx?id=1&url=*a.example*");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(reply.head.find("Content-type: text/html; charset=utf-8\r\n"), std::string::npos) << reply.head;
    EXPECT_NE(reply.head.find("X-Frame-Options: DENY\r\n"), std::string::npos);
    EXPECT_NE(reply.head.find("Last-Modified: "), std::string::npos);
    // Built in memory: no row was ever written for it, nothing at all was written.
    EXPECT_EQ(Query("PRAGMA data_version"), versionBefore);
    EXPECT_EQ(Query("SELECT seq FROM sqlite_sequence WHERE name = 'CacheEntry'"), lastIdBefore);
    // The declared length must equal the bytes actually received before the server closed.
    EXPECT_NE(reply.head.find("Content-length: " + std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(reply.body.find("<strong>A</strong>"), std::string::npos);
    // A single status of 1 shows that only the listed row exists; no row for the local page
    // remains.
    EXPECT_EQ(Query("SELECT group_concat(Status) FROM Cache"), "1") << "the page row is gone, the list stays";
    EXPECT_EQ(Query("SELECT Responses FROM Cache"), "0") << "listing a page is not serving it";
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
    // A stored page is still labelled as it was.
    EXPECT_NE(Get("http://a.example/").head.find("Content-type: text/html\r\n"), std::string::npos);
}

TEST_F(LocalPagesProxyTest, ALongListingArrivesWhole)
{
    // The recursive CTE counts `i` from 1 to 700, inserting 700 available rows whose URLs differ
    // only by the number.
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) INSERT INTO Cache "
         "(Request, URL, Status, Responses, ServiceEnd) SELECT '2026-03-01 00:00:00', 'http://a.example/' || "
         "i, 1, 0, "
         "'2026-03-01 00:00:00' FROM n");
    const std::string versionBefore = Query("PRAGMA data_version");
    const Reply reply = Get("http://localserver/browse.lwx?ord=6");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    // A body longer than `InlineContentBytes` takes the path where the body is sent from its own
    // memory after the head, so this checks that path end to end.
    EXPECT_GT(reply.body.size(), CProxyHandler::InlineContentBytes)
        << "sent from its own memory, after the head";
    EXPECT_NE(reply.head.find("Content-length: " + std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos);
    // The closing markup at the very end shows the listing arrived untruncated, which a correct
    // length alone would not prove.
    EXPECT_TRUE(reply.body.ends_with("</table>\n</body>\n</html>"));
    EXPECT_NE(reply.body.find("<strong>700</strong> listed in all"), std::string::npos);
    EXPECT_EQ(Query("PRAGMA data_version"), versionBefore);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "700");
}

TEST_F(LocalPagesProxyTest, UnknownLocalUrlsAre404AndNeverQueued)
{
    // Covers the bare root, an unknown page name, an upper-case host and page name, an unknown
    // page with a query, and a port with markup in the query. Every one must be answered locally.
    for (const char* url :
         {"http://localserver/", "http://localserver/nothing.lwx", "http://LOCALSERVER/About.lwx",
          "http://localserver/admin.lwx?id=4", "http://localserver:8080/x?<script>"}) {
        const Reply reply = Get(url);
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 Not Found") << url;
        EXPECT_NE(reply.body.find("on this server.</h3>"), std::string::npos) << url;
        // The markup in the last address must not come back unescaped in the 404 page.
        EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
}

TEST_F(LocalPagesProxyTest, NamesOutsideTheHostLocalserverAreOrdinaryUrls)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses) VALUES ('2026-03-01 00:00:00', 'http://k/', 1, "
         "0)");
    // The only row's ID is spliced into every address below, so any page that did act on it would
    // change or delete this row.
    const std::string id = Query("SELECT ID FROM Cache");
    // What a stored page could make the browser ask for: each is looked up and queued like any
    // page, and row `id` stays.
    const std::string queued[] = {
        "http://evil.example/x?localserver/delete.lwx?rid=" + id,
        "http://evil.example/localserver/delete.lwx?rid=" + id,
        "http://localserver.evil.example/delete.lwx?rid=" + id,
        "http://localserver@evil.example/refresh.lwx?rid=" + id,
        "http://evil.example/?u=http://localserver/delete.lwx%3Frid=" + id,
    };
    // Each address has its host somewhere other than the pseudo host. Each therefore gets the
    // ordinary waiting page and a new row with status 2. The addresses contain no quote, so
    // splicing them into the SQL is exact.
    for (const std::string& url : queued) {
        const Reply reply = Get(url);
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 Not Found") << url;
        EXPECT_NE(reply.body.find("Request successfully sent."), std::string::npos) << url;
        EXPECT_EQ(Query("SELECT Status FROM Cache WHERE URL = '" + url + "'"), "2") << url;
    }
    // At the pseudo host, a path that merely contains a page's name is no page, and never mailed.
    for (const std::string& url :
         {"http://localserver/delete.lwx/../?rid=" + id, "http://LOCALSERVER:8080/x/../delete.lwx?rid=" + id,
          "http://localserver/delete.lwx.html?rid=" + id}) {
        EXPECT_EQ(Get(url).StatusLine(), "HTTP/1.0 404 Not Found") << url;
        // 6 is the original row plus the five queued above. The paths at the pseudo host add
        // nothing.
        EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "6") << url << ": the row and the five queued only";
    }
    EXPECT_EQ(Query("SELECT Status || ' ' || URL FROM Cache WHERE ID = " + id), "1 http://k/");
    // Five: one per queued address. The pseudo-host paths never reach the mail queue.
    EXPECT_EQ(m_doc.m_sendPendingCalls, 5);
}

TEST_F(LocalPagesProxyTest, ActionsWithoutTheTokenAreConfirmedFirst)
{
    // The URL holds markup, so the confirmation page must show it escaped.
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://k/<b>', 1, 0, '2026-03-01 00:00:00', 'page')");
    const std::string id = Query("SELECT ID FROM Cache");
    // Refresh comes first because delete removes the row that refresh needs.
    for (const char* action : {"refresh", "delete"}) {
        SCOPED_TRACE(action);
        const std::string statusBefore = Query("SELECT Status FROM Cache WHERE ID = " + id);
        const int queuedBefore = m_doc.m_sendPendingCalls;
        // Typed, bookmarked, or from an earlier run: the same question, and nothing changes.
        for (const std::string& token : {std::string(), "&token=" + NewActionToken()}) {
            const Reply ask = Get(std::string("http://localserver/") + action + ".lwx?rid=" + id + token);
            EXPECT_EQ(ask.StatusLine(), "HTTP/1.0 200 OK");
            EXPECT_NE(ask.head.find("Content-type: text/html; charset=utf-8\r\n"), std::string::npos);
            EXPECT_NE(ask.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << ask.head;
            EXPECT_NE(ask.body.find("http://k/&lt;b&gt;"), std::string::npos) << ask.body;
            EXPECT_EQ(Query("SELECT Status FROM Cache WHERE ID = " + id), statusBefore);
            EXPECT_EQ(m_doc.m_sendPendingCalls, queuedBefore) << "nothing queued";
        }
        // One more click: the question's link, followed from the question's page.
        const std::string question = std::string("http://localserver/") + action + ".lwx?rid=" + id;
        const Reply ask = Get(question);
        const std::string href = "href=\"http://localserver/" + std::string(action) + ".lwx?rid=" + id;
        const std::size_t at = ask.body.find(href);
        ASSERT_NE(at, std::string::npos) << ask.body;
        // `at + 6` skips `href="` (6 characters). The substring runs up to the closing quote.
        std::string link = ask.body.substr(at + 6, ask.body.find('"', at + 6) - at - 6);
        // The question page writes the `&` before the token as `&amp;`. Only the first occurrence
        // is turned back, as there is exactly one separator added.
        link.replace(link.find("&amp;"), 5, "&");
        EXPECT_EQ(link, question + "&token=" + RunActionToken());
        // The Referer names the question page, as a browser following the link would send.
        EXPECT_EQ(Get(link, "Referer: " + question + "\r\n").StatusLine(), "HTTP/1.0 200 OK");
        if (std::string_view(action) == "refresh") {
            EXPECT_EQ(Query("SELECT Status FROM Cache WHERE ID = " + id), "2");
            // Stays 1 across both actions, since only the confirmed refresh queues the page.
            EXPECT_EQ(m_doc.m_sendPendingCalls, 1) << "queued once confirmed";
        }
    }
    // Zero rows after the loop: the confirmed delete removed the row.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0") << "deleted once confirmed";
}

TEST_F(LocalPagesProxyTest, ForeignRefererCannotDeleteEvenWithTheToken)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses) VALUES ('2026-03-01 00:00:00', 'http://k/', 1, "
         "0)");
    const std::string url =
        "http://localserver/delete.lwx?rid=" + Query("SELECT ID FROM Cache") + "&token=" + RunActionToken();
    // A Referer from a stored page gets 403 even with the valid run token, and the row stays.
    EXPECT_EQ(Get(url, "Referer: http://k/\r\n").StatusLine(), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "1");
    // The same address with a Referer at the pseudo host is carried out.
    EXPECT_EQ(Get(url, "Referer: http://localserver/browse.lwx\r\n").StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

TEST_F(LocalPagesProxyTest, NewPagesReplyWaitsForItsRetrievalAlone)
{
    // Parks the retrieval so that the new-pages reply stays held.
    m_doc.m_answerAtOnce = false;
    const int waiting = Send("http://localserver/new.lwx?id=1&sts=1&ttn=0&ttx=0&ord=4&asc=1");
    // Gives the server time to parse the request and reach `RequestRetrieval` before the checks
    // below.
    Pump(50);
    ASSERT_EQ(m_doc.m_waiting.size(), 1u);
    // Briefly: a pass that takes longer is listed when the page is loaded again.
    EXPECT_LE(m_doc.m_lastWait, std::chrono::milliseconds(300));
    // The server must have committed before asking for the retrieval, or rows the mail pass stores
    // would wait on its transaction.
    EXPECT_FALSE(m_doc.m_transactionOpenAtRetrieval);

    // Meanwhile the mail pass stores pages, and other browsers are served.
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://arrived.example/', 1, 0, '2026-03-01 00:00:00', 'x'), "
         "('2026-03-01 00:00:00', 'http://read.example/', 1, 0, '2026-03-01 00:00:00', 'y')");
    // Serving this page counts it as read, which is why it must be missing from the new-pages
    // reply below.
    EXPECT_EQ(Get("http://read.example/").body, "y");
    EXPECT_EQ(Get("http://localserver/about.lwx").StatusLine(), "HTTP/1.0 200 OK");
    // One byte within 50 ms: an empty result shows that the held connection got nothing while the
    // others were answered.
    EXPECT_EQ(test::ReceiveSome(waiting, 1, 50), "") << "nothing is sent before the retrieval reports";

    // `StillRunning` lets the reply go out with a note saying the retrieval has not finished.
    m_doc.FinishRetrievals(RetrievalOutcome::StillRunning);
    const Reply reply = Receive(waiting);
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(reply.body.find("http://arrived.example/"), std::string::npos);
    EXPECT_EQ(reply.body.find("http://read.example/"), std::string::npos) << "served once: no longer new";
    EXPECT_NE(reply.body.find("The mail retrieval is still running"), std::string::npos);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE Status = 4"), "0");
    // Three hits: the stored page, the about page, and the held new-pages request.
    EXPECT_EQ(m_doc.m_hits.size(), 3u);
}

TEST_F(LocalPagesProxyTest, ListingsAreBuiltAsideWhileOtherBrowsersAreServed)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://read.example/', 1, 0, '2026-03-01 00:00:00', 'y')");
    // The builder's thread is held, as a listing over a large cache holds it; the bound only
    // keeps a failing test from hanging.
    std::promise<void> release;
    // A shared future can be copied into the job's lambda while the test keeps the promise to
    // release it.
    std::shared_future<void> released = release.get_future().share();
    bool heldJobDelivered = false;
    // This job occupies the builder's single line of work. The two listings sent next must queue
    // behind it.
    ASSERT_TRUE(CLocalPageBuilder::Instance().Post(
        m_doc.m_database.Path(),
        [released](CPageHost&) {
            released.wait_for(std::chrono::seconds(20));
            return CLocalPageBuilder::Result{"held"};
        },
        [&heldJobDelivered](const CLocalPageBuilder::Result&) { heldJobDelivered = true; }));
    // Both are sent unread, so their replies stay pending while the builder is held.
    const int browse = Send("http://localserver/browse.lwx?id=1");
    const int newPages = Send("http://localserver/new.lwx?id=2&sts=1&ttn=0&ttx=0");
    Pump(50);

    // Meanwhile every other request is answered: a stored page, a small local page, an action.
    EXPECT_EQ(Get("http://read.example/").body, "y");
    EXPECT_EQ(Get("http://localserver/about.lwx").StatusLine(), "HTTP/1.0 200 OK");
    const std::string id = Query("SELECT ID FROM Cache WHERE URL = 'http://read.example/'");
    // An action with the run token is carried out at once, without waiting for the builder.
    EXPECT_EQ(Get("http://localserver/refresh.lwx?rid=" + id + "&token=" + RunActionToken()).StatusLine(),
              "HTTP/1.0 200 OK");
    // One byte within 50 ms: nothing for the listing while its build is blocked.
    EXPECT_EQ(test::ReceiveSome(browse, 1, 50), "") << "a listing is sent once it is built";
    EXPECT_FALSE(heldJobDelivered);

    // Releasing the job lets the builder run the held job and then both listings, in order.
    release.set_value();
    const Reply listed = Receive(browse);
    EXPECT_EQ(listed.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(listed.body.find("http://read.example/"), std::string::npos) << listed.body;
    EXPECT_NE(listed.head.find("Content-length: " + std::to_string(listed.body.size()) + "\r\n"),
              std::string::npos)
        << listed.head;
    // Built after the refresh was committed: the row waits to be mailed again, so it is no new page.
    const Reply fresh = Receive(newPages);
    EXPECT_EQ(fresh.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(fresh.body.find("http://read.example/"), std::string::npos) << fresh.body;
    EXPECT_TRUE(heldJobDelivered);
    // Five hits: stored page, about page, refresh, the listing and the new-pages request.
    EXPECT_EQ(m_doc.m_hits.size(), 5u);
}

TEST_F(LocalPagesProxyTest, ClientLeavingWhileTheReplyIsHeldEndsCleanly)
{
    m_doc.m_answerAtOnce = false;
    // First a normal close, then a reset, since the server sees the two kinds of hang-up
    // differently.
    for (bool reset : {false, true}) {
        const int fd = Send("http://localserver/new.lwx?id=2&sts=1");
        Pump(20);
        if (reset) {
            // `SO_LINGER` with a zero timeout makes `close` send a reset instead of a normal end
            // of stream.
            linger option{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        ::close(fd);
        Pump(50); // the hang-up is seen while the reply waits; it must not spin or free the connection
    }
    // Both requests reached the retrieval even though their clients had gone.
    ASSERT_EQ(m_doc.m_waiting.size(), 2u);
    m_doc.FinishRetrievals(RetrievalOutcome::Finished);
    // The pages are built on the builder's thread and then answered to connections whose
    // clients have gone (the bound only ends a test that would hang).
    for (const auto end = Clock::now() + std::chrono::seconds(20);
         m_doc.m_hits.size() < 2 && Clock::now() < end;)
        Pump(10);
    Pump(50);
    // The rows created for the two pages are removed even though nobody received them.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0") << "the page rows went with their connections";
    EXPECT_EQ(m_doc.m_hits.size(), 2u);
    for (const CRequestRef& hit : m_doc.m_hits)
        EXPECT_TRUE(hit->m_finished);
    // The server goes on.
    m_doc.m_answerAtOnce = true;
    // With retrievals answered at once again, a fresh request gets its page, showing the held
    // replies left the server working.
    EXPECT_EQ(Get("http://localserver/new.lwx?id=3").StatusLine(), "HTTP/1.0 200 OK");
}

} // namespace
} // namespace lw
