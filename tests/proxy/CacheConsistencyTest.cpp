// The proxy next to other programs that read and write the same cache file: a slow download
// while another connection writes, text-typed content, another writer's lock, null counts, and
// pages served from memory that another program changes.
#include "app/VeduZovDoc.h"
#include "cache/CacheTable.h"
#include "pages/ActionToken.h"
#include "proxy/ProxyHandler.h"
#include "resources/Messages.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

using Clock = std::chrono::steady_clock;

class CTestDoc : public CVeduZovDoc
{
public:
    using CVeduZovDoc::CVeduZovDoc;
    void SetSendPending() override {}
};

// Drives the server and the Qt timers (the retries of held requests run on them).
void Pump(int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
        CSocketDispatcher::Instance().Poll(1);
        QCoreApplication::processEvents();
    } while (Clock::now() < end);
}

// Reads until the peer closes or `ms` pass, driving the server and its timers.
std::string ReadAll(int fd, int ms)
{
    std::string received;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[65536];
    // Returns whatever arrived by the deadline, possibly nothing; the lock test relies on an empty
    // result to show that no reply was sent. EAGAIN or EWOULDBLOCK means nothing is there yet, so
    // the loop pumps again, while a zero return (peer closed) or any other error ends the read.
    while (Clock::now() < end) {
        Pump(0);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    return received;
}

// Opens a loopback connection and sends one HTTP/1.0 request in proxy form. It returns the socket,
// which the caller must close, or -1 if the connect fails or the send is short. Each extra header
// must end in CRLF. The slow-reader tests pass 4096 as receiveBuffer.
int SendRequest(int port, const std::string& url, int receiveBuffer = 0, const std::string& headers = {})
{
    const int fd = test::ConnectLoopback(port, {.receiveBuffer = receiveBuffer});
    if (fd < 0)
        return -1;
    const std::string request = "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Head(const std::string& reply)
{
    // The +2 keeps the CRLF that ends the last header, so a search for "Name: value\r\n" matches
    // the last header as well as the earlier ones.
    return reply.substr(0, reply.find("\r\n\r\n") + 2);
}

std::string Body(const std::string& reply)
{
    const std::size_t end = reply.find("\r\n\r\n");
    // A reply with no blank line, such as an empty one from a failed read, gives an empty body.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The reply without its Date line, which is the only part that may differ between two replies.
std::string WithoutDate(const std::string& reply)
{
    // The leading CRLF makes the search match only a line that starts with "Date: ", never the
    // status line.
    const std::size_t date = reply.find("\r\nDate: ");
    if (date == std::string::npos)
        return reply;
    // The search for the end starts past the leading CRLF. For example, "A\r\nDate: x\r\nB"
    // becomes "A" + "\r\nB" = "A\r\nB". Only the first Date line is removed.
    return reply.substr(0, date) + reply.substr(reply.find("\r\n", date + 2));
}

// Each test gets a new cache database in a temporary directory, opened by the document, a second
// raw SQLite connection to the same file, and a proxy listening on a loopback port.
class CacheConsistencyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_doc.CacheDatabase().Open(m_path));
        // The other program: a plain SQLite connection that waits for locks as tools do.
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &m_other), SQLITE_OK);
        // SQLite's busy timeout makes statements on m_other wait up to 5000 ms for the proxy's
        // locks instead of failing at once with SQLITE_BUSY.
        sqlite3_busy_timeout(m_other, 5000);
        m_doc.SetPort(0);
        ASSERT_TRUE(m_doc.StartListening());
        // The port is read back after listening starts because the fixture asks for port 0.
        m_port = m_doc.ListeningPort();
        // s_busyLimits is static and shared by every handler. It is saved here and restored in
        // TearDown so that limits set by one test do not carry into the next.
        m_savedLimits = CProxyHandler::s_busyLimits;
    }
    void TearDown() override
    {
        CProxyHandler::s_busyLimits = m_savedLimits;
        // Ends any transaction left open by a test that stopped early, for example after BEGIN
        // IMMEDIATE. Its result is not checked, so it does nothing harmful when no transaction is
        // open.
        sqlite3_exec(m_other, "ROLLBACK", nullptr, nullptr, nullptr);
        m_doc.StopListening();
        // Lets the dispatcher and timers handle the shutdown before the other connection closes.
        Pump(20);
        sqlite3_close(m_other);
    }

    std::string Get(const std::string& url, int ms = 5000, const std::string& headers = {})
    {
        const int fd = SendRequest(m_port, url, 0, headers);
        // A failed connect is reported but does not stop the test. recv on -1 fails with an error
        // other than EAGAIN, so the reply is empty.
        EXPECT_GE(fd, 0);
        std::string reply = ReadAll(fd, ms);
        ::close(fd);
        // Gives the server a moment to run work that follows the reply before the next step reads
        // the database.
        Pump(5);
        return reply;
    }
    std::string Query(const std::string& sql) { return test::QueryValue(m_other, sql); }
    // True only when the URL's row is in the in-memory HotRows table, meaning a later request can
    // be answered without reading the row.
    bool Kept(const std::string& url) { return m_doc.CacheDatabase().HotRows().Find(url) != nullptr; }
    void Exec(const std::string& sql) { test::ExecSql(m_other, sql); }
    // Content as a blob made of `bytes` copies of `c`, written through the Cache view.
    void StorePage(const std::string& url, std::size_t bytes, char c)
    {
        // zeroblob(n) gives n zero bytes, and hex turns them into n pairs of "00". replace turns
        // each pair into c, and the cast makes the result a blob. For example, bytes 3 and 'h'
        // give "000000" and then "hhh". The url and c are pasted into the SQL, so neither may
        // contain a quote.
        Exec("INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content) VALUES "
             "('2026-01-01 00:00:00', '" +
             url + "', '2026-01-02 03:04:06', 0, 1, CAST(replace(hex(zeroblob(" + std::to_string(bytes) +
             ")), '00', '" + c + "') AS BLOB))");
    }

    // Declared first, so the directory is destroyed last, after the document that holds the
    // database file open.
    test::CTempDir m_dir;
    std::string m_path;
    // Declared before m_doc because m_doc is constructed with it.
    CRecordedMessages m_messages;
    CTestDoc m_doc{m_messages};
    sqlite3* m_other = nullptr;
    int m_port = 0;
    CBusyLimits m_savedLimits;
};

