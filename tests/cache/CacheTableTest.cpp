// The cache recordsets on a real SQLite file.
#include "cache/CacheTable.h"

#include "cache/HeldResources.h"
#include "cache/MailTally.h"
#include "cache/PendingRequests.h"
#include "cache/RsetBrowse.h"
#include "lean/LeanKey.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sqlite3.h>
#include <vector>

namespace lw {
namespace {

// The fixture keeps the file path so that a test can close the database and open it again.
class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_db.Open(m_path));
    }
    // These helpers go straight to the SQLite handle, to check what the recordsets wrote.
    std::string Value(const std::string& sql) { return test::QueryValue(m_db.Handle(), sql); }
    void Exec(const std::string& sql) { test::ExecSql(m_db.Handle(), sql); }

    test::CTempDir m_dir;
    std::string m_path;
    CCacheDatabase m_db;
};

// Create refuses an empty path and an existing file, with "exists" in its error. Open refuses an
// empty path, a missing file and a file that is not a database, leaving IsOpen false.
TEST(CacheDatabase, CreateAndOpenRefuseWhatIsNotACache)
{
    test::CTempDir dir;
    std::string error;
    EXPECT_FALSE(CCacheDatabase::Create("", &error));
    ASSERT_TRUE(CCacheDatabase::Create(dir.File("a.db"), &error)) << error;
    EXPECT_FALSE(CCacheDatabase::Create(dir.File("a.db"), &error)) << "an existing file is never replaced";
    EXPECT_NE(error.find("exists"), std::string::npos);

    CCacheDatabase db;
    EXPECT_FALSE(db.Open("", &error));
    EXPECT_FALSE(db.Open(dir.File("missing.db"), &error));
    EXPECT_FALSE(std::ifstream(dir.File("missing.db")).good()) << "opening never creates the file";
    std::ofstream(dir.File("junk.db")) << "this is not a database";
    EXPECT_FALSE(db.Open(dir.File("junk.db"), &error));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(db.Open(dir.File("a.db"), &error)) << error;
    // A table made while the database was open throws CDbError once it is used after Close.
    CCacheTable closedUse(db);
    db.Close();
    int id = 0, status = 0;
    EXPECT_THROW(closedUse.LookupUrl("http://x/", id, status), CDbError);
}

// The first lookup of an unknown URL adds the row and reports status 0, meaning it was not there
// before. The second lookup finds that same row pending.
TEST_F(CacheTest, LookupAddsOnePendingRowOnce)
{
    CCacheTable table(m_db);
    int id = 0, status = -1;
    EXPECT_EQ(table.LookupUrl("http://a/", id, status), AttributesAbsent);
    EXPECT_EQ(status, 0);
    const int first = id;
    EXPECT_EQ(table.LookupUrl("http://a/", id, status), AttributesAbsent);
    EXPECT_EQ(status, StatusPending);
    EXPECT_EQ(id, first);
    // "1201" reads as one row, Status 2 (pending), 0 responses and a null ServiceStart (1).
    EXPECT_EQ(Value("SELECT count(*) || Status || Responses || (ServiceStart IS NULL) FROM Cache"), "1201");
    EXPECT_FALSE(Value("SELECT Request FROM Cache").empty());
}

