// The proxy connection end to end: a real listener on loopback, a real SQLite cache file, and
// a second database connection that checks the table as another program would.
#include "app/VeduZovDoc.h"
#include "cache/CacheTable.h"
#include "proxy/ProxyHandler.h"
#include "proxy/RequestFilter.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "server/HttpDate.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QDate>
#include <QLocale>
#include <QSettings>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

class CTestDoc : public CVeduZovDoc
{
public:
    using CVeduZovDoc::CVeduZovDoc;
    void SetSendPending() override { ++m_sendPendingCalls; }
    // Answers at once, counting calls. There is never a held reply in this fixture.
    void RequestRetrieval(std::chrono::milliseconds /*wait*/, RetrievalDone done) override
    {
        ++m_retrievals;
        // The pass commits what it stores before deleting a reply: no transaction may be open.
        m_transactionOpenAtRetrieval = sqlite3_get_autocommit(CacheDatabase().Handle()) == 0;
        done(RetrievalOutcome::Finished);
    }
    int m_retrievals = 0;
    bool m_transactionOpenAtRetrieval = false;
    // Tests set `m_factory` to swap in a handler subclass for the next connection; while it is
    // empty, the document's own handler is used.
    std::unique_ptr<CRequestHandler> CreateHandler() override
    {
        return m_factory ? m_factory(this) : CVeduZovDoc::CreateHandler();
    }
    int m_sendPendingCalls = 0;
    std::function<std::unique_ptr<CRequestHandler>(CTestDoc*)> m_factory;
    // The default list, whatever the settings of the machine running the test say.
    const CRequestFilter& RequestFilter() override { return m_filter; }
    // Built from the default patterns. Tests replace it to try other lists or page modes.
    CRequestFilter m_filter{CRequestFilter::DefaultPatterns()};
};

struct Reply
{
    std::string head;
    std::string body;
    bool Has(const std::string& text) const { return head.find(text) != std::string::npos; }
    std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
};