TEST_F(CacheConsistencyTest, SlowDownloadNeitherBlocksWritesNorArrivesSpliced)
{
    // 8 MiB, enough that the server cannot push the whole reply into the small receive buffer and
    // the socket queues.
    constexpr std::size_t Size = 8 * 1024 * 1024;
    StorePage("http://example.org/big", Size, 'a');
    const int slow = SendRequest(m_port, "http://example.org/big", 4096);
    ASSERT_GE(slow, 0);
    // Take the head and a little of the page, then stop reading while the server fills the pipe.
    std::string received = test::ReceiveSome(slow, 1000, 2000);
    ASSERT_EQ(received.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_NE(received.find("Content-length: " + std::to_string(Size) + "\r\n"), std::string::npos);
    // Lets the server write until the slow socket is full, so the download is open while the row
    // changes.
    Pump(50);

    // Another program replaces the page and adds one; both are seen, and our own writes work.
    Exec("UPDATE Cache SET Content = CAST(replace(hex(zeroblob(" + std::to_string(Size) +
         ")), '00', 'b') AS BLOB) WHERE URL = 'http://example.org/big'");
    StorePage("http://example.org/inserted", 10, 'i');
    EXPECT_EQ(Body(Get("http://example.org/inserted")), "iiiiiiiiii");
    EXPECT_EQ(Head(Get("http://example.org/new")).substr(0, 22), "HTTP/1.0 404 Not Found");
    // A request for an unknown URL leaves a new row whose Status is 2.
    EXPECT_EQ(Query("SELECT Status FROM Cache WHERE URL = 'http://example.org/new'"), "2");
    const std::string replaced = Get("http://example.org/big");
    // EXPECT_TRUE with == keeps a failure from printing two 8 MiB strings; only the head is
    // printed.
    EXPECT_TRUE(Body(replaced) == std::string(Size, 'b')) << Head(replaced);

    // The slow client gets the version it started with, whole, and that is counted.
    received += ReadAll(slow, 20000);
    ::close(slow);
    const std::string body = Body(received);
    EXPECT_EQ(body.size(), Size);
    EXPECT_EQ(body.find_first_not_of('a'), std::string::npos) << "spliced at " << body.find_first_not_of('a');
    Pump(300);
    // Two full replies of this page were sent: the slow download and the replaced one. Pump(300)
    // gives their counts time to be written.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/big'"), "2");
}

TEST_F(CacheConsistencyTest, TextContentIsMeasuredAndSentInBytes)
{
    struct TextCase
    {
        const char* url;
        std::string text;
    };
    std::string large;
    // 20000 repetitions of the phrase. In UTF-8, é and ö are two bytes each, so the byte count is
    // larger than the character count.
    for (int i = 0; i < 20000; ++i)
        large += "héllo wörld "; // beyond one chunk: streamed
    const TextCase cases[] = {
        {"http://example.org/text", "<html>héllo wörld</html>"},
        {"http://example.org/large-text", large},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.url);
        // A new statement for each case; SQLITE_STATIC fits because c.url and c.text outlive the
        // step.
        const CPreparedStatement insert = test::PrepareSql(
            m_other, "INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content) "
                     "VALUES ('2026-01-01 00:00:00', ?1, '2026-01-02 03:04:06', 0, 1, ?2)");
        ASSERT_NE(insert, nullptr);
        sqlite3_bind_text(insert.get(), 1, c.url, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.get(), 2, c.text.data(), static_cast<int>(c.text.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
        // Checks that the row really holds TEXT, so the test exercises text content and not a
        // blob.
        ASSERT_EQ(Query(std::string("SELECT typeof(Content) FROM Cache WHERE URL = '") + c.url + "'"),
                  "text");

        const std::string reply = Get(c.url);
        // c.text.size() counts bytes, so a length taken as a character count would be too small by
        // one for each é or ö.
        EXPECT_NE(Head(reply).find("Content-length: " + std::to_string(c.text.size()) + "\r\n"),
                  std::string::npos)
            << Head(reply);
        EXPECT_TRUE(Body(reply) == c.text) << Body(reply).size() << " bytes";
    }
}

TEST_F(CacheConsistencyTest, NullResponsesCountsFromZero)
{
    // Request is left out and Responses is NULL, as another program might write them.
    Exec("INSERT INTO Cache (URL, ServiceEnd, Responses, Status, Content) VALUES "
         "('http://example.org/null', '2026-01-02 03:04:06', NULL, 1, x'6f6b')");
    EXPECT_EQ(Body(Get("http://example.org/null")), "ok");
    Pump(50);
    // One reply on top of NULL gives 1, so NULL is counted as zero.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/null'"), "1");
}

TEST_F(CacheConsistencyTest, AnotherWritersLockHoldsNewRequestsThenTheyAreStored)
{
    // The second value here is ten seconds, and the held request below is answered after COMMIT.
    // In the next test the same place holds 400 ms, and the request is refused.
    CProxyHandler::s_busyLimits = {std::chrono::milliseconds(30), std::chrono::seconds(10), 5};
    StorePage("http://example.org/hit", 5, 'h');
    // BEGIN IMMEDIATE takes SQLite's reserved lock, so other connections may still read but cannot
    // write until COMMIT.
    Exec("BEGIN IMMEDIATE");

    // Pages that are there are served meanwhile; their counts wait for the lock.
    const auto start = Clock::now();
    EXPECT_EQ(Body(Get("http://example.org/hit")), "hhhhh");
    // If the event loop itself waited for the write lock, this reply would take far longer than
    // two seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the loop waited for the lock";

    // A new URL waits, not the loop, and nothing is answered before it is stored.
    const int fd = SendRequest(m_port, "http://example.org/later");
    ASSERT_GE(fd, 0);
    // A new URL needs a row inserted, which the lock forbids, so for 300 ms nothing at all is
    // sent.
    EXPECT_EQ(ReadAll(fd, 300), "");
    EXPECT_EQ(Body(Get("http://example.org/hit")), "hhhhh") << "held requests do not stop others";
    Exec("COMMIT");
    const std::string reply = ReadAll(fd, 3000);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
    EXPECT_NE(reply.find("Request successfully sent."), std::string::npos);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE URL = 'http://example.org/later'"), "1");
    Pump(200);
    // Both hits served while the lock was held are counted once it is gone.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/hit'"), "2")
        << "counts kept out by the lock are written later";
    // The queue holds the two hits and the held 404, with the 404 last.
    ASSERT_EQ(m_doc.HitQueue().size(), 3u);
    EXPECT_EQ(m_doc.HitQueue().back()->m_status, 404u);
}

TEST_F(CacheConsistencyTest, LockHeldPastTheBoundGives503WithRetryAfter)
{
    CProxyHandler::s_busyLimits = {std::chrono::milliseconds(30), std::chrono::milliseconds(400), 7};
    Exec("BEGIN IMMEDIATE");
    // A page that only reads the cache is served while another program holds the write lock.
    for (const char* url : {"http://localserver/about.lwx", "http://localserver/browse.lwx"})
        EXPECT_EQ(Get(url, 3000).substr(0, 15), "HTTP/1.0 200 OK") << url;
    // Both requests need to write, a new row or a deletion, and the lock outlasts the 400 ms
    // limit.
    for (const std::string& url : {std::string("http://example.org/refused"),
                                   "http://localserver/delete.lwx?rid=1&token=" + RunActionToken()}) {
        SCOPED_TRACE(url);
        const std::string reply = Get(url, 3000);
        // 32 is the length of the expected status line, just as 22 and 15 are for the 404 and 200
        // lines.
        EXPECT_EQ(reply.substr(0, 32), "HTTP/1.0 503 Service Unavailable");
        EXPECT_NE(Head(reply).find("Retry-After: 7\r\n"), std::string::npos) << Head(reply);
        // A page for the browser to show, not a blank one.
        EXPECT_NE(Head(reply).find("Content-type: text/html; charset=utf-8\r\n"), std::string::npos);
        // The length must match the page actually sent.
        EXPECT_NE(Head(reply).find("Content-length: " + std::to_string(Body(reply).size()) + "\r\n"),
                  std::string::npos);
        EXPECT_NE(Body(reply).find("<title>Cache busy.</title>"), std::string::npos) << Body(reply);
        EXPECT_NE(Body(reply).find("The cache is busy: another program is writing to it."),
                  std::string::npos);
        EXPECT_NE(Body(reply).find("Try again in 7 seconds"), std::string::npos);
    }
    Exec("COMMIT");
    // Neither refused request left a row behind.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0") << "nothing half-written";
    // Once the lock is gone, the same URL is stored as a new request.
    EXPECT_EQ(Head(Get("http://example.org/refused")).substr(0, 22), "HTTP/1.0 404 Not Found");
}

TEST_F(CacheConsistencyTest, AnotherProgramsChangeToAPageServedFromMemoryIsSeenByTheNextRequest)
{
    struct Case
    {
        const char* what;
        const char* sql; // run on the row of http://example.org/hot
        const char* status;
        const char* inHead;
        const char* inBody;
    };
    const Case cases[] = {
        {"its bytes replaced", "UPDATE Cache SET Content = CAST('replaced' AS BLOB)", "HTTP/1.0 200 OK",
         "Content-length: 8\r\n", "replaced"},
        {"its type changed", "UPDATE Cache SET ContentType = 'text/plain'", "HTTP/1.0 200 OK",
         "Content-type: text/plain\r\n", "hhhhh"},
        {"its time changed", "UPDATE Cache SET ServiceEnd = '2026-03-04 05:06:08'", "HTTP/1.0 200 OK",
         "Last-Modified: ", "hhhhh"},
        {"asked for again", "UPDATE Cache SET Status = 2", "HTTP/1.0 404 Not Found", "",
         "Request in process."},
        {"deleted", "DELETE FROM Cache", "HTTP/1.0 404 Not Found", "", "Request successfully sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a single fresh row.
        Exec("DELETE FROM Cache");
        StorePage("http://example.org/hot", 5, 'h');
        // The first reply comes from the database and admits the row to memory, which Kept
        // confirms.
        const std::string first = Get("http://example.org/hot");
        ASSERT_TRUE(Kept("http://example.org/hot"));
        const std::string fromMemory = Get("http://example.org/hot");
        EXPECT_EQ(WithoutDate(fromMemory), WithoutDate(first));
        Exec(std::string(c.sql) + " WHERE URL = 'http://example.org/hot'");
        const std::string reply = Get("http://example.org/hot");
        EXPECT_EQ(reply.substr(0, std::string_view(c.status).size()), c.status) << Head(reply);
        // An empty inHead is always found, because find("") returns 0, so the two 404 cases check
        // only the status and the body.
        EXPECT_NE(Head(reply).find(c.inHead), std::string::npos) << Head(reply);
        EXPECT_NE(Body(reply).find(c.inBody), std::string::npos) << Body(reply);
        // Shows that the change reached the reply and that the old bytes in memory were not sent.
        EXPECT_NE(WithoutDate(reply), WithoutDate(first));
    }
}

TEST_F(CacheConsistencyTest, RepliesFromMemoryAreTheBytesTheDatabaseGives)
{
    struct Case
    {
        const char* what;
        std::string headers;
        bool notModified; // for a row with a stored time; one without is always sent in full
    };
    const Case cases[] = {
        {"a plain request", "", false},
        {"modified since", "If-Modified-Since: Thu, 01 Jan 2026 00:00:00 GMT\r\n", false},
        {"not modified since", "If-Modified-Since: Sat, 01 Jan 2028 00:00:00 GMT\r\n", true},
        {"an unreadable date", "If-Modified-Since: yesterday\r\n", false},
    };
    Exec("INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content, ContentType) VALUES "
         "('2026-01-01 00:00:00', 'http://example.org/typed', '2026-01-02 03:04:06', 0, 1, x'00ff0d0a', "
         "'image/png')");
    Exec("INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content) VALUES "
         "('2026-01-01 00:00:00', 'http://example.org/timeless', NULL, 0, 1, x'6f6b')");
    Exec("INSERT INTO Cache (Request, URL, ServiceEnd, Responses, Status, Content) VALUES "
         "('2026-01-01 00:00:00', 'http://example.org/empty', '2026-01-02 03:04:06', 0, 1, x'')");
    // 100 KiB of 'l'.
    StorePage("http://example.org/larger", 100 * 1024, 'l'); // streamed before pages were kept
    CHotRows& hot = m_doc.CacheDatabase().HotRows();
    for (const char* url : {"http://example.org/typed", "http://example.org/timeless",
                            "http://example.org/empty", "http://example.org/larger"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(url) + ", " + c.what);
            // With a bound of 0 nothing can be kept, so this reply is the reference made from the
            // row.
            hot.SetBound(0); // nothing kept: the reply is made from the row read now
            const std::string fromDatabase = Get(url, 5000, c.headers);
            const bool timeless = std::string_view(url) == "http://example.org/timeless";
            const std::string status =
                c.notModified && !timeless ? "HTTP/1.0 304 Not Modified" : "HTTP/1.0 200 OK";
            EXPECT_EQ(fromDatabase.substr(0, status.size()), status) << Head(fromDatabase);
            hot.SetBound(CHotRows::DefaultBoundBytes);
            // Read from the database and admitted, so it must match the reference as well as the
            // reply from memory that follows.
            const std::string admitted = Get(url, 5000, c.headers);
            ASSERT_TRUE(Kept(url));
            const std::string fromMemory = Get(url, 5000, c.headers);
            EXPECT_TRUE(WithoutDate(admitted) == WithoutDate(fromDatabase)) << Head(admitted);
            EXPECT_TRUE(WithoutDate(fromMemory) == WithoutDate(fromDatabase)) << Head(fromMemory);
            // Empties memory so the next case starts again with nothing kept.
            hot.Clear();
        }
    }
    Pump(50);
    // Every page sent in full is counted; 304s and empty pages send none.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/typed'"), "9");
    // No 304 for a row without a time, so all four cases count: 4 × 3 = 12.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/timeless'"), "12");
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/empty'"), "0");
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/larger'"), "9");
}

TEST_F(CacheConsistencyTest, KeptPagesStayWithinTheBoundAndTheRestComeFromTheDatabase)
{
    constexpr int Pages = 6;
    constexpr std::size_t PageBytes = 1000;
    CHotRows& hot = m_doc.CacheDatabase().HotRows();
    for (int i = 0; i < Pages; ++i)
        StorePage("http://example.org/p" + std::to_string(i), PageBytes, static_cast<char>('a' + i));
    // Room for two of them: head, page, URL and bookkeeping.
    hot.SetBound(2 * (PageBytes + 200 + CHotRows::RowOverheadBytes));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < Pages; ++i) {
            const std::string reply = Get("http://example.org/p" + std::to_string(i));
            EXPECT_TRUE(Body(reply) == std::string(PageBytes, static_cast<char>('a' + i))) << Head(reply);
            EXPECT_LE(hot.Bytes(), hot.Bound());
        }
    }
    // After the last round only p4 and p5, the two pages asked for last, remain.
    EXPECT_EQ(hot.Count(), 2u);
    EXPECT_TRUE(Kept("http://example.org/p4"));
    EXPECT_TRUE(Kept("http://example.org/p5"));
    Pump(50);
    // One count per round for each page, whether it came from memory or from the database: three
    // rounds give 3 each, listed in insertion order.
    EXPECT_EQ(Query("SELECT group_concat(Responses) FROM (SELECT Responses FROM Cache ORDER BY ID)"),
              "3,3,3,3,3,3");
}