// A status-0 row written directly is invisible: FindById returns 0, RequestAgain and DeleteRequest
// refuse it, and a lookup adds a second row rather than reuse it.
TEST_F(CacheTest, StatusZeroRowsAreInvisible)
{
    Exec("INSERT INTO Cache (URL, Status, Responses) VALUES ('http://z/', 0, 0)");
    const int zeroId = std::stoi(Value("SELECT ID FROM Cache"));
    CCacheTable table(m_db);
    EXPECT_EQ(table.FindById(zeroId), 0);
    EXPECT_FALSE(table.RequestAgain(zeroId));
    EXPECT_FALSE(table.DeleteRequest(zeroId));
    int id = 0, status = -1;
    table.LookupUrl("http://z/", id, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(id, zeroId);
    table.LookupUrl("http://z/", id, status);
    EXPECT_EQ(status, StatusPending) << "the live row is found past the stray one";
    EXPECT_EQ(Value("SELECT count(*) FROM Cache"), "2");
}

TEST_F(CacheTest, StoreContentCompletesRows)
{
    CCacheTable table(m_db);
    table.StoreContent("http://new/", "page", false);
    // "11page" is Status 1, then ServiceStart equal to ServiceEnd (true, 1) for a URL stored
    // without a request, then the content.
    EXPECT_EQ(Value("SELECT Status || (ServiceStart = ServiceEnd) || CAST(Content AS TEXT) FROM Cache"),
              "11page");

    // A row already requested keeps its own ServiceStart and ContentProvider when its content
    // arrives; only its Status becomes 1.
    Exec("INSERT INTO Cache (URL, Status, Responses, ServiceStart, ContentProvider) VALUES "
         "('http://req/', 3, 0, '2020-01-01 00:00:00', 'agora')");
    table.StoreContent("http://req/", "answer", false);
    EXPECT_EQ(Value("SELECT Status || ServiceStart || ContentProvider FROM Cache WHERE URL='http://req/'"),
              "12020-01-01 00:00:00agora");

    // The local flag stores the row with Status 4.
    table.StoreContent("http://local/", "generated", true);
    EXPECT_EQ(Value("SELECT Status FROM Cache WHERE URL='http://local/'"), "4");

    // Empty content is stored as a zero-length blob, not as NULL.
    table.StoreContent("http://empty/", "", false);
    EXPECT_EQ(Value("SELECT typeof(Content) || length(Content) FROM Cache WHERE URL='http://empty/'"),
              "blob0");
}

TEST_F(CacheTest, RequestAgainAndDelete)
{
    CCacheTable table(m_db);
    table.StoreContent("http://a/", "old content", false);
    const int id = std::stoi(Value("SELECT ID FROM Cache"));
    table.CountResponse(id);
    // Asking again makes the row pending (2) and resets its responses to 0, but it keeps the old
    // content: "20old content".
    EXPECT_TRUE(table.RequestAgain(id));
    EXPECT_EQ(Value("SELECT Status || Responses || CAST(Content AS TEXT) FROM Cache"), "20old content");
    EXPECT_TRUE(table.DeleteRequest(id));
    // A second delete of the same ID finds nothing and returns false.
    EXPECT_FALSE(table.DeleteRequest(id));
    EXPECT_EQ(Value("SELECT count(*) FROM Cache"), "0");
}

// The content as the server sends a page too large to come with its lookup: a stream with a
// read transaction of its own.
std::string ReadWhole(CContentStream& stream, std::size_t chunk,
                      const std::function<void()>& betweenReads = {})
{
    std::string read;
    std::vector<char> buffer(chunk);
    // Reads until Read returns 0. After each non-empty read it calls betweenReads, which lets a
    // test write to the database while the stream is open.
    for (;;) {
        const std::size_t count = stream.Read(buffer.data(), buffer.size());
        if (count == 0)
            return read;
        read.append(buffer.data(), count);
        if (betweenReads)
            betweenReads();
    }
}

TEST_F(CacheTest, StreamGivesTheContentInBytesToTheEnd)
{
    // Bytes that are not text: a NUL, UTF-8 and a lone high byte. The size counts bytes.
    const std::string page = std::string("a\0b\xc3\xa9", 5) + "\xff" + "0123456789";
    CCacheTable table(m_db);
    table.StoreContent("http://a/", page, false, "text/plain; charset=utf-8");
    int id = -1;
    ASSERT_EQ(table.FindByUrl("http://a/", &id), StatusAvailable);
    const auto stream = m_db.OpenContentStream(id);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Size(), 16);
    EXPECT_EQ(stream->Status(), StatusAvailable);
    EXPECT_EQ(stream->ContentType(), "text/plain; charset=utf-8");
    EXPECT_FALSE(stream->ServiceEnd().empty());
    char buffer[64];
    // 4 bytes, then the remaining 12, then 0 once the end is reached.
    EXPECT_EQ(stream->Read(buffer, 4), 4u);
    EXPECT_EQ(stream->Read(buffer + 4, sizeof buffer - 4), 12u)
        << "a larger capacity gives exactly the remainder";
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::string(buffer, 16), page);
    // An ID with no row gives no stream rather than an empty one.
    EXPECT_EQ(m_db.OpenContentStream(12345), nullptr) << "no row, no stream";
}

TEST_F(CacheTest, StreamSurvivesHitCountsOnTheSameRow)
{
    // 300000 bytes read 4096 at a time take 74 reads: 73 full reads and one of 992 bytes. Each
    // read is followed by a hit count written and flushed on the same row.
    const std::string page(300000, 'p');
    CCacheTable writer(m_db);
    writer.StoreContent("http://a/", page, false);
    int id = -1;
    writer.FindByUrl("http://a/", &id);
    const auto stream = m_db.OpenContentStream(id);
    EXPECT_EQ(ReadWhole(*stream, 4096,
                        [&] {
                            writer.CountResponse(id); // rewrites the row under the open read
                            m_db.FlushCounts();
                        }),
              page);
}

