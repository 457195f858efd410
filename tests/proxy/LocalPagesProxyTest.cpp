// Local pages through a real proxy connection on loopback: dispatch, the page row's life, the
// reply head, unknown local URLs, and the new-pages reply that waits for its mail retrieval
// while everything else is served.
#include "proxy/ProxyDocument.h"
#include "proxy/ProxySocket.h"
#include "server/AsyncSocket.h"
#include "server/ListenSocket.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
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
    CDeferringDoc()
    {
        m_database.SetGroupCommit(true);
        CSocketDispatcher::Instance().SetRoundEndHandler([this] { m_database.EndRound(); });
    }
    ~CDeferringDoc() override { CSocketDispatcher::Instance().SetRoundEndHandler({}); }

    CCacheDatabase& CacheDatabase() override { return m_database; }
    CRequestSocket* CreateConnection() override { return new CProxySocket(this); }
    void RecordHit(CRequest& request) override { m_hits.push_back(CRequestRef::Share(&request)); }
    void SetSendPending() override { ++m_sendPendingCalls; }
    void RequestRetrieval(std::chrono::milliseconds wait, RetrievalDone done) override
    {
        m_lastWait = wait;
        m_transactionOpenAtRetrieval = sqlite3_get_autocommit(m_database.Handle()) == 0;
        if (m_answerAtOnce)
            done(RetrievalOutcome::Finished);
        else
            m_waiting.push_back(std::move(done));
    }
    // Reports every waiting retrieval from the event loop, as the mail worker's signal would.
    void FinishRetrievals(RetrievalOutcome outcome)
    {
        for (RetrievalDone& done : m_waiting)
            QTimer::singleShot(0, [done = std::move(done), outcome] { done(outcome); });
        m_waiting.clear();
    }

    CCacheDatabase m_database;
    std::vector<CRequestRef> m_hits;
    std::vector<RetrievalDone> m_waiting;
    bool m_answerAtOnce = true;
    bool m_transactionOpenAtRetrieval = false;
    std::chrono::milliseconds m_lastWait{0};
    int m_sendPendingCalls = 0;
};

// Runs the sockets and the Qt event loop (timers, queued calls) for `ms` milliseconds.
void Pump(int ms)
{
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
    std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
};

class LocalPagesProxyTest : public ::testing::Test
{
protected:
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
        Pump(2);
        const std::size_t split = raw.find("\r\n\r\n");
        if (split == std::string::npos)
            return {raw, {}};
        return {raw.substr(0, split + 2), raw.substr(split + 4)};
    }
    Reply Get(const std::string& url, const std::string& headers = "") { return Receive(Send(url, headers)); }

    std::string Query(const std::string& sql) { return test::QueryValue(m_reader, sql); }
    void Exec(const std::string& sql) { test::ExecSql(m_reader, sql); }

    test::CTempDir m_dir;
    CDeferringDoc m_doc;
    CListenSocket m_listener{&m_doc};
    sqlite3* m_reader = nullptr;
    int m_port = 0;
};

