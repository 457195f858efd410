// The browse recordset's search on a real SQLite file: patterns match the way the form
// promises, and no text typed into the form can change the SQL.
#include "cache/RsetBrowse.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lw {
namespace {

// Each test gets a new cache file in its own temporary folder; Create must succeed before Open,
// and the database stays open for the whole test.
class BrowseFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(path));
        ASSERT_TRUE(m_db.Open(path));
    }

    // Writes a row straight into the Cache table, bypassing the recordsets, with one fixed Request
    // time, so rows differ only in the fields a test passes.
    void Add(const std::string& url, int status, const std::string& content = "",
             const char* serviceStart = nullptr, int responses = 0)
    {
        const CPreparedStatement owned =
            m_db.Prepare("INSERT INTO Cache (Request, URL, Status, ServiceStart, Responses, Content) VALUES "
                         "('2026-01-01 00:00:00', ?1, ?2, ?3, ?4, ?5)");
        sqlite3_stmt* insert = owned.get();
        // SQLITE_TRANSIENT makes SQLite copy the URL and content before the step. The
        // service-start text uses SQLITE_STATIC because callers pass string literals that outlive
        // the statement.
        sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, status);
        // A parameter left unbound is NULL in SQLite, so a row added without a service start has a
        // null date; the null-dates-first sort case depends on this.
        if (serviceStart != nullptr)
            sqlite3_bind_text(insert, 3, serviceStart, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, responses);
        sqlite3_bind_blob(insert, 5, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    }

    // The listed URLs, in order, joined by blanks.
    std::string List(const CBrowseQuery& query)
    {
        // A new recordset for each call, so each query is opened and walked from its first row.
        CRsetBrowse browse(m_db);
        browse.SetQuery(query);
        browse.Open();
        std::string urls;
        for (; !browse.IsEOF(); browse.MoveNext())
            urls += (urls.empty() ? "" : " ") + browse.m_url;
        return urls;
    }

    test::CTempDir m_dir;
    CCacheDatabase m_db;
};

TEST_F(BrowseFilterTest, UrlPatternsTakeEveryCharacterLiterallyButTheWildcards)
{
    // The URLs hold characters that mean something to LIKE (% and _), to SQL quoting (' and "),
    // the backslash escape and the form's own * wildcard. Each one must match only as itself.
    for (const char* url : {"u/say\"hi\"", "u/100%done", "u/snake_case", "u/it's", "u/x') OR 1=1 --",
                            "u/plain", "u/PLAIN2", "u/back\\slash", "u/a*b"})
        Add(url, 1);
    // The expected lists are in byte order of the URL: in the last case u/100%done comes before
    // u/PLAIN2, which comes before u/a*b. The injection-looking pattern with double quotes matches
    // no URL, so it lists nothing.
    const struct
    {
        const char* pattern;
        const char* listed;
    } cases[] = {
        {"*\"hi\"*", "u/say\"hi\""},
        {"*%*", "u/100%done"},
        {"*_*", "u/snake_case"},
        {"*'s", "u/it's"},
        {"*') OR 1=1 --", "u/x') OR 1=1 --"},
        {"\" OR \"\"=\"", ""},
        {"u/plain", "u/plain"},     // no wildcard: the whole URL
        {"U/PLAIN", "u/plain"},     // letter case does not matter
        {"*plain?", "u/PLAIN2"},    // ? is one character
        {"*\\s*", "u/back\\slash"}, // the escape character itself is literal
        {"u/a*b", "u/a*b"},         // * still matches (itself among others)
        {"u/*", "u/100%done u/PLAIN2 u/a*b u/back\\slash u/it's u/plain u/say\"hi\" u/snake_case "
                "u/x') OR 1=1 --"},
    };
    // A fresh query for each case leaves every other filter at its default; the pattern goes into
    // the failure message.
    for (const auto& c : cases) {
        CBrowseQuery query;
        query.urlPattern = c.pattern;
        EXPECT_EQ(List(query), c.listed) << c.pattern;
    }
}

// The content search ignores letter case, since OFF finds "off". It treats * as a wildcard and
// takes % and _ literally.
TEST_F(BrowseFilterTest, ContentTextIsFoundAnywhereLiterally)
{
    Add("u/percent", 1, "<p>50% off</p>");
    Add("u/underscore", 1, "<p>a_b</p>");
    Add("u/quote", 1, "say \"It's\" here");
    Add("u/other", 1, "nothing of the sort: 50 off, ab");
    // "50*off" also lists u/other, because "50 off" matches across the wildcard, while "_" does
    // not list u/other's "ab".
    const struct
    {
        const char* text;
        const char* listed;
    } cases[] = {
        {"%", "u/percent"},           {"_", "u/underscore"},
        {"\"it's\"", "u/quote"},      {"50*off", "u/other u/percent"},
        {"OFF", "u/other u/percent"},
    };
    for (const auto& c : cases) {
        CBrowseQuery query;
        query.contentText = c.text;
        EXPECT_EQ(List(query), c.listed) << c.text;
    }
}