TEST_F(CacheTest, StreamIsOneVersionWholeNeverSpliced)
{
    // Replaced and then deleted while half read: the reader still gets the version it began
    // with, every byte of it, and nothing of the new one.
    CCacheTable writer(m_db);
    writer.StoreContent("http://a/", std::string(300000, 'a'), false);
    int id = -1;
    writer.FindByUrl("http://a/", &id);
    const auto stream = m_db.OpenContentStream(id);
    int reads = 0;
    // The second read is followed by a replacement with 200000 'b' bytes, and the third by the
    // row's deletion. The stream still yields all 300000 'a' bytes.
    const std::string read = ReadWhole(*stream, 4096, [&] {
        if (++reads == 2)
            writer.StoreContent("http://a/", std::string(200000, 'b'), false);
        if (reads == 3)
            writer.DeleteRequest(id);
    });
    EXPECT_EQ(read, std::string(300000, 'a'));
    // The next reader sees what is there now.
    EXPECT_EQ(m_db.OpenContentStream(id), nullptr);
}

TEST_F(CacheTest, LastModifiedTimesHaveTwoSecondResolution)
{
    std::time_t utc = 0;
    // 05:06:07 comes back as 05:06:06, so an odd second is rounded down to the even one.
    ASSERT_TRUE(StoredTimeToUtc("2026-03-04 05:06:07", utc));
    // tm_year counts from 1900 and tm_mon from 0, so these fields mean 4 March 2026. mktime reads
    // them as local time, and tm_isdst -1 lets it decide daylight saving.
    std::tm expected{};
    expected.tm_year = 126;
    expected.tm_mon = 2;
    expected.tm_mday = 4;
    expected.tm_hour = 5;
    expected.tm_min = 6;
    expected.tm_sec = 6;
    expected.tm_isdst = -1;
    EXPECT_EQ(utc, std::mktime(&expected));
    EXPECT_FALSE(StoredTimeToUtc("1979-12-31 23:59:59", utc)) << "before 1980 has no DOS date";
    EXPECT_FALSE(StoredTimeToUtc("", utc)) << "a null time";
}

TEST_F(CacheTest, PendingRowsAreWalkedAndMarked)
{
    CCacheTable table(m_db);
    int id = 0, status = 0;
    for (const char* url : {"http://1/", "http://2/", "http://3/"})
        table.LookupUrl(url, id, status);
    table.StoreContent("http://done/", "x", false);
    CPendingRequests pending(m_db);
    pending.Open();
    // Its page arrives while the walk is under way: marking it as mailed must not hide the page.
    table.StoreContent("http://3/", "arrived", false);
    std::vector<std::string> seen;
    while (!pending.IsEOF()) {
        seen.push_back(pending.m_url);
        if (pending.m_url != "http://2/") {
            pending.Edit();
            pending.m_serviceStart = "2026-01-01 10:00:00";
            pending.m_status = StatusRequested;
            pending.m_contentProvider = "a-router-name-longer-than-ten";
            pending.Update();
        }
        pending.MoveNext();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"http://1/", "http://2/", "http://3/"}));
    EXPECT_EQ(Value("SELECT group_concat(URL || ContentProvider, ',') FROM Cache WHERE Status = 3"),
              "http://1/a-router-n");
    EXPECT_EQ(Value("SELECT URL FROM Cache WHERE Status = 2"), "http://2/");
    EXPECT_EQ(Value("SELECT Status FROM Cache WHERE URL = 'http://3/'"), "1");
}

TEST_F(CacheTest, BrowseListsWithBoundFilters)
{
    CCacheTable table(m_db);
    table.StoreContent("http://a/", "<HTML><Title>First Page</TITLE>", false);
    table.StoreContent("http://b/it's", "<title>no end", false);
    int id = 0, status = 0;
    table.LookupUrl("http://c/", id, status);
    CRsetBrowse browse(m_db);
    // A raw filter whose parameter "%'%" matches any URL holding a quote. Status 4 rows are also
    // left out.
    browse.m_filter = "Cache.URL LIKE ?1 ESCAPE '\\' AND Cache.Status <> 4";
    browse.m_parameters = {"%'%"}; // a quote in user text stays data
    browse.m_sort = "Cache.ID";
    browse.Open();
    ASSERT_FALSE(browse.IsEOF());
    EXPECT_EQ(browse.m_url, "http://b/it's");
    // The title is empty because "<title>no end" is never closed.
    EXPECT_EQ(browse.GetTitle(), "");
    browse.MoveNext();
    EXPECT_TRUE(browse.IsEOF());

    // Clearing the filter but keeping the ID sort lists all three rows in the order they were
    // added.
    browse.m_filter.clear();
    browse.m_parameters.clear();
    browse.Open();
    std::vector<std::string> rows;
    for (; !browse.IsEOF(); browse.MoveNext())
        rows.push_back(browse.GetTitle() + "|" + browse.GetStatusText());
    EXPECT_EQ(rows, (std::vector<std::string>{"First Page|available", "|available", "|pending"}));
}