TEST_F(CacheConsistencyTest, AKeptPageReachesASlowReaderWholeWhileAnotherProgramReplacesIt)
{
    // Exactly at the row limit; one byte more, as in Streamed, is above it. The constant hides the
    // fixture's Kept method, so the calls below use this->Kept.
    constexpr std::size_t Kept = CHotRows::RowLimitBytes;
    constexpr std::size_t Streamed = CHotRows::RowLimitBytes + 1;
    StorePage("http://example.org/kept", Kept, 'a');
    StorePage("http://example.org/streamed", Streamed, 'a');
    EXPECT_EQ(Body(Get("http://example.org/kept")).size(), Kept);
    EXPECT_EQ(Body(Get("http://example.org/streamed")).size(), Streamed);
    ASSERT_TRUE(this->Kept("http://example.org/kept"));
    EXPECT_FALSE(this->Kept("http://example.org/streamed")) << "a page above the row limit is not kept";

    for (const auto& [url, size] :
         {std::pair{"http://example.org/kept", Kept}, {"http://example.org/streamed", Streamed}}) {
        SCOPED_TRACE(url);
        // The first byte is read from the row, so the whole-body check compares against what the
        // row held when the slow request began.
        const std::string letter =
            Query(std::string("SELECT substr(Content, 1, 1) FROM Cache WHERE URL = '") + url + "'");
        const int slow = SendRequest(m_port, url, 4096);
        ASSERT_GE(slow, 0);
        std::string received = test::ReceiveSome(slow, 1000, 2000);
        ASSERT_EQ(received.substr(0, 15), "HTTP/1.0 200 OK");
        Pump(50);
        // Replaced twice, each seen at once; the kept version the slow reader has goes from memory.
        for (const char* next : {"b", "c"}) {
            Exec("UPDATE Cache SET Content = CAST(replace(hex(zeroblob(" + std::to_string(size) +
                 ")), '00', '" + next + "') AS BLOB) WHERE URL = '" + url + "'");
            const std::string replaced = Get(url);
            EXPECT_TRUE(Body(replaced) == std::string(size, next[0])) << Head(replaced);
        }
        // Each page is sent whole in the version it had at the start, whether kept in memory or
        // streamed.
        received += ReadAll(slow, 20000);
        ::close(slow);
        const std::string body = Body(received);
        EXPECT_EQ(body.size(), size);
        EXPECT_EQ(body.find_first_not_of(letter[0]), std::string::npos)
            << "spliced at " << body.find_first_not_of(letter[0]);
        Exec(std::string("UPDATE Cache SET Content = CAST(replace(hex(zeroblob(") + std::to_string(size) +
             ")), '00', 'a') AS BLOB) WHERE URL = '" + url + "'");
    }
    Pump(300);
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/kept'"), "4");
    // Each page has four full replies: the first Get, the slow download and two replaced Gets.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE URL = 'http://example.org/streamed'"), "4");
}

} // namespace
} // namespace lw