TEST_F(BrowseFilterTest, StatusDatesCountsAndOrder)
{
    // Dates and counts are chosen around one day boundary. u/a is exactly at 2026-03-14 00:00:00,
    // u/b is later that day, u/c is one second before it, and u/d has no date but the most
    // responses.
    Add("u/a", 1, "", "2026-03-14 00:00:00", 3);
    Add("u/b", 2, "", "2026-03-14 09:30:00", 0);
    Add("u/c", 3, "", "2026-03-13 23:59:59", 0);
    Add("u/d", 0, "", nullptr, 7);
    Add("u/local", 4, "", "2026-03-14 00:00:00", 0);
    CBrowseQuery query;
    EXPECT_EQ(List(query), "u/a u/b u/c u/d") << "local pages are never listed";
    query.status = 2;
    EXPECT_EQ(List(query), "u/b");
    query = {};
    // u/b at 09:30 is left out, while u/a at exactly the bound is kept, so the bound is inclusive
    // of that moment. u/d has no date and is left out.
    query.requestedTo = "2026-03-14 00:00:00"; // an upper bound is the day's first moment
    EXPECT_EQ(List(query), "u/a u/c");
    // With both bounds on the same moment only u/a remains; u/c is now before the lower bound.
    query.requestedFrom = "2026-03-14 00:00:00";
    EXPECT_EQ(List(query), "u/a");
    query = {};
    // Both bounds at 0 keep only the rows with no responses. u/a with 3 and u/d with 7 drop out.
    query.minResponses = 0;
    query.maxResponses = 0;
    EXPECT_EQ(List(query), "u/b u/c");
    // Clearing the upper bound leaves only the minimum of 5, which u/d with 7 passes.
    query.maxResponses.reset();
    query.minResponses = 5;
    EXPECT_EQ(List(query), "u/d");
    query = {};
    // Column 6 is the response count. Descending gives u/d (7) and u/a (3), then u/c before u/b,
    // both at 0, because u/c was added after u/b.
    query.order = 6;
    query.ascending = false;
    EXPECT_EQ(List(query), "u/d u/a u/c u/b") << "equal counts keep the newer row first when descending";
    query.order = 99;
    query.ascending = true;
    EXPECT_EQ(List(query), "u/a u/b u/c u/d") << "an unknown column sorts by URL";
    // Column 3 sorts by the service-start date: u/d (null), then u/c on the 13th, then u/a at
    // midnight, then u/b at 09:30.
    query.order = 3;
    EXPECT_EQ(List(query), "u/d u/c u/a u/b") << "null dates first";
}

TEST_F(BrowseFilterTest, TitlesAreFoundWhereverTheyStart)
{
    // The content is read in growing pieces from its start: a title past the first piece, or
    // one cut by a piece's end, is found all the same.
    const std::string filler(4090, 'f');
    // The opening and closing tags differ in letter case, and a long body follows the title.
    Add("u/1-early", 1, "<TITLE>Early</Title>" + std::string(100000, 'x'));
    // 4090 bytes of filler put the opening tag across the 4096-byte mark.
    Add("u/2-split", 1, filler + "<title>Split</title>");
    Add("u/3-late", 1, std::string(50000, 'y') + "<title>Late</title>");
    Add("u/4-none", 1, std::string(30000, 'z'));
    // A title that is never closed gives an empty title.
    Add("u/5-open", 1, "<title>never closed" + std::string(9000, 'o'));
    // Add still binds an empty blob here, so rows 6 and 7 both have no title.
    Add("u/6-pending", 2);
    Add("u/7-empty", 1, "");
    CRsetBrowse browse(m_db);
    browse.SetQuery({});
    browse.Open();
    std::string titles;
    for (; !browse.IsEOF(); browse.MoveNext())
        titles += browse.GetTitle() + "|";
    // Rows come in URL order, which the numeric prefixes fix. Rows 4 to 7 give empty titles.
    EXPECT_EQ(titles, "Early|Split|Late|||||");
}

} // namespace
} // namespace lw