// Cache is written through by other tools. Its content lives in CacheContent, and the rest of the
// row in CacheEntry.
TEST_F(CacheTest, OtherToolsReadAndWriteThroughTheCacheView)
{
    Exec("INSERT INTO Cache (URL, Status, Responses, Content) VALUES ('http://v/', 2, 0, 'first')");
    EXPECT_EQ(Value("SELECT CAST(Content AS TEXT) FROM Cache WHERE URL = 'http://v/'"), "first");
    // Changing only the status through the view keeps the stored content.
    Exec("UPDATE Cache SET Status = 1, ServiceEnd = '2026-01-01 00:00:00'");
    EXPECT_EQ(Value("SELECT Status || CAST(Content AS TEXT) FROM Cache"), "1first") << "content kept";
    Exec("UPDATE Cache SET Content = 'second'");
    EXPECT_EQ(Value("SELECT CAST(Content AS TEXT) FROM Cache"), "second");
    // Setting the content to NULL removes its CacheContent row, and deleting the row through the
    // view empties both tables: "00".
    Exec("UPDATE Cache SET Content = NULL");
    EXPECT_EQ(Value("SELECT count(*) FROM CacheContent"), "0");
    Exec("UPDATE Cache SET Content = 'third'");
    Exec("DELETE FROM Cache");
    EXPECT_EQ(Value("SELECT (SELECT count(*) FROM CacheEntry) || (SELECT count(*) FROM CacheContent)"), "00");
}

// A file of an earlier layout gains the columns added since when opened, keeping every row and
// byte; the view and its triggers carry them, and writers that do not name them still work.
class CacheUpgradeTest : public ::testing::TestWithParam<const char*>
{};

// Each fixture builds a file that lacks the columns added after it. The name function maps each
// file to a distinct alphanumeric name, as Google Test requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Layouts, CacheUpgradeTest,
                         ::testing::Values("cache-previous-schema.sql", // no ContentType, no MailBytes
                                           "cache-typed-schema.sql",    // ContentType, no MailBytes
                                           "cache-tallied-schema.sql",  // MailBytes, no Mode
                                           "cache-moded-schema.sql"),   // Mode, no BodyHash
                         [](const auto& layout) {
                             const std::string name = layout.param;
                             return name.find("moded") != std::string::npos     ? "Moded"
                                    : name.find("tallied") != std::string::npos ? "Tallied"
                                    : name.find("typed") != std::string::npos   ? "Typed"
                                                                                : "Untyped";
                         });