// Same split as the server's reply: the head keeps the CRLF of its last header, and the body
// starts after the blank line.
Reply Split(const std::string& raw)
{
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return {raw, {}};
    return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

class ProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_doc.CacheDatabase().Open(m_path));
        ASSERT_EQ(sqlite3_open(m_path.c_str(), &m_reader), SQLITE_OK);
        // Port 0 lets the system choose a free port, which `ListeningPort` then reports.
        m_doc.SetPort(0);
        ASSERT_TRUE(m_doc.StartListening());
        m_port = m_doc.ListeningPort();
    }
    void TearDown() override
    {
        m_doc.StopListening();
        sqlite3_close(m_reader);
    }

    Reply Get(const std::string& url, const std::string& headers = "")
    {
        return Send({"GET " + url + " HTTP/1.0\r\n" + headers + "\r\n"});
    }
    // Sends each chunk as its own write and returns whatever came back. The short pump afterwards
    // lets the server finish its round before the test queries the table.
    Reply Send(const std::vector<std::string>& chunks, test::ExchangeOptions options = {})
    {
        Reply reply = Split(test::Exchange(m_port, chunks, options));
        test::PumpServer(2);
        return reply;
    }

    // Runs SQL on the checking connection; gives the first column of the first row.
    std::string Query(const std::string& sql) { return test::QueryValue(m_reader, sql); }
    void Exec(const std::string& sql) { test::ExecSql(m_reader, sql); }

    // Inserts an available row (status 1, no responses yet). `serviceEnd` is spliced into the SQL
    // as written, so callers pass a quoted literal or `NULL`. A missing content type leaves `?3`
    // unbound, which SQLite treats as NULL.
    int StoreAvailable(const std::string& url, const std::string& content,
                       const char* serviceEnd = "'2026-01-02 03:04:06'",
                       const std::optional<std::string>& contentType = std::nullopt)
    {
        const std::string sql =
            std::string("INSERT INTO Cache (Request, URL, ServiceStart, ServiceEnd, Responses, Status, "
                        "Content, ContentType) VALUES ('2026-01-01 00:00:00', ?1, '2026-01-01 00:00:01', ") +
            serviceEnd + ", 0, 1, ?2, ?3)";
        const CPreparedStatement owned = test::PrepareSql(m_reader, sql);
        sqlite3_stmt* statement = owned.get();
        sqlite3_bind_text(statement, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        // Bound as a blob with an explicit length, so zero bytes inside the content are stored
        // intact.
        sqlite3_bind_blob(statement, 2, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
        if (contentType)
            sqlite3_bind_text(statement, 3, contentType->c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        // Returns the highest ID, which is the row just inserted because the tests insert one row
        // at a time.
        return std::stoi(Query("SELECT max(ID) FROM Cache"));
    }

    test::CTempDir m_dir;
    std::string m_path;
    CRecordedMessages m_messages;
    // `m_messages` is declared first, so it exists before the document that is given it.
    CTestDoc m_doc{m_messages};
    sqlite3* m_reader = nullptr;
    int m_port = 0;
};

TEST_F(ProxyTest, NewUrlIsQueuedThenReportedInProcess)
{
    const Reply first = Get("http://example.org/x");
    EXPECT_EQ(first.StatusLine(), "HTTP/1.0 404 Not Found");
    // The reply has no Content-type or length; the waiting page ends when the connection closes.
    EXPECT_FALSE(first.Has("Content-type")) << "waiting pages end with the connection";
    EXPECT_NE(first.body.find("<title>Request successfully sent.</title>"), std::string::npos);
    EXPECT_NE(
        first.body.find("<font color=\"#0000FF\">http://example.org/x</font> was successfully sent to the "
                        "<font color=\"#FF0000\"></font> mail robot."),
        std::string::npos);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "1");
    // Status 2 with no responses: the row is queued, not served.
    EXPECT_EQ(Query("SELECT Status || '/' || Responses FROM Cache WHERE URL='http://example.org/x'"), "2/0");
    EXPECT_EQ(Query("SELECT ServiceStart IS NULL AND Content IS NULL FROM Cache"), "1");
    EXPECT_EQ(m_doc.m_sendPendingCalls, 1);

    const std::string id = Query("SELECT ID FROM Cache");
    // Both waiting pages are shown at the page's own address: their links carry no token.
    const auto offersModes = [&id](const std::string& body) {
        return body.find("mode.lwx?rid=" + id + "&amp;mode=text\"") != std::string::npos &&
               body.find("mode.lwx?rid=" + id + "&amp;mode=full\"") != std::string::npos &&
               body.find("token=") == std::string::npos;
    };
    EXPECT_TRUE(offersModes(first.body)) << first.body;
    // The request date is shown in the system locale's short format, so the expected text is built
    // the same way.
    const std::string today =
        QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat).toStdString();
    const Reply second = Get("http://example.org/x");
    EXPECT_EQ(second.StatusLine(), "HTTP/1.0 404 Not Found");
    EXPECT_NE(second.body.find("<title>Request in process.</title>"), std::string::npos);
    // With ServiceStart still NULL, the mailing date is empty, so the sentence ends right before
    // `</h3>`.
    EXPECT_NE(second.body.find("was already requested on " + today + ", and sent to the mail robot on </h3>"),
              std::string::npos)
        << second.body;
    EXPECT_NE(second.body.find("refresh.lwx?rid=" + id + "\""), std::string::npos);
    EXPECT_NE(second.body.find("delete.lwx?rid=" + id + "\""), std::string::npos);
    EXPECT_TRUE(offersModes(second.body)) << second.body;
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "1");
    // Still 1: asking again for a queued page does not queue it again.
    EXPECT_EQ(m_doc.m_sendPendingCalls, 1);

    // Setting status 3 and a ServiceStart makes the page report that mailing date.
    Exec("UPDATE Cache SET Status = 3, ServiceStart = '2025-07-08 09:10:11'");
    const std::string mailed =
        QLocale::system().toString(QDate(2025, 7, 8), QLocale::ShortFormat).toStdString();
    const Reply third = Get("http://example.org/x");
    EXPECT_NE(third.body.find("sent to the mail robot on " + mailed + "</h3>"), std::string::npos)
        << third.body;
}