TEST_F(LocalPagesProxyTest, PagesAreServedOnceAsUtf8AndLeaveNoRow)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://a.example/', 1, 0, '2026-03-01 00:00:00', '<title>A</title>')");
    const Reply reply = Get("http://localserver/browse.lwx?id=1&url=*a.example*");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(reply.head.find("Content-type: text/html; charset=utf-8\r\n"), std::string::npos) << reply.head;
    EXPECT_NE(reply.head.find("Content-length: " + std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(reply.body.find("<strong>A</strong>"), std::string::npos);
    EXPECT_EQ(Query("SELECT group_concat(Status) FROM Cache"), "1") << "the page row is gone, the list stays";
    EXPECT_EQ(Query("SELECT Responses FROM Cache"), "0") << "listing a page is not serving it";
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
    // A stored page is still labelled as it was.
    EXPECT_NE(Get("http://a.example/").head.find("Content-type: text/html\r\n"), std::string::npos);
}

TEST_F(LocalPagesProxyTest, UnknownLocalUrlsAre404AndNeverQueued)
{
    for (const char* url :
         {"http://localserver/", "http://localserver/nothing.lwx", "http://LOCALSERVER/about.lwx",
          "http://localserver/admin.lwx?id=4", "http://localserver:8080/x?<script>"}) {
        const Reply reply = Get(url);
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 Not Found") << url;
        EXPECT_NE(reply.body.find("on this server.</h3>"), std::string::npos) << url;
        EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    }
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
}

TEST_F(LocalPagesProxyTest, ForeignRefererCannotDelete)
{
    Exec("INSERT INTO Cache (Request, URL, Status, Responses) VALUES ('2026-03-01 00:00:00', 'http://k/', 1, "
         "0)");
    const std::string id = Query("SELECT ID FROM Cache");
    EXPECT_EQ(Get("http://localserver/delete.lwx?rid=" + id, "Referer: http://k/\r\n").StatusLine(),
              "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "1");
    EXPECT_EQ(Get("http://localserver/delete.lwx?rid=" + id, "Referer: http://localserver/browse.lwx\r\n")
                  .StatusLine(),
              "HTTP/1.0 200 OK");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

TEST_F(LocalPagesProxyTest, NewPagesReplyWaitsForItsRetrievalAlone)
{
    m_doc.m_answerAtOnce = false;
    const int waiting = Send("http://localserver/new.lwx?id=1&sts=1&ttn=0&ttx=0&ord=4&asc=1");
    Pump(50);
    ASSERT_EQ(m_doc.m_waiting.size(), 1u);
    EXPECT_EQ(m_doc.m_lastWait, std::chrono::seconds(30));
    EXPECT_FALSE(m_doc.m_transactionOpenAtRetrieval);

    // Meanwhile the mail pass stores pages, and other browsers are served.
    Exec("INSERT INTO Cache (Request, URL, Status, Responses, ServiceEnd, Content) VALUES "
         "('2026-03-01 00:00:00', 'http://arrived.example/', 1, 0, '2026-03-01 00:00:00', 'x'), "
         "('2026-03-01 00:00:00', 'http://read.example/', 1, 0, '2026-03-01 00:00:00', 'y')");
    EXPECT_EQ(Get("http://read.example/").body, "y");
    EXPECT_EQ(Get("http://localserver/about.lwx").StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(test::ReceiveSome(waiting, 1, 50), "") << "nothing is sent before the retrieval reports";

    m_doc.FinishRetrievals(RetrievalOutcome::StillRunning);
    const Reply reply = Receive(waiting);
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(reply.body.find("http://arrived.example/"), std::string::npos);
    EXPECT_EQ(reply.body.find("http://read.example/"), std::string::npos) << "served once: no longer new";
    EXPECT_NE(reply.body.find("The mail retrieval is still running"), std::string::npos);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE Status = 4"), "0");
    EXPECT_EQ(m_doc.m_hits.size(), 3u);
}

TEST_F(LocalPagesProxyTest, ClientLeavingWhileTheReplyIsHeldEndsCleanly)
{
    m_doc.m_answerAtOnce = false;
    for (bool reset : {false, true}) {
        const int fd = Send("http://localserver/new.lwx?id=2&sts=1");
        Pump(20);
        if (reset) {
            linger option{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        ::close(fd);
        Pump(50); // the hang-up is seen while the reply waits; it must not spin or free the connection
    }
    ASSERT_EQ(m_doc.m_waiting.size(), 2u);
    m_doc.FinishRetrievals(RetrievalOutcome::Finished);
    Pump(100);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0") << "the page rows went with their connections";
    EXPECT_EQ(m_doc.m_hits.size(), 2u);
    for (const CRequestRef& hit : m_doc.m_hits)
        EXPECT_TRUE(hit->m_finished);
    // The server goes on.
    m_doc.m_answerAtOnce = true;
    EXPECT_EQ(Get("http://localserver/new.lwx?id=3").StatusLine(), "HTTP/1.0 200 OK");
}

} // namespace
} // namespace lw