TEST_P(CacheUpgradeTest, EarlierLayoutIsUpgradedInPlace)
{
    test::CTempDir dir;
    const std::string path = dir.File("Old.db");
    const bool typed = std::string(GetParam()) != "cache-previous-schema.sql";
    {
        // The old file is built with raw SQLite from the fixture's SQL, so nothing in
        // CCacheDatabase touches it before the first Open.
        std::ifstream in(std::string(LW_FIXTURES_DIR) + "/" + GetParam());
        const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(sql.empty());
        sqlite3* old = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &old), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(old, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(old);
        sqlite3_close(old);
    }
    // Opened twice: the second Open finds a file that is already upgraded and must accept it with
    // the same rows.
    for (int opening = 0; opening < 2; ++opening) {
        CCacheDatabase db;
        std::string error;
        ASSERT_TRUE(db.Open(path, &error)) << error;
        CCacheTable table(db);
        // 1 << 20 is 1048576 bytes.
        table.SetInlineLimit(1 << 20);
        EXPECT_EQ(table.FindByUrl("http://pending.example/"), StatusPending);
        EXPECT_EQ(table.FindByUrl("http://mailed.example/"), StatusRequested);
        int id = 0, status = 0;
        ASSERT_EQ(table.LookupUrl("http://stored.example/", id, status), AttributesServable);
        const CCacheTable::Row* row = table.RowForReply("http://stored.example/");
        ASSERT_NE(row, nullptr);
        // 9 bytes: "<p>", a NUL, a 0xFF byte, then "</p>".
        EXPECT_EQ(row->content, std::string("<p>\0\xff</p>", 9)) << "every byte kept";
        EXPECT_EQ(row->responses, 3);
        EXPECT_EQ(row->contentType, "") << "an old row has none";
        if (typed) {
            ASSERT_EQ(table.LookupUrl("http://typed.example/", id, status), AttributesServable);
            EXPECT_EQ(table.RowForReply("http://typed.example/")->contentType, "text/css");
        }
    }
    CCacheDatabase db;
    ASSERT_TRUE(db.Open(path));
    CCacheTable table(db);
    // The old mailed row now stores a body with a content type in the upgraded columns.
    table.StoreContent("http://mailed.example/", "GIF89a", false, "image/gif");
    int id = 0, status = 0;
    table.LookupUrl("http://mailed.example/", id, status);
    EXPECT_EQ(table.RowForReply("http://mailed.example/")->contentType, "image/gif");
    // Returns "(null)" when there is no row or the column is NULL, so that it can be told apart
    // from an empty string.
    const auto value = [&db](const char* sql) {
        const CPreparedStatement statement = db.Prepare(sql);
        const unsigned char* text =
            sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_text(statement.get(), 0) : nullptr;
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string("(null)");
    };
    EXPECT_EQ(value("SELECT ContentType FROM Cache WHERE URL = 'http://mailed.example/'"), "image/gif");
    EXPECT_EQ(value("SELECT count(*) FROM Cache WHERE MailBytes IS NOT NULL"), "0")
        << "no old row has a cost";
    EXPECT_EQ(value("SELECT count(*) FROM Cache WHERE Mode IS NOT NULL"), "0")
        << "old rows were asked in the default of their time";
    // Of the old rows, only the one just stored now has a body hash.
    EXPECT_EQ(value("SELECT group_concat(URL) FROM CacheEntry WHERE BodyHash IS NOT NULL"),
              "http://mailed.example/")
        << "old rows have no hash; a body stored now has one";
    // A new request takes the mode it is asked in; an old row can be asked again in another.
    table.SetRequestMode("text");
    // A new request after SetRequestMode("text") is stored with mode text and is pending (2). The
    // old pending row asked again in "full" also shows status 2.
    table.LookupUrl("http://new.example/", id, status);
    int pending = 0;
    table.FindByUrl("http://pending.example/", &pending);
    EXPECT_TRUE(table.RequestInMode(pending, "full"));
    EXPECT_EQ(value("SELECT group_concat(URL || ' ' || Mode || ' ' || Status, ',') FROM (SELECT URL, Mode, "
                    "Status FROM Cache WHERE Mode IS NOT NULL ORDER BY URL)"),
              "http://new.example/ text 2,http://pending.example/ full 2");
    // The new row is removed so that it does not count in the row total below.
    ASSERT_EQ(sqlite3_exec(db.Handle(), "DELETE FROM Cache WHERE URL = 'http://new.example/'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Another program: through the view, with and without the new columns.
    ASSERT_EQ(
        sqlite3_exec(db.Handle(),
                     "INSERT INTO Cache (URL, Status, Responses, Content) VALUES ('http://tool.example/', 1, "
                     "0, 'x');"
                     "INSERT INTO Cache (URL, Status, Responses, Content, ContentType, MailBytes, Mode) "
                     "VALUES ('http://tally.example/', 1, 0, 'y', 'text/plain', 812, 'lean');"
                     "UPDATE Cache SET ContentType = 'text/css', MailBytes = 90 "
                     "WHERE URL = 'http://tool.example/';",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db.Handle());
    // Rows inserted and updated through the view carry ContentType and MailBytes, whether or not
    // the statement names them.
    EXPECT_EQ(value("SELECT group_concat(ContentType || ' ' || MailBytes, ',') FROM (SELECT ContentType, "
                    "MailBytes FROM Cache WHERE URL IN ('http://tool.example/', 'http://tally.example/') "
                    "ORDER BY URL)"),
              "text/plain 812,text/css 90");
    EXPECT_EQ(value("SELECT Mode FROM Cache WHERE URL = 'http://tally.example/'"), "lean");
    // The fixture's rows plus the two tool rows; the typed layouts hold one more row.
    EXPECT_EQ(value("SELECT count(*) FROM Cache"), typed ? "6" : "5");
    // 100 bytes out and 2000 in for today; this works only if the upgraded file also has the
    // tally's table.
    AddMailBytes(db, 100, 2000);
    EXPECT_EQ(TodaysMailBytes(db).bytesIn, 2000) << "the tally's table is there too";
}

// Each day has its line: today's figures add up, and what another day counted is not today's.
TEST_F(CacheTest, MailBytesAddUpPerDay)
{
    // With no line for today, both figures are 0.
    EXPECT_EQ(TodaysMailBytes(m_db).bytesOut, 0);
    EXPECT_EQ(TodaysMailBytes(m_db).bytesIn, 0);
    Exec("INSERT INTO MailTally (Day, BytesOut, BytesIn) VALUES ('2001-02-03', 7, 7)");
    AddMailBytes(m_db, 1200, 0);
    // Out is 1200 + 300 = 1500, and in is 0 + 45000 = 45000.
    AddMailBytes(m_db, 300, 45000);
    EXPECT_EQ(TodaysMailBytes(m_db).bytesOut, 1500);
    EXPECT_EQ(TodaysMailBytes(m_db).bytesIn, 45000);
    m_db.Close();
    // After the file is reopened, today's line is read back, and the other day's line is still
    // there unchanged.
    ASSERT_TRUE(m_db.Open(m_path));
    EXPECT_EQ(TodaysMailBytes(m_db).bytesOut, 1500) << "kept in the file";
    EXPECT_EQ(Value("SELECT BytesOut FROM MailTally WHERE Day = '2001-02-03'"), "7");
    EXPECT_EQ(Value("SELECT count(*) FROM MailTally"), "2");
}

// What the start-up block, tray tooltip and status lines say: bytes while few, then KB and MB
// with one decimal below ten.
TEST(MailTallyText, CountsReadAsAPersonReadsThem)
{
    // 1023 is the last plain byte count. 1024 reads as 1.0 KB, and 10 KB and over drop the
    // decimal. 5 MB plus 104857 bytes is 5.09999 MB and shows as 5.1, so the value is rounded, not
    // truncated.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {10 * 1024, "10 KB"},
        {999 * 1024, "999 KB"},
        {5 * 1024 * 1024 + 1024 * 1024 / 10, "5.1 MB"},
        {3LL << 30, "3.0 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(MailBytesText(bytes), text) << bytes;
    // 2048 bytes read as 2.0 KB, and 300 as 300 B.
    EXPECT_EQ(MailTallyText({2048, 300}), "today's mail: 2.0 KB out, 300 B in");
}

// The listing shows each row's mail bytes (none for a row no reply recorded them on) and their
// total over every row the filter passes, not only the ones its window shows.
TEST_F(CacheTest, BrowseShowsMailBytesAndTheirTotal)
{
    CCacheTable table(m_db);
    for (const char* url : {"http://a/", "http://b/", "http://c/", "http://skip/"})
        table.StoreContent(url, "page", false);
    Exec("UPDATE CacheEntry SET MailBytes = 1000 WHERE URL = 'http://a/';"
         "UPDATE CacheEntry SET MailBytes = 234 WHERE URL = 'http://c/';"
         "UPDATE CacheEntry SET MailBytes = 50000 WHERE URL = 'http://skip/'");
    CRsetBrowse browse(m_db);
    CBrowseQuery query;
    query.urlPattern = "http://?/";
    browse.SetQuery(query);
    // A window of two rows shows a and b. b has no mail bytes, so nothing is added to its line.
    browse.SetWindow(0, 2);
    browse.Open();
    std::vector<std::string> rows;
    for (; !browse.IsEOF(); browse.MoveNext())
        rows.push_back(browse.m_url + (browse.m_mailBytes ? " " + std::to_string(*browse.m_mailBytes) : ""));
    EXPECT_EQ(rows, (std::vector<std::string>{"http://a/ 1000", "http://b/"}));
    const CRsetBrowse::CTotals totals = browse.Totals();
    // Totals cover all three passed rows: 1000 + 234 = 1234. The 50000 of the skipped row is not
    // in them.
    EXPECT_EQ(totals.rows, 3);
    EXPECT_EQ(totals.mailBytes, 1234);
}

TEST_F(CacheTest, DeletingARowDeletesItsContent)
{
    CCacheTable table(m_db);
    table.StoreContent("http://a/", "page", false);
    // Deleting through the table also removes the row's CacheContent row.
    table.DeleteRequest(std::stoi(Value("SELECT ID FROM Cache")));
    EXPECT_EQ(Value("SELECT count(*) FROM CacheContent"), "0");
}

TEST(CacheText, TitlesAndStatusWords)
{
    // The first title that closes after an opening tag is taken, even after a stray closing tag.
    // An empty or unclosed title gives "".
    const std::pair<const char*, const char*> titles[] = {
        {"<html><TITLE>Mixed Case</title>", "Mixed Case"},
        {"<title></title>", ""},
        {"<title>open only", ""},
        {"</title><title>after close</title>", "after close"},
        {"no tags", ""},
    };
    for (const auto& [content, title] : titles)
        EXPECT_EQ(TitleOf(content), title) << content;
    // Status 4, a local page, has no word.
    EXPECT_EQ(StatusWord(0), "not available");
    EXPECT_EQ(StatusWord(3), "requested");
    EXPECT_EQ(StatusWord(4), "");
}

// Every body stored gets its short hash (lean::ShortHash) with it; a local page, which lives for
// one answer, none. Writes through the view cannot compute one and clear it, so that no hash
// ever names bytes the row no longer holds.
TEST_F(CacheTest, StoredBodiesKeepTheirShortHash)
{
    CCacheTable table(m_db);
    table.StoreContent("http://h.example/a.png", "PNG bytes", false, "image/png");
    // A local page gets no hash, as the check below shows.
    table.StoreContent("http://localserver/x", "<p>local</p>", true);
    int a = 0, local = 0;
    table.FindByUrl("http://h.example/a.png", &a);
    table.FindByUrl("http://localserver/x", &local);
    // The first 8 bytes of SHA-256("PNG bytes"), written out.
    EXPECT_EQ(table.BodyHashOf(a), lean::Digest("PNG bytes").substr(0, 16));
    EXPECT_EQ(table.BodyHashOf(a).size(), 16u);
    EXPECT_EQ(table.BodyHashOf(local), "");
    table.StoreContent("http://h.example/a.png", "other bytes", false, "image/png");
    EXPECT_EQ(table.BodyHashOf(a), lean::Digest("other bytes").substr(0, 16)) << "a new body, a new hash";
    EXPECT_EQ(table.ContentOf(a), std::optional<std::string>("other bytes"));

    // Changing only the status through the view keeps the hash, but new content written through
    // the view clears it.
    Exec("UPDATE Cache SET Status = 1 WHERE ID = " + std::to_string(a));
    EXPECT_FALSE(table.BodyHashOf(a).empty()) << "the content unchanged through the view: the hash holds";
    Exec("UPDATE Cache SET Content = 'written by a tool' WHERE ID = " + std::to_string(a));
    EXPECT_EQ(table.BodyHashOf(a), "") << "a body written through the view has no known hash";
    table.StoreContent("http://h.example/a.png", "again", false, "image/png");
    // ForgetBodyHash clears only the hash and keeps the bytes.
    table.ForgetBodyHash(a);
    EXPECT_EQ(table.BodyHashOf(a), "");
    EXPECT_EQ(table.ContentOf(a), std::optional<std::string>("again")) << "forgetting keeps the bytes";
}

// A placeholder goes only where nothing real is: never over a stored body, a waiting row or a
// local page. Real bytes stored later replace it and end its mark; renewing a row keeps its bytes.
TEST_F(CacheTest, PlaceholdersNeverOverRealBytes)
{
    CCacheTable table(m_db);
    table.StoreContent("http://p.example/real.png", "real", false, "image/png");
    int waiting = 0, status = 0;
    table.LookupUrl("http://p.example/waiting.png", waiting, status);
    table.StoreContent("http://localserver/p", "local", true);
    struct CCase
    {
        const char* url;
        bool stored;
        const char* content; // what the row holds afterwards
    };
    // Only the unknown URL takes the placeholder and the LeftOutMode mark. The stored body, the
    // waiting row, which still holds no content, and the local page are left as they were.
    const CCase cases[] = {
        {"http://p.example/new.png", true, "svg"},
        {"http://p.example/real.png", false, "real"},
        {"http://p.example/waiting.png", false, ""},
        {"http://localserver/p", false, "local"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(table.StorePlaceholder(c.url, "svg", "image/svg+xml"), c.stored);
        int id = 0;
        // A nonzero result shows the row exists after the attempt.
        ASSERT_NE(table.FindByUrl(c.url, &id), 0);
        EXPECT_EQ(table.ContentOf(id).value_or(""), c.content);
        EXPECT_EQ(table.ModeOf(id) == LeftOutMode, c.stored);
    }
    int id = 0;
    table.FindByUrl("http://p.example/new.png", &id);
    EXPECT_EQ(table.BodyHashOf(id), "") << "a placeholder is never named as held";
    // A placeholder may replace an earlier placeholder. Once real bytes are stored, the mark is
    // gone, a hash is set and placeholders are refused.
    EXPECT_TRUE(table.StorePlaceholder("http://p.example/new.png", "svg 2", "image/svg+xml"))
        << "a placeholder may replace another";
    table.StoreContent("http://p.example/new.png", "the image at last", false, "image/png");
    EXPECT_EQ(table.ModeOf(id), "") << "real bytes end the mark";
    EXPECT_FALSE(table.BodyHashOf(id).empty());
    EXPECT_FALSE(table.StorePlaceholder("http://p.example/new.png", "svg", "image/svg+xml"));

    // Makes the row look requested, with an old end time, by writing the entry table directly.
    Exec("UPDATE CacheEntry SET Status = 3, ServiceEnd = '2001-01-01 00:00:00' WHERE ID = " +
         std::to_string(id));
    // Renew makes the row available again with a fresh ServiceEnd, and keeps both its bytes and
    // its hash.
    table.Renew(id);
    EXPECT_EQ(table.FindById(id), StatusAvailable);
    EXPECT_NE(table.Current().serviceEnd, "2001-01-01 00:00:00");
    EXPECT_EQ(table.ContentOf(id), std::optional<std::string>("the image at last"));
    EXPECT_FALSE(table.BodyHashOf(id).empty()) << "renewed, not stored: the hash holds";
}

// The resources held of a site: rows of resource types under the site's prefix that hold real
// bytes with a hash, most recently used first, within the limit.
TEST_F(CacheTest, HeldResourcesOfASite)
{
    CCacheTable table(m_db);
    // Stores a body and then sets its LastResponse directly, so the test decides the order of most
    // recent use.
    const auto store = [&](const std::string& url, const char* type, const char* used) {
        table.StoreContent(url, "bytes of " + url, false, type);
        Exec("UPDATE CacheEntry SET LastResponse = '" + std::string(used) +
             "', ServiceEnd = '2020-01-01 00:00:00' "
             "WHERE URL = '" +
             url + "'");
    };
    store("http://s.example/old.png", "image/png", "2024-01-01 00:00:00");
    store("http://s.example/style.css", "text/css; charset=utf-8", "2026-01-01 00:00:00");
    store("http://s.example/app.js", "application/javascript", "2025-06-01 00:00:00");
    store("http://s.example/font.woff2", "font/woff2", "2025-01-01 00:00:00");
    // Left out of the list: the HTML page, the other port, host and scheme, the forgotten hash,
    // the placeholder and the waiting row.
    store("http://s.example/page.html", "text/html", "2026-02-01 00:00:00");           // a page
    store("http://s.example:8080/other-port.png", "image/png", "2026-02-01 00:00:00"); // another site
    store("http://s.example.evil/x.png", "image/png", "2026-02-01 00:00:00");          // another host
    store("https://s.example/secure.png", "image/png", "2026-02-01 00:00:00");         // another scheme
    store("http://s.example/forgotten.png", "image/png", "2026-02-01 00:00:00");
    table.StorePlaceholder("http://s.example/left-out.png", "svg", "image/svg+xml");
    int id = 0, status = 0;
    table.LookupUrl("http://s.example/waiting.png", id, status);
    table.FindByUrl("http://s.example/forgotten.png", &id);
    table.ForgetBodyHash(id);

    // Also checks that each listed hash is the one BodyHashOf gives for that URL's row.
    const auto urls = [&](std::size_t limit) {
        std::vector<std::string> listed;
        for (const CHeldResource& held : HeldResources(m_db, "http://s.example/", limit)) {
            listed.push_back(held.url);
            EXPECT_EQ(held.hash, table.BodyHashOf([&] {
                int row = 0;
                table.FindByUrl(held.url, &row);
                return row;
            }()));
        }
        return listed;
    };
    // style.css (2026), app.js (June 2025), font.woff2 (January 2025), then old.png (2024).
    EXPECT_EQ(urls(10),
              (std::vector<std::string>{"http://s.example/style.css", "http://s.example/app.js",
                                        "http://s.example/font.woff2", "http://s.example/old.png"}));
    EXPECT_EQ(urls(2), (std::vector<std::string>{"http://s.example/style.css", "http://s.example/app.js"}));
    // An empty prefix lists nothing.
    EXPECT_TRUE(HeldResources(m_db, "", 10).empty());

    // The prefix keeps the scheme, host and port as written, drops the path and query, and ends
    // with a slash. Text with no host gives "".
    const std::pair<const char*, const char*> prefixes[] = {
        {"http://s.example/page.html?q=1", "http://s.example/"},
        {"https://S.example:8443", "https://S.example:8443/"},
        {"http://s.example?x", "http://s.example/"},
        {"not a url", ""},
        {"http:///path", ""},
    };
    for (const auto& [url, prefix] : prefixes)
        EXPECT_EQ(SitePrefix(url), prefix) << url;
}

} // namespace
} // namespace lw