// A new request is asked in the mode of the settings; a mode the file does not name (missing or
// edited by hand) is the default, lean.
TEST_F(ProxyTest, NewRequestsTakeThePageModeOfTheSettings)
{
    // Each case pairs what the settings file holds with the mode stored for a new request. A
    // leading space and capitals are accepted, and an unknown word falls back to lean.
    const struct
    {
        const char* setting; // nullptr: not in the file
        const char* mode;
    } cases[] = {{"text", "text"}, {" Full", "full"}, {nullptr, "lean"}, {"reader", "lean"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "(none)");
        // Each case writes its own file, so a value from an earlier case cannot carry over into a
        // case that writes nothing.
        QSettings settings(QString::fromStdString(m_dir.File("Settings" + std::to_string(n) + ".ini")),
                           QSettings::IniFormat);
        if (c.setting != nullptr)
            settings.setValue(PageModeKey(), QString::fromUtf8(c.setting));
        // The page mode travels with the filter, so the document picks it up on the next request.
        m_doc.m_filter = CRequestFilter::FromSettings(settings);
        const std::string url = "http://modes.example/" + std::to_string(n++);
        Get(url);
        EXPECT_EQ(Query("SELECT Mode FROM Cache WHERE URL = '" + url + "'"), c.mode);
    }
}

TEST_F(ProxyTest, RequestsOfOneRoundAreAllStoredWhenAnswered)
{
    // Several requests in one round share one commit; none of their replies may leave before it.
    std::vector<int> clients;
    // All five requests are sent before any reply is read, so the server handles them in one round
    // and one commit.
    for (int i = 0; i < 5; ++i) {
        const int fd = test::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET http://example.org/batch" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    // Each reply is read and then the table is queried without running the server again. The row
    // is visible only if the commit happened before the reply left.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string reply = test::ReceiveSome(clients[i], 1, 2000);
        EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
        // No pumping here: the row must already be visible to another program.
        EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE URL = 'http://example.org/batch" +
                        std::to_string(i) + "'"),
                  "1");
        ::close(clients[i]);
    }
}

TEST_F(ProxyTest, NewPagesPageReadsTheInboxFirst)
{
    // An ordinary request never starts a retrieval. Only the new-pages page does.
    Get("http://example.org/other");
    EXPECT_EQ(m_doc.m_retrievals, 0);
    Get("http://localserver/new.lwx?id=3&sts=1");
    EXPECT_EQ(m_doc.m_retrievals, 1);
    EXPECT_FALSE(m_doc.m_transactionOpenAtRetrieval);
}

TEST_F(ProxyTest, WaitingPagesEscapeTheUrl)
{
    const Reply reply = Get("http://example.org/<script>alert(1)</script>");
    EXPECT_EQ(reply.body.find("<script>"), std::string::npos);
    EXPECT_NE(reply.body.find("http://example.org/&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

TEST_F(ProxyTest, AvailableRowIsServedAndCountedOnce)
{
    const int id = StoreAvailable("http://example.org/page", "<html>hello</html>");
    // The Date is the clock at the reply, which lies between these two readings.
    const std::time_t before = std::time(nullptr);
    const Reply reply = Get("http://example.org/page");
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    std::time_t lastWrite = 0;
    // Converts the stored time to UTC, which is the time `Last-Modified` must carry.
    ASSERT_TRUE(StoredTimeToUtc("2026-01-02 03:04:06", lastWrite));
    const std::size_t dateAt = reply.head.find("Date: ");
    ASSERT_NE(dateAt, std::string::npos);
    // `dateAt + 6` skips `Date: `, and the value runs up to the next CRLF.
    const std::string date = reply.head.substr(dateAt + 6, reply.head.find("\r\n", dateAt) - dateAt - 6);
    const auto sent = ParseHttpDate(date);
    ASSERT_TRUE(sent) << date;
    EXPECT_GE(*sent, before);
    EXPECT_LE(*sent, after);
    // Compares the whole head: the header order and that nothing else is present. The length 18 is
    // the size of the stored content.
    EXPECT_EQ(reply.head, "HTTP/1.0 200 OK\r\nServer: MURO-Letterweb/0.1.1\r\nDate: " + date +
                              "\r\nContent-type: text/html\r\nContent-length: 18\r\nLast-Modified: " +
                              HttpDateText(lastWrite) + "\r\n");
    EXPECT_EQ(reply.body, "<html>hello</html>");
    // Counted once for the one full reply.
    EXPECT_EQ(Query("SELECT Responses FROM Cache WHERE ID=" + std::to_string(id)), "1");
    EXPECT_FALSE(Query("SELECT LastResponse FROM Cache").empty());
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
}

// Each page is served as the type it was stored with, small pages and streamed ones alike; rows
// without one, and types no header may carry, are served as HTML.
TEST_F(ProxyTest, ContentTypeComesFromTheRow)
{
    // Larger than `InlineContentBytes`, so this case goes through the streamed path.
    const std::string large(CProxyHandler::InlineContentBytes + 5000, '\0');
    struct CTypeCase
    {
        const char* url;
        std::optional<std::string> stored;
        std::string content;
        std::string header;
    };
    // The PNG case is built with an explicit length so its trailing zero byte is kept. Missing
    // types, and types containing a line break that would add a header, fall back to `text/html`.
    const CTypeCase cases[] = {
        {"http://t.example/png", "image/png", std::string("\x89PNG\r\n\x1a\n\0", 9), "image/png"},
        {"http://t.example/latin1", "text/html; charset=iso-8859-1", "<p>Caf\xe9</p>",
         "text/html; charset=iso-8859-1"},
        {"http://t.example/none", std::nullopt, "<p>old row</p>", "text/html"},
        {"http://t.example/broken", "text/plain\r\nSet-Cookie: x=1", "x", "text/html"},
        {"http://t.example/large.pdf", "application/pdf", large, "application/pdf"},
    };
    for (const CTypeCase& c : cases) {
        StoreAvailable(c.url, c.content, "'2026-01-02 03:04:06'", c.stored);
        const Reply reply = Get(c.url);
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK") << c.url;
        EXPECT_TRUE(reply.Has("\r\nContent-type: " + c.header + "\r\n")) << c.url << "\n" << reply.head;
        // The line break in the stored type must not turn into a header of its own.
        EXPECT_FALSE(reply.Has("Set-Cookie")) << c.url;
        EXPECT_TRUE(reply.body == c.content) << c.url;
    }
}

// What is not worth a mail gets a 404 that says so: no row, no mail, and a line in the hit log.
// What is stored already is served all the same.
TEST_F(ProxyTest, RequestsNotWorthAMailAreNotQueued)
{
    // `*` matches any run of characters and each `?` exactly one character, so the last pattern
    // needs exactly three after `track=`.
    m_doc.m_filter = CRequestFilter({"*/favicon.ico", "http://ads.example/*", "*.gif?track=???"});
    struct CFilterCase
    {
        std::string url;
        std::string headers;
        std::string why;
    };
    // The second case shows matching ignores case. The last two are refused for their prefetch
    // headers, not for their address.
    const CFilterCase cases[] = {
        {"http://example.org/favicon.ico", "", "*/favicon.ico"},
        {"http://EXAMPLE.org/sub/FAVICON.ICO", "", "*/favicon.ico"},
        {"http://ads.example/banner", "", "http://ads.example/*"},
        {"http://example.org/a.gif?track=abc", "", "*.gif?track=???"},
        {"http://example.org/next", "Purpose: prefetch\r\n", "prefetch"},
        {"http://example.org/later", "Sec-Purpose: prefetch;prerender\r\n", "prefetch"},
    };
    for (const CFilterCase& c : cases) {
        const Reply reply = Get(c.url, c.headers);
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 404 Not Found") << c.url;
        EXPECT_NE(reply.body.find("was not mailed"), std::string::npos) << c.url;
        // The refusal names the pattern or reason that matched.
        EXPECT_NE(reply.body.find(c.why), std::string::npos) << c.url << "\n" << reply.body;
    }
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
    // Each refused request is still recorded as a hit, with status 404.
    ASSERT_EQ(m_doc.HitQueue().size(), std::size(cases));
    for (const CRequestRef& hit : m_doc.HitQueue())
        EXPECT_EQ(hit->m_status, 404u);

    // Near misses are requested as usual; a stored icon is served.
    EXPECT_NE(Get("http://example.org/a.gif?track=abcd").body.find("successfully sent"), std::string::npos);
    EXPECT_NE(Get("http://example.org/favicon.ico.html").body.find("successfully sent"), std::string::npos);
    StoreAvailable("http://stored.example/favicon.ico", "ICON", "'2026-01-02 03:04:06'", "image/x-icon");
    const Reply stored = Get("http://stored.example/favicon.ico");
    EXPECT_EQ(stored.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(stored.body, "ICON");
    // Three rows: the two near misses queued and the stored icon.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "3");
}

TEST_F(ProxyTest, LastModifiedKeepsTwoSecondResolution)
{
    // An odd second is reported one second earlier, so 03:04:07 becomes 03:04:06 in the header.
    StoreAvailable("http://example.org/odd", "x", "'2026-01-02 03:04:07'");
    std::time_t even = 0;
    ASSERT_TRUE(StoredTimeToUtc("2026-01-02 03:04:06", even));
    EXPECT_TRUE(Get("http://example.org/odd").Has("Last-Modified: " + HttpDateText(even) + "\r\n"));
}

TEST_F(ProxyTest, ConditionalRequests)
{
    StoreAvailable("http://example.org/c", "content");
    std::time_t stored = 0;
    ASSERT_TRUE(StoredTimeToUtc("2026-01-02 03:04:06", stored));
    struct ConditionalCase
    {
        std::string since;
        const char* status;
    };
    // Same time and later give 304. Two seconds earlier, or a date that cannot be parsed, give the
    // full page.
    const ConditionalCase cases[] = {
        {HttpDateText(stored), "HTTP/1.0 304 Not Modified"},
        {HttpDateText(stored + 60), "HTTP/1.0 304 Not Modified"},
        {HttpDateText(stored - 2), "HTTP/1.0 200 OK"},
        {"not a date", "HTTP/1.0 200 OK"},
    };
    for (const ConditionalCase& c : cases) {
        SCOPED_TRACE(c.since);
        const Reply reply = Get("http://example.org/c", "If-Modified-Since: " + c.since + "\r\n");
        EXPECT_EQ(reply.StatusLine(), c.status);
        if (std::string(c.status).find("304") != std::string::npos) {
            EXPECT_TRUE(reply.body.empty());
            EXPECT_FALSE(reply.Has("Content-length"));
        } else {
            EXPECT_EQ(reply.body, "content");
        }
    }
    // Two: the two 200 replies. The 304 replies are not counted.
    EXPECT_EQ(Query("SELECT Responses FROM Cache"), "2") << "only full replies count";
}

TEST_F(ProxyTest, RowWithoutStoredTimeIsNeverAnswered304)
{
    // With no ServiceEnd there is nothing to compare, so the page is sent in full and without
    // `Last-Modified`.
    StoreAvailable("http://example.org/t", "content", "NULL");
    const Reply reply =
        Get("http://example.org/t", "If-Modified-Since: " + HttpDateText(std::time(nullptr)) + "\r\n");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_FALSE(reply.Has("Last-Modified"));
    EXPECT_EQ(reply.body, "content");
}

TEST_F(ProxyTest, EmptyContentIsServedButNotCounted)
{
    StoreAvailable("http://example.org/empty", "");
    const Reply reply = Get("http://example.org/empty");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_TRUE(reply.Has("Content-length: 0\r\n"));
    EXPECT_TRUE(reply.body.empty());
    // An empty page is served but does not raise the count.
    EXPECT_EQ(Query("SELECT Responses FROM Cache"), "0");
}

TEST_F(ProxyTest, GeneratedPageRowIsServedLikeAStoredPage)
{
    Exec("INSERT INTO Cache (Request, URL, Responses, Status, ServiceEnd, Content) VALUES "
         "('2026-01-01 00:00:00', 'http://somewhere/gen', 0, 4, '2026-01-01 00:00:00', 'generated')");
    const Reply reply = Get("http://somewhere/gen");
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.body, "generated");
    // Not a page of ours by name, so the row stays: only rows our pages generate are removed.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "1");
}

TEST_F(ProxyTest, OtherMethodsAndBodiesGet501AndTouchNothing)
{
    StoreAvailable("http://example.org/a", "A");
    // Covers HEAD, POST with and without a body, GET with a body, a negative length, a huge
    // length, a leading blank line and an unknown method.
    const std::vector<std::string> requests = {
        "HEAD http://example.org/a HTTP/1.0\r\n\r\n",
        "POST http://example.org/a HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
        "POST http://example.org/a HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
        "GET http://example.org/a HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
        "GET http://example.org/a HTTP/1.0\r\nContent-Length: -5\r\n\r\n",
        "GET http://example.org/a HTTP/1.0\r\nContent-Length: 10000000\r\n\r\n",
        "\r\nGET http://example.org/a HTTP/1.0\r\n\r\n",
        "BREW http://example.org/new HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        const Reply reply = Send({request});
        EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 501 Not Implemented");
        EXPECT_TRUE(reply.body.empty());
    }
    // One row and no responses: none of these requests served or queued anything.
    EXPECT_EQ(Query("SELECT count(*) || '/' || sum(Responses) FROM Cache"), "1/0");
    EXPECT_EQ(m_doc.m_sendPendingCalls, 0);
}

TEST_F(ProxyTest, LowerCaseGetIsServed)
{
    StoreAvailable("http://example.org/a", "A");
    EXPECT_EQ(Send({"get http://example.org/a HTTP/1.0\r\n\r\n"}).body, "A");
}

TEST_F(ProxyTest, UrlsMatchExactly)
{
    StoreAvailable("http://example.org/dir/", "with slash");
    EXPECT_EQ(Get("http://example.org/dir/").body, "with slash");
    EXPECT_EQ(Get("http://example.org/dir").StatusLine(), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(Get("http://example.org/DIR/").StatusLine(), "HTTP/1.0 404 Not Found");
    // A path without scheme and host is not found either, and is queued as written.
    EXPECT_EQ(Get("/plain/path").StatusLine(), "HTTP/1.0 404 Not Found");
    // The three misses were queued in the order they were asked, each as its own row.
    EXPECT_EQ(
        Query("SELECT group_concat(URL, ' ') FROM (SELECT URL FROM Cache WHERE Status = 2 ORDER BY ID)"),
        "http://example.org/dir http://example.org/DIR/ /plain/path");
}

TEST_F(ProxyTest, RequestSplitOverManyWritesIsOneRequest)
{
    StoreAvailable("http://example.org/split", "split page");
    const std::string request = "GET http://example.org/split HTTP/1.0\r\nUser-Agent: test\r\n\r\n";
    std::vector<std::string> chunks;
    // One byte per write, so the server has to assemble the request across many reads.
    for (char c : request)
        chunks.emplace_back(1, c);
    EXPECT_EQ(Send(chunks).body, "split page");
}

TEST_F(ProxyTest, LargePageStreamsIntact)
{
    // Three full stream chunks plus a partial one, so the reply spans several chunks and ends
    // mid-chunk.
    std::string page(3 * CRequestSocket::StreamChunkBytes + 12345, '\0');
    // The repeating letter pattern makes a misplaced or dropped chunk show up as a differing body.
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<char>('a' + (i * 7) % 26);
    StoreAvailable("http://example.org/big", page);
    const Reply reply = Get("http://example.org/big");
    EXPECT_TRUE(reply.Has("Content-length: " + std::to_string(page.size()) + "\r\n"));
    EXPECT_TRUE(reply.body == page) << "body of " << reply.body.size() << " bytes differs";
    EXPECT_EQ(Query("SELECT Responses FROM Cache"), "1");
}

TEST_F(ProxyTest, ClientLeavingMidReplyLeavesTheCountAlone)
{
    // Large enough that the reply is still being streamed when the client resets the connection.
    StoreAvailable("http://example.org/huge", std::string(32 * 1024 * 1024, 'h'));
    const int fd = test::ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET http://example.org/huge HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string start = test::ReceiveSome(fd, 1, 2000);
    EXPECT_EQ(start.substr(0, 15), "HTTP/1.0 200 OK");
    // Reset rather than a polite close, as a browser does when the user stops a download.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    test::PumpServer(200);
    // No response counted and LastResponse still NULL, since the reply never finished.
    EXPECT_EQ(Query("SELECT Responses || '/' || ifnull(LastResponse, 'null') FROM Cache"), "0/null");
    // The server is still healthy afterwards.
    StoreAvailable("http://example.org/small", "ok");
    EXPECT_EQ(Get("http://example.org/small").body, "ok");
}

TEST_F(ProxyTest, ConnectionClosedBeforeAnyByteTouchesNothing)
{
    // Connections closed before sending anything create no rows and no hits.
    for (int i = 0; i < 3; ++i) {
        const int fd = test::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    test::PumpServer(50);
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
    EXPECT_TRUE(m_doc.HitQueue().empty());
}

TEST_F(ProxyTest, HalfClosedClientStillGetsASmallReply)
{
    StoreAvailable("http://example.org/half", "half");
    // The client shuts its sending side after the request, and the server still delivers the
    // reply.
    EXPECT_EQ(
        Send({"GET http://example.org/half HTTP/1.0\r\n\r\n"}, {.timeoutMs = 2000, .halfClose = true}).body,
        "half");
}

TEST_F(ProxyTest, EveryRequestIsRecordedAsAHit)
{
    StoreAvailable("http://example.org/a", "A");
    Get("http://example.org/a");
    Get("http://example.org/new");
    Send({"HEAD http://example.org/a HTTP/1.0\r\n\r\n"});
    ASSERT_EQ(m_doc.HitQueue().size(), 3u);
    // Hits keep request order: served, queued, and refused method.
    EXPECT_EQ(m_doc.HitQueue()[0]->m_status, 200u);
    EXPECT_EQ(m_doc.HitQueue()[1]->m_status, 404u);
    EXPECT_EQ(m_doc.HitQueue()[2]->m_status, 501u);
    EXPECT_EQ(m_doc.HitQueue()[0]->m_clientAddress, "127.0.0.1");
    for (const CRequestRef& hit : m_doc.HitQueue())
        EXPECT_TRUE(hit->m_finished);
    // Each call handles one pending hit and returns false once the queue is empty.
    while (m_doc.ProcessPendingHit()) {
    }
    EXPECT_TRUE(m_doc.HitQueue().empty());
}

TEST_F(ProxyTest, OversizedRequestLineGets400)
{
    // A request line of over 20000 characters is refused with 400 and nothing is stored.
    const Reply reply = Send({"GET http://example.org/" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

class COtherProgramDeletes : public CProxyHandler
{
public:
    // `other` is the test's second connection, standing for another program.
    COtherProgramDeletes(CProxyDocument* doc, sqlite3* other) : CProxyHandler(doc), m_other(other) {}

protected:
    bool ResolveTarget(const std::string& target) override
    {
        const bool found = CProxyHandler::ResolveTarget(target);
        // Deletes every row through the other connection right after the lookup; the lookup's
        // result is passed on unchanged.
        sqlite3_exec(m_other, "DELETE FROM CacheEntry", nullptr, nullptr, nullptr);
        return found;
    }

private:
    sqlite3* m_other;
};

// A connection whose row disappears right after the lookup found it. The answer is read in one
// transaction, so another program's delete cannot get in between; the program's own connection
// (a local page deleting the row, say) still can.
class CVanishingProxyHandler : public CProxyHandler
{
public:
    // Takes the document's own handle, so the delete below runs on the same connection that reads
    // the answer.
    explicit CVanishingProxyHandler(CProxyDocument* doc)
        : CProxyHandler(doc), m_db(doc->CacheDatabase().Handle())
    {}

protected:
    bool ResolveTarget(const std::string& target) override
    {
        const bool found = CProxyHandler::ResolveTarget(target);
        // On the same connection the delete is not kept out by the reading transaction, so the row
        // is gone before the reply is read.
        sqlite3_exec(m_db, "DELETE FROM CacheEntry", nullptr, nullptr, nullptr);
        return found;
    }

private:
    sqlite3* m_db;
};

TEST_F(ProxyTest, RowVanishingBeforeTheReplyGives503)
{
    StoreAvailable("http://example.org/gone", "soon gone");
    m_doc.m_factory = [](CTestDoc* doc) { return std::make_unique<CVanishingProxyHandler>(doc); };
    const Reply reply = Get("http://example.org/gone");
    // The row found by the lookup has vanished, so the reply is 503 with no body.
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 503 Service Unavailable");
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(ProxyTest, AnotherProgramsDeleteDoesNotTearAReplyApart)
{
    StoreAvailable("http://example.org/kept", "whole page");
    m_doc.m_factory = [this](CTestDoc* doc) { return std::make_unique<COtherProgramDeletes>(doc, m_reader); };
    const Reply reply = Get("http://example.org/kept");
    // The whole page arrives even though the other program's delete ran after the lookup.
    EXPECT_EQ(reply.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(reply.body, "whole page");
    // The delete still takes effect once the reply is done.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

TEST_F(ProxyTest, ClosedDatabaseGives500AndTheServerGoesOn)
{
    m_doc.CacheDatabase().Close();
    // With the database closed, the request fails with 500 rather than ending the server.
    EXPECT_EQ(Get("http://example.org/a").StatusLine(), "HTTP/1.0 500 Internal Server Error");
    ASSERT_TRUE(m_doc.CacheDatabase().Open(m_path));
    // After reopening, the same address is unknown and gets the ordinary waiting page.
    EXPECT_EQ(Get("http://example.org/a").StatusLine(), "HTTP/1.0 404 Not Found");
}

} // namespace
} // namespace lw
