// The local pages generated against a real SQLite cache file: the page table, the browse
// parameters and their fallbacks, the list with its order, colours and titles, the actions, the
// error replies, and the escaping of everything that came from the web, the mail or the form.
#include "pages/LocalPages.h"

#include "cache/CacheTable.h"
#include "pages/ActionToken.h"
#include "pages/LocalActions.h"
#include "pages/LocalBrowse.h"
#include "pages/PageDates.h"
#include "pages/PageFrame.h"
#include "pages/PageHost.h"
#include "server/QueryParam.h"
#include "server/Reply.h"
#include "server/RequestReader.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"

#include <QLocale>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <regex>
#include <sqlite3.h>

namespace lw {
namespace {

// Page host handed to RunLocalPage. It owns the cache database that the fixture creates and opens.
// SetSendPending only counts its calls, so the action tests can check how many times a row was put
// back in the queue.
class CTestHost : public CPageHost
{
public:
    // Returns the member itself, so the pages read and write the same connection that Add and
    // Value use in the fixture.
    CCacheDatabase& CacheDatabase() override { return m_database; }
    void SetSendPending() override { ++m_sendPendingCalls; }
    CCacheDatabase m_database;
    // Starts at 0 for each test. The refresh and mode tests compare it with running totals; after
    // one refresh it is 1.
    int m_sendPendingCalls = 0;
};

// The request the browser sent for `url`, read as a connection reads it.
std::unique_ptr<CRequestReader> ReadRequest(const std::string& url, const std::string& headers = "")
{
    auto reader = std::make_unique<CRequestReader>();
    const std::string request = "GET " + url + " HTTP/1.0\r\n" + headers + "\r\n";
    // The whole request is passed to the reader in one call.
    reader->Consume(request.data(), request.size());
    return reader;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // The search restarts one byte after each hit, so overlapping hits count. "aa" is found twice
    // in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each test gets its own temporary folder with a newly created cache file, opened through the
// host. Nothing carries over between tests.
class LocalPagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_path = m_dir.File("Cache.db");
        // If Create fails, the ASSERT ends SetUp, and the test body is not run against a missing
        // file.
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_host.m_database.Open(m_path));
    }

    // Inserts one row through the Cache view, with fixed Request and ServiceStart times. The
    // default ServiceEnd is the "Received" date that the browse test expects on 14 March. Returns
    // the new row's ID.
    int Add(const std::string& url, int status, const std::string& content = "",
            const std::string& provider = "", int responses = 0,
            const char* serviceEnd = "2026-03-14 10:00:00")
    {
        const CPreparedStatement owned = m_host.m_database.Prepare(
            "INSERT INTO Cache (Request, URL, Status, ServiceStart, ServiceEnd, Responses, ContentProvider, "
            "Content) VALUES ('2026-03-01 00:00:00', ?1, ?2, '2026-03-02 08:00:00', ?3, ?4, ?5, ?6)");
        // `owned` keeps the statement alive until the function returns; the raw handle is used
        // only for the binds and the step.
        sqlite3_stmt* insert = owned.get();
        // SQLITE_TRANSIENT makes SQLite copy the text, so the bound value does not depend on the
        // argument's storage afterwards.
        sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, status);
        // SQLITE_STATIC binds without a copy. The pointer stays valid here because the statement
        // is stepped before Add returns.
        sqlite3_bind_text(insert, 3, serviceEnd, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 4, responses);
        sqlite3_bind_text(insert, 5, provider.c_str(), -1, SQLITE_TRANSIENT);
        // Content is bound as a blob, so bytes such as a Latin-1 0xE9 are stored as given. Empty
        // content binds a zero-length blob, not NULL.
        sqlite3_bind_blob(insert, 6, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        // max(ID) is taken as the row just inserted, since each Add inserts a single row and
        // nothing else writes between the step and this query.
        return std::stoi(Value("SELECT max(ID) FROM Cache")); // the view's trigger hides the rowid
    }

    // Gives the first column of the first result row as text. The tests use it for counts and for
    // columns joined with "/" into one string.
    std::string Value(const std::string& sql) { return test::QueryValue(m_host.m_database.Handle(), sql); }

    // Runs the page for `url` as the proxy does; gives the page, or the error reply. Only the
    // actions may write to the cache: viewing a page leaves it as it was.
    std::string Run(const std::string& url, const std::string& headers = "",
                    RetrievalOutcome retrieval = RetrievalOutcome::Finished)
    {
        const auto request = ReadRequest(url, headers);
        CReply reply;
        // The index comes from the same url that is passed on, as the proxy would look it up.
        const int index = FindLocalPage(url);
        // In the test with the database closed, no change count is taken and the write check below
        // is skipped.
        const bool open = m_host.m_database.IsOpen();
        // sqlite3_total_changes counts every row changed on this connection, so the same count
        // before and after proves the page wrote nothing.
        const int changesBefore = open ? sqlite3_total_changes(m_host.m_database.Handle()) : 0;
        const std::optional<std::string> page =
            RunLocalPage(m_host, request->Request(), reply, index, url, retrieval);
        // A write is allowed only when the page may write and the url carries this run's token. In
        // all other cases the count must stay the same. For example, delete.lwx?rid=3 without a
        // token only asks for confirmation, so it must leave the cache as it was.
        if (open && (!LocalPageMayWrite(index) || !IsRunActionToken(QueryParam(url, "token")))) {
            EXPECT_EQ(sqlite3_total_changes(m_host.m_database.Handle()), changesBefore)
                << url << ": nothing written";
        }
        // A page that fails gives nullopt and has written a full reply instead, status line
        // included. Returning that text lets tests check "HTTP/1.0 500 …" or "403 Forbidden".
        if (!page)
            return std::string(reply.Text());
        EXPECT_EQ(reply.Text(), "") << "a page that worked writes no reply of its own";
        return *page;
    }

    // `count` available rows, received one second apart: row i (from 1) at second i; the even
    // ones were brought by 100 mail bytes each, the odd ones by a router that does not count them.
    void AddMany(int count)
    {
        // A recursive CTE counts i from 1 to `count` and inserts straight into CacheEntry with
        // Status 1. ServiceEnd is 2 March plus i seconds, so a larger i means received later. The
        // CASE has no ELSE, so odd rows get NULL MailBytes. With 1203 rows, the 601 even rows give
        // 601 × 100 = 60100 bytes.
        test::ExecSql(m_host.m_database.Handle(),
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(count) +
                          ") INSERT INTO CacheEntry (Request, URL, ServiceStart, ServiceEnd, Responses, "
                          "Status, MailBytes) "
                          "SELECT '2026-03-01 00:00:00', 'http://many.example/' || i, '2026-03-01 00:00:00', "
                          "datetime('2026-03-02', '+' || i || ' seconds'), 0, 1, CASE WHEN i % 2 = 0 THEN "
                          "100 END FROM n");
    }

    // Declared before m_host, so it is destroyed after the host and its database. The folder is
    // removed only once the cache file is no longer held open.
    test::CTempDir m_dir;
    std::string m_path;
    CTestHost m_host;
};

// A page index is given only for the http or https scheme in any case. The host must be exactly
// localserver in any case, with an optional port that is empty or numeric. The path must be
// exactly one known page name, in its own case, with no dot segments, doubled slashes, suffix, ";"
// parameters or percent-escapes. Unknown names such as admin.lwx give NoLocalPage.
TEST(LocalPageTable, OnlyTheHostLocalserverWithThePageAsItsPath)
{
    const struct
    {
        const char* url;
        int index;
    } cases[] = {
        {"http://localserver/about.lwx", AboutPage},
        {"http://localserver/new.lwx?id=1&sts=1", NewPagesPage},
        {"http://localserver/browse.lwx?id=a", BrowsePage},
        {"http://localserver/admin.lwx?id=4", NoLocalPage},
        {"http://localserver/delete.lwx?rid=1", DeletePage},
        {"http://localserver/refresh.lwx?rid=1", RefreshPage},
        {"http://LOCALSERVER/delete.lwx?rid=1", DeletePage},
        {"http://LocalServer:8080/browse.lwx", BrowsePage},
        {"http://localserver:/about.lwx", AboutPage},
        {"HTTPS://localserver:443/about.lwx", AboutPage},
        {"http://user@localserver/about.lwx", AboutPage}, // the host follows the last "@"
        {"http://localserver/browse.lwx?url=localserver/about.lwx", BrowsePage},
        {"http://localserver/about.lwx#x", AboutPage},
        // The name inside another URL.
        {"http://evil.example/x?localserver/delete.lwx?rid=1", NoLocalPage},
        {"http://evil.example/localserver/delete.lwx", NoLocalPage},
        {"http://example.org/q?u=http://localserver/browse.lwx", NoLocalPage},
        {"http://localserver.evil.example/delete.lwx", NoLocalPage},
        {"http://localserver@evil.example/delete.lwx", NoLocalPage},
        {"http://localserver:80@evil.example/delete.lwx", NoLocalPage},
        {"http://evil.example#@localserver/delete.lwx", NoLocalPage},
        {"http://evil.example?@localserver/delete.lwx", NoLocalPage},
        {"http://evil.example\\@localserver/delete.lwx", NoLocalPage}, // "\" ends the host too
        {"http://localserver.:80/delete.lwx", NoLocalPage},
        {"http://localserver:evil/delete.lwx", NoLocalPage},
        {"http://xlocalserver/delete.lwx", NoLocalPage},
        {"localserver/delete.lwx?rid=1", NoLocalPage},
        {"/delete.lwx?rid=1", NoLocalPage},
        {"ftp://localserver/delete.lwx", NoLocalPage},
        // Paths that only contain the name.
        {"http://localserver/delete.lwx/../", NoLocalPage},
        {"http://localserver/x/../delete.lwx", NoLocalPage},
        {"http://localserver/./delete.lwx", NoLocalPage},
        {"http://localserver//delete.lwx", NoLocalPage},
        {"http://localserver/delete.lwx.html?rid=1", NoLocalPage},
        {"http://localserver/delete.lwx;x?rid=1", NoLocalPage},
        {"http://localserver/%64elete.lwx?rid=1", NoLocalPage},
        {"http://localserver/ABOUT.lwx", NoLocalPage},
        {"http://localserver/", NoLocalPage},
        {"http://localserver", NoLocalPage},
    };
    // The url is printed with each failure, so a failing case can be told apart in the table.
    for (const auto& c : cases)
        EXPECT_EQ(FindLocalPage(c.url), c.index) << c.url;
}

// Only the scheme and host are judged. Any path, even "delete.lwx/../" (which FindLocalPage
// rejects) or none at all, still makes a localserver URL.
TEST(LocalPageTable, LocalServerUrls)
{
    for (const char* url : {"http://localserver/x.lwx", "http://LOCALSERVER", "http://localserver:80/a",
                            "https://localserver/?q", "http://localserver/delete.lwx/../"})
        EXPECT_TRUE(IsLocalServerUrl(url)) << url;
    for (const char* url : {"http://localserver.example.org/", "http://example.org/localserver/",
                            "http://localserver@evil.example/", "localserver/about.lwx", "/browse.lwx",
                            "http://evil.example/x?localserver/delete.lwx?rid=1"})
        EXPECT_FALSE(IsLocalServerUrl(url)) << url;
}

// The run's token is 32 lowercase hex digits and stays the same for the whole process.
// NewActionToken gives a fresh value on each call. IsRunActionToken accepts only an exact match,
// so the upper-cased, shortened and lengthened forms are refused.
TEST(ActionToken, UnguessableAndKeptForTheRun)
{
    const std::string token = RunActionToken();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(RunActionToken(), token);
    EXPECT_NE(NewActionToken(), NewActionToken());
    EXPECT_TRUE(IsRunActionToken(token));
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& other :
         {std::string(), token.substr(1), token + "0", NewActionToken(), upper, std::string(32, '0')})
        if (other != token) {
            EXPECT_FALSE(IsRunActionToken(other)) << other;
        }
}

// With nothing given, status is 0 (all), order 1 (URL) and ascending 1, with no bounds or dates.
TEST(BrowseParameters, FallBackAsTheFormPromises)
{
    const CBrowseParameters none = CBrowseParameters::Read("http://localserver/browse.lwx?id=1");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.order, 1);
    EXPECT_EQ(none.ascending, 1);
    EXPECT_FALSE(none.minResponses || none.maxResponses || none.requestedFrom.date || none.servedTo.date);

    // sts must be a whole number, sign included (-1 is kept), or it falls back to 0. ord is kept
    // only from 1 to 6. For asc, 0 or a non-number falls back to 1. ttn and ttx read leading
    // digits ("5x" gives 5), no digits leave them unset, and a value too large is clamped to
    // INT_MAX.
    const struct
    {
        const char* query;
        int status, order, ascending;
        std::optional<int> min, max;
    } cases[] = {
        {"sts=2", 2, 1, 1, {}, {}},
        {"sts=abc", 0, 1, 1, {}, {}},
        {"sts=2x", 0, 1, 1, {}, {}},
        {"sts=-1", -1, 1, 1, {}, {}},
        {"ttn=0&ttx=0", 0, 1, 1, 0, 0},
        {"ttn=5x", 0, 1, 1, 5, {}},
        {"ttn=x5", 0, 1, 1, {}, {}},
        {"ord=0", 0, 1, 1, {}, {}},
        {"ord=6", 0, 6, 1, {}, {}},
        {"ord=7", 0, 1, 1, {}, {}},
        {"ord=abc", 0, 1, 1, {}, {}},
        {"asc=2", 0, 1, 2, {}, {}},
        {"asc=0", 0, 1, 1, {}, {}},
        {"asc=x", 0, 1, 1, {}, {}},
        {"ttx=99999999999", 0, 1, 1, {}, INT_MAX},
    };
    for (const auto& c : cases) {
        const CBrowseParameters p =
            CBrowseParameters::Read(std::string("http://localserver/browse.lwx?") + c.query);
        EXPECT_EQ(p.status, c.status) << c.query;
        EXPECT_EQ(p.order, c.order) << c.query;
        EXPECT_EQ(p.ascending, c.ascending) << c.query;
        EXPECT_EQ(p.minResponses, c.min) << c.query;
        EXPECT_EQ(p.maxResponses, c.max) << c.query;
    }
}

// url and cont are decoded as an HTML form sends them: "+" becomes a space and each %XX is decoded
// once, so %2520 becomes the %20 the user typed. A "%" not followed by two hex digits is kept as
// it is. The first field with exactly that name wins, and a name without "=" gives an empty value.
TEST(BrowseParameters, FormValuesAreDecodedAsTheFormSentThem)
{
    const struct
    {
        const char* query;
        const char* url;
        const char* cont;
    } cases[] = {
        {"url=*a+b*&cont=x%2By", "*a b*", "x+y"},
        {"url=%2Aexample.org%2Fa%2520b*", "*example.org/a%20b*", ""}, // "%" typed into the field
        {"cont=caf%C3%A9+%26+%22q%22", "", "caf\xc3\xa9 & \"q\""},
        {"cont=100%&url=%zz%4", "%zz%4", "100%"}, // not an escape: kept
        {"xurl=a&url=b&curl=c", "b", ""},         // a field is found by its whole name
        {"url=a&url=b", "a", ""},
        {"url", "", ""},
    };
    for (const auto& c : cases) {
        const CBrowseParameters p =
            CBrowseParameters::Read(std::string("http://localserver/browse.lwx?") + c.query);
        EXPECT_EQ(p.url, c.url) << c.query;
        EXPECT_EQ(p.cont, c.cont) << c.query;
    }

    // The dates the form itself shows come back with "+" for their spaces.
    std::string shown = UserDateText(QDate(2026, 12, 17));
    // A browser sends the spaces of a shown date such as "17 Dec 2026" as "+", so the same happens
    // here.
    std::replace(shown.begin(), shown.end(), ' ', '+');
    // rqx is in ISO form and rcn has "+" on both sides, so the surrounding spaces must be ignored.
    // srx reuses the shown date.
    const CBrowseParameters dates = CBrowseParameters::Read(
        "http://localserver/browse.lwx?rqn=" + shown + "&rqx=2026-12-18&rcn=+" + shown + "+&srx=" + shown);
    EXPECT_EQ(dates.requestedFrom.date, QDate(2026, 12, 17)) << shown;
    EXPECT_EQ(dates.requestedTo.date, QDate(2026, 12, 18));
    EXPECT_EQ(dates.receivedFrom.date, QDate(2026, 12, 17)) << "white space around a date is no matter";
    EXPECT_TRUE(dates.DatesNotUnderstood().empty());
    // A date bound becomes SQL text at midnight, so srx for 17 December gives "2026-12-17
    // 00:00:00".
    EXPECT_EQ(dates.Query().servedTo, "2026-12-17 00:00:00");
    EXPECT_EQ(dates.Query().requestedTo, "2026-12-18 00:00:00");

    // "yesterday" and "2026-13-01" (month 13) are both reported, in field order. srn is "+", a
    // single space, which counts as empty.
    const CBrowseParameters unread = CBrowseParameters::Read(
        "http://localserver/browse.lwx?rqn=yesterday&rcx=2026-13-01&srn=+&srx=2026-12-17");
    EXPECT_EQ(unread.DatesNotUnderstood(), (std::vector<std::string>{"yesterday", "2026-13-01"}));
    EXPECT_EQ(unread.requestedFrom.FormText(), "yesterday") << "kept as typed, to be mended";
    EXPECT_FALSE(unread.servedFrom.NotUnderstood()) << "an empty field is no condition";
}

// For each locale, the text DateText produces must parse back to the same date, and an ISO date
// must parse too. A word or an empty string gives nullopt.
TEST(PageDates, EachLocaleReadsTheDatesItShowsAndIsoDates)
{
    for (const char* name : {"C", "en_US", "en_GB", "de_DE", "fr_FR", "nl_NL", "ru_RU", "hu_HU", "bg_BG",
                             "ja_JP", "ko_KR", "zh_CN", "ar_EG", "fa_IR", "hi_IN"}) {
        const QLocale locale{QString::fromLatin1(name)};
        for (const QDate date :
             {QDate(2026, 12, 17), QDate(2026, 1, 5), QDate(1999, 7, 30), QDate(2069, 2, 28)}) {
            const std::string shown = DateText(date, locale);
            EXPECT_EQ(ParseDate(shown, locale), date) << name << " " << shown;
            EXPECT_EQ(ParseDate(date.toString(Qt::ISODate).toStdString(), locale), date) << name;
        }
        EXPECT_EQ(ParseDate("yesterday", locale), std::nullopt) << name;
        EXPECT_EQ(ParseDate("", locale), std::nullopt) << name;
    }
    // Month names are matched without case but only in the locale's own language, so "Dez" fails
    // in C. Impossible days (32 Dec, 30 Feb) are refused, and en_US wants the month first.
    // Two-digit years split between 69 and 70: "69" reads as 2069 and "70" as 1970.
    const struct
    {
        const char* locale;
        const char* text;
        std::optional<QDate> date;
    } cases[] = {
        {"C", "17 Dec 2026", QDate(2026, 12, 17)},
        {"C", "17 dec 2026", QDate(2026, 12, 17)},
        {"C", "17 Dez 2026", std::nullopt},
        {"C", "32 Dec 2026", std::nullopt},
        {"C", "2026-02-30", std::nullopt},
        {"en_US", "12/17/26", QDate(2026, 12, 17)},
        {"en_US", "12/17/2026", QDate(2026, 12, 17)},
        {"en_US", "1/5/69", QDate(2069, 1, 5)},
        {"en_US", "1/5/70", QDate(1970, 1, 5)},
        {"en_US", "17/12/26", std::nullopt},
        {"de_DE", "17.12.26", QDate(2026, 12, 17)},
        {"de_DE", "17.12.2026", QDate(2026, 12, 17)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseDate(c.text, QLocale(QString::fromLatin1(c.locale))), c.date)
            << c.locale << " " << c.text;
}

TEST_F(LocalPagesTest, BrowseListsEveryRowWithItsStateInOrder)
{
    // Five rows: one per status 0 to 3, and a status 4 row whose URL is a localserver page. The
    // listing must leave that one out.
    Add("http://b.example/", 2);
    // The title is found whatever the letter case of its tags, and is shown in its own case as
    // "Page A".
    Add("http://a.example/", 1, "<html><HEAD><Title>Page A</TITLE></head></html>", "Agora", 0);
    Add("http://d.example/", 0);
    Add("http://c.example/", 3, "", "GetWeb");
    Add("http://localserver/browse.lwx?id=9", 4, "<title>not listed</title>");
    const std::string page = Run("http://localserver/browse.lwx?id=1");

    EXPECT_TRUE(Contains(page, "<title>Browse Results.</title>"));
    EXPECT_TRUE(Contains(page, "charset=utf-8"));
    EXPECT_TRUE(Contains(page, "<h2 align=\"left\">Letterweb Cache Browse</h2>"));
    EXPECT_FALSE(Contains(page, "not listed"));
    EXPECT_TRUE(page.ends_with("</table>\n</body>\n</html>"));
    // URL ascending by default; status 0 keeps the colour of the row before it.
    const std::regex row(
        "<strong>(\\d+)\\.</strong></td>\\s*<td valign=\"top\"><font color=\"#(\\w*)\">([a-z ]+)"
        "</font>[\\s\\S]*?<dt><a href=\"([^\"]*)\">");
    // For each row, `seen` collects the number, colour, status text and first link. The lazy
    // [\s\S]*? in the pattern crosses line breaks only up to that row's own link.
    std::string seen;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
        seen += (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str() + "\n";
    // Colours by status: available 008040, pending FF0000, requested FF8000. "not available" shows
    // FF8000 because it follows the requested row c.
    EXPECT_EQ(seen, "1 008040 available http://a.example/\n"
                    "2 FF0000 pending http://b.example/\n"
                    "3 FF8000 requested http://c.example/\n"
                    "4 FF8000 not available http://d.example/\n");
    EXPECT_TRUE(Contains(page, "<strong>Page A</strong>")) << "the title in its own letter case";
    // The spacing and the line break after "Received:" must match exactly, since the whole run is
    // compared as one string.
    EXPECT_TRUE(Contains(page, "<strong>Router:</strong> Agora <strong>Sent:</strong> " +
                                   UserDateText(QDate(2026, 3, 2)) + " <strong>Received:</strong>\n " +
                                   UserDateText(QDate(2026, 3, 14)) + " <strong>Last Served:</strong>  "));
    // The form shows the search that produced the list: all statuses, URL, ascending.
    EXPECT_TRUE(Contains(page, "<option selected value=\"0\">All</option>"));
    EXPECT_TRUE(Contains(page, "name=\"ord\" value=\"1\" checked>"));
    EXPECT_TRUE(Contains(page, "name=\"asc\" value=\"1\" checked>"));
    EXPECT_TRUE(Contains(page, "<table border=\"0\" width=\"100%\" bgcolor=\"#C0C0C0\">"));

    // Only status 2, with Responses from 0 to 0, matches b alone. The single refresh link shows
    // that exactly one row was listed, and the form echoes each choice back.
    const std::string pending = Run("http://localserver/browse.lwx?id=2&sts=2&ord=1&asc=2&ttn=0&ttx=0");
    EXPECT_EQ(Count(pending, "refresh.lwx?rid="), 1u);
    EXPECT_TRUE(Contains(pending, "<font color=\"#FF0000\">pending</font>"));
    EXPECT_TRUE(Contains(pending, "<option selected value=\"2\">Pending</option>"));
    EXPECT_TRUE(Contains(pending, "name=\"asc\" value=\"2\" checked>"));
    EXPECT_TRUE(Contains(pending, "name=\"ttn\" value=\"0\""));
}

TEST_F(LocalPagesTest, NothingFromTheWebTheMailOrTheFormReachesThePageUnescaped)
{
    // The URL breaks out of an attribute, the stored title holds a script after an empty title,
    // and the router name holds tags. All three must reach the page escaped.
    Add("http://x.example/\"><script>alert(1)</script>", 1, "<title></title><script>t()</script></title>",
        "<b>robot</b>");
    Add("javascript:alert(2)", 1, "<title>caf\xe9</title>"); // a Latin-1 title
    // rqn=x is an unreadable date, so no rows are listed. This run checks only the form fields
    // echoed back: " becomes &quot;, < and > become &lt; and &gt;, and ' becomes &#39;.
    const std::string page =
        Run("http://localserver/browse.lwx?id=1&url=*%22%3E%3Cscript%3E*&cont=%3Cb%3E'&rqn=x");
    EXPECT_EQ(Count(page, "<script"), 0u) << page;
    EXPECT_FALSE(Contains(page, "<b>robot"));
    EXPECT_TRUE(Contains(page, "name=\"url\" value=\"*&quot;&gt;&lt;script&gt;*\""));
    EXPECT_TRUE(Contains(page, "name=\"cont\" value=\"&lt;b&gt;&#39;\""));

    const std::string all = Run("http://localserver/browse.lwx?id=2");
    EXPECT_TRUE(Contains(all, "&lt;b&gt;robot&lt;/b&gt;"));
    // Anything that is not a web address is shown as text with an empty href, so "javascript:"
    // gets no link.
    EXPECT_TRUE(Contains(all, "<a href=\"\">javascript:alert(2)</a>")) << "only web addresses are links";
    // The Latin-1 byte 0xE9 in the stored title comes out as UTF-8 é.
    EXPECT_TRUE(Contains(all, "<strong>caf\xc3\xa9</strong>"));
    EXPECT_EQ(Count(all, "<script"), 0u);
}

TEST_F(LocalPagesTest, NewPagesListWhatArrivedAndWasNeverServed)
{
    // Status 1 with no responses, received 15 and 10 March. seen.example has been served twice and
    // waiting.example is still pending, so neither is new.
    Add("http://late.example/", 1, "", "", 0, "2026-03-15 09:00:00");
    Add("http://early.example/", 1, "", "", 0, "2026-03-10 09:00:00");
    Add("http://seen.example/", 1, "", "", 2);
    Add("http://waiting.example/", 2);
    const std::string url =
        "http://localserver/new.lwx?id=5&url=&cont=&sts=1&rqn=&rqx=&rcn=&rcx=&srn=&srx=&ttn=0&"
        "ttx=0&ord=4&asc=1&B1=Submit";
    // ord=4 with asc=1 orders by received date ascending, so early.example (10 March) must come
    // before late.example (15 March).
    const std::string page = Run(url);
    EXPECT_TRUE(Contains(page, "<title>New Pages.</title>"));
    EXPECT_TRUE(Contains(page, "Letterweb New Pages</h2>"));
    EXPECT_FALSE(Contains(page, "<form"));
    EXPECT_FALSE(Contains(page, "still running"));
    const std::size_t early = page.find("http://early.example/");
    EXPECT_NE(early, std::string::npos);
    EXPECT_LT(early, page.find("http://late.example/"));
    EXPECT_FALSE(Contains(page, "seen.example") || Contains(page, "waiting.example"));

    // The same page with a retrieval still running adds a notice and keeps the list.
    EXPECT_TRUE(
        Contains(Run(url, "", RetrievalOutcome::StillRunning), "The mail retrieval is still running"));
}

// Each row says the mail bytes that brought it, and nothing when none were counted; the totals add
// up the rows the search finds, on the browse page and the new-pages page alike.
TEST_F(LocalPagesTest, ListingsShowTheMailBytesOfEachRowAndTheirTotal)
{
    // Add leaves MailBytes NULL; the UPDATE sets 24816, 0 and 7000 on the three rows directly.
    Add("http://counted.example/", 1);
    Add("http://uncounted.example/", 1);
    Add("http://other.example/", 1);
    test::ExecSql(m_host.m_database.Handle(),
                  "UPDATE CacheEntry SET MailBytes = 24816 WHERE URL = 'http://counted.example/';"
                  "UPDATE CacheEntry SET MailBytes = 0 WHERE URL = 'http://uncounted.example/';"
                  "UPDATE CacheEntry SET MailBytes = 7000 WHERE URL = 'http://other.example/'");
    // Finds the row by its quoted href, then the next "Mail bytes" label after it, and returns the
    // text up to the following "<". "(no row)" means either was missing.
    const auto mailBytes = [](const std::string& page, const std::string& url) {
        const std::size_t row = page.find("\"" + url + "\"");
        const std::string label = "<strong>Mail bytes:</strong> ";
        const std::size_t cell = page.find(label, row);
        if (row == std::string::npos || cell == std::string::npos)
            return std::string("(no row)");
        const std::size_t start = cell + label.size();
        return page.substr(start, page.find('<', start) - start);
    };
    // url=*unted* matches counted and uncounted but not other. Their total is 24816 + 0, and it
    // appears twice: above and below the list.
    for (const std::string listing : {"http://localserver/browse.lwx?url=*unted*",
                                      "http://localserver/new.lwx?sts=1&url=*unted*&ttx=0"}) {
        SCOPED_TRACE(listing);
        const std::string page = Run(listing);
        EXPECT_EQ(mailBytes(page, "http://counted.example/"), "24816");
        EXPECT_EQ(mailBytes(page, "http://uncounted.example/"), "0");
        EXPECT_FALSE(Contains(page, "other.example"));
        EXPECT_EQ(Count(page, "(2 available, 0 pending, 0 requested; 24816 mail bytes)"), 2u);
    }
    // A row added without MailBytes keeps NULL there, which must show as an empty cell, unlike the
    // 0 above.
    Add("http://never.example/", 1);
    EXPECT_EQ(mailBytes(Run("http://localserver/browse.lwx?url=*never*"), "http://never.example/"), "")
        << "a row no reply counted shows nothing, not 0";
}

// The id in the browse link is a hex counter taken afresh for each page, so the second page must
// carry a larger one. The guide must keep all its section anchors.
TEST_F(LocalPagesTest, EveryPageCarriesANewCounter)
{
    const std::string first = Run("http://localserver/about.lwx");
    const std::string second = Run("http://localserver/about.lwx");
    const std::regex counter("browse.lwx\\?id=([0-9a-f]+)\"");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(first, a, counter));
    ASSERT_TRUE(std::regex_search(second, b, counter));
    EXPECT_GT(std::stoul(b[1].str(), nullptr, 16), std::stoul(a[1].str(), nullptr, 16));
    EXPECT_TRUE(Contains(first, "<title>About Letterweb</title>"));
    EXPECT_TRUE(first.ends_with("</body>\n</html>\n"));
    for (const char* anchor : {"whatisit", "howitworks", "usefulness", "difference", "requirements", "ready",
                               "setup", "configuring", "testing", "webrobot", "cache_mng", "status",
                               "change_passw", "change_addr", "limitations", "support"})
        EXPECT_TRUE(Contains(first, std::string("<a name=\"") + anchor + "\">")) << anchor;
}

TEST_F(LocalPagesTest, DeleteAndRefreshActOnTheirRow)
{
    // The run's token is added to each action, so these requests act at once instead of asking for
    // confirmation.
    const std::string token = "&token=" + RunActionToken();
    const int kept = Add("http://kept.example/", 1, "old content", "", 4);
    const int gone = Add("http://gone.example/", 1);
    // This delete is sent with no Referer header at all and is still carried out.
    EXPECT_TRUE(Contains(Run("http://localserver/delete.lwx?rid=" + std::to_string(gone) + token),
                         "<h3>Request successfully deleted.</h3>"));
    EXPECT_EQ(Value("SELECT count(*) FROM Cache WHERE URL = 'http://gone.example/'"), "0");

    // The Referer is a localserver page, as when the link is followed from a listing.
    const std::string refreshed = Run("http://localserver/refresh.lwx?rid=" + std::to_string(kept) + token,
                                      "Referer: http://localserver/browse.lwx?id=3\r\n");
    EXPECT_TRUE(Contains(refreshed, "<title>Refresh Results.</title>"));
    EXPECT_TRUE(Contains(refreshed, "successfully sent to the mail robot"));
    // Refresh sets Status 2 and Responses 0 but keeps the old content. Responses went from 4 to 0,
    // and the row was queued once.
    EXPECT_EQ(
        Value("SELECT Status || '/' || Responses || '/' || CAST(Content AS TEXT) FROM Cache WHERE ID = " +
              std::to_string(kept)),
        "2/0/old content");
    EXPECT_EQ(m_host.m_sendPendingCalls, 1);

    // No row, no number: nothing changes and the page still reports success.
    for (const std::string& url :
         {"http://localserver/delete.lwx?" + token.substr(1), "http://localserver/delete.lwx?rid=abc" + token,
          "http://localserver/delete.lwx?rid=99999999999" + token})
        EXPECT_TRUE(Contains(Run(url), "successfully deleted")) << url;
    // Only the refreshed row is left; the bad rids above deleted nothing.
    EXPECT_EQ(Value("SELECT count(*) FROM Cache WHERE Status <> 4"), "1");
}

// The quote after the token makes sure the whole token, and nothing more, ends the href.
TEST_F(LocalPagesTest, TheListsLinkActionsWithTheRunsToken)
{
    const int id = Add("http://listed.example/", 1);
    const std::string link =
        "http://localserver/delete.lwx?rid=" + std::to_string(id) + "&amp;token=" + RunActionToken() + "\"";
    EXPECT_TRUE(Contains(Run("http://localserver/browse.lwx"), link));
    EXPECT_TRUE(Contains(Run("http://localserver/browse.lwx"),
                         "refresh.lwx?rid=" + std::to_string(id) + "&amp;token=" + RunActionToken() + "\""));
    EXPECT_TRUE(Contains(Run("http://localserver/new.lwx?sts=1"), link));
}

TEST_F(LocalPagesTest, ActionsWithoutTheTokenAskFirstAndChangeNothing)
{
    const std::string shown = "http://kept.example/?a=1&b=<i>";
    const int id = Add(shown, 1, "content");
    const std::string rid = std::to_string(id);
    const struct
    {
        const char* page;
        const char* query; // what the action asks besides the row
        const char* title;
        const char* question;
    } actions[] = {
        {"delete", "", "Confirm Delete.", "<h3>Delete the page"},
        {"refresh", "", "Confirm Refresh.", "<h3>Ask the mail robot again for the page"},
        {"mode", "&mode=text", "Confirm Request.", "<h3>Ask the mail robot again for the page"},
        {"mode", "&mode=Full", "Confirm Request.", "<h3>Ask the mail robot again for the page"},
    };
    // A missing, empty, foreign, shortened, lengthened or misnamed token must each lead to the
    // confirmation page, never to the action.
    const std::string tokens[] = {"",
                                  "&token=",
                                  "&token=" + NewActionToken(), // another run's token
                                  "&token=" + RunActionToken().substr(0, 31),
                                  "&token=" + RunActionToken() + "0",
                                  "&tok=" + RunActionToken()};
    for (const auto& action : actions) {
        for (const std::string& token : tokens) {
            const std::string url =
                std::string("http://localserver/") + action.page + ".lwx?rid=" + rid + action.query + token;
            const std::string page = Run(url);
            // The expected link query has "&" written as "&amp;" and the mode in lower case, so
            // "&mode=Full" becomes "&amp;mode=full".
            const std::string query =
                std::regex_replace(std::regex_replace(std::string(action.query), std::regex("&"), "&amp;"),
                                   std::regex("Full"), "full");
            EXPECT_TRUE(Contains(page, std::string("<title>") + action.title + "</title>")) << url << page;
            EXPECT_TRUE(Contains(page, action.question)) << url;
            // The row's URL is shown escaped: "&" and "<i>" become entities.
            EXPECT_TRUE(Contains(page, "http://kept.example/?a=1&amp;b=&lt;i&gt;")) << "the row, escaped";
            EXPECT_TRUE(Contains(page, std::string("<a href=\"http://localserver/") + action.page +
                                           ".lwx?rid=" + rid + query + "&amp;token=" + RunActionToken() +
                                           "\">"))
                << url << page;
        }
    }
    // After all 24 requests the row is unchanged: Status 1, Responses 0, and Mode NULL, shown as
    // "-".
    EXPECT_EQ(
        Value("SELECT Status || ' ' || Responses || ' ' || ifnull(Mode, '-') FROM Cache WHERE ID = " + rid),
        "1 0 -");
    EXPECT_EQ(m_host.m_sendPendingCalls, 0) << "nothing was queued";

    // The confirmation's own link does the action, in one more click.
    const std::string page = Run("http://localserver/delete.lwx?rid=" + rid);
    // An immediately called lambda lets `link` be const while regex_search fills a local match.
    const std::smatch link = [&page] {
        std::smatch m;
        std::regex_search(page, m, std::regex("<a href=\"(http://localserver/delete\\.lwx[^\"]*)\">"));
        return m;
    }();
    ASSERT_FALSE(link.empty()) << page;
    // The href has "&amp;" as HTML requires; it is turned back to "&" as a browser would before
    // requesting it.
    const std::string target = std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
    EXPECT_TRUE(
        Contains(Run(target, "Referer: " + std::string("http://localserver/delete.lwx?rid=") + rid + "\r\n"),
                 "Request successfully deleted."));
    EXPECT_EQ(Value("SELECT count(*) FROM Cache WHERE ID = " + rid), "0");

    // A row that is not there is said so, with nothing to follow.
    const std::string none = Run("http://localserver/refresh.lwx?rid=" + rid);
    // Once the row is deleted, the refresh confirmation names the missing number and offers no
    // link with a token.
    EXPECT_TRUE(Contains(none, "There is no page number " + rid + " in the cache.")) << none;
    EXPECT_FALSE(Contains(none, "token="));
}

TEST_F(LocalPagesTest, ActionsFromAForeignPageAreRefusedEvenWithTheToken)
{
    const int id = Add("http://kept.example/", 1);
    // Each action is tried with and without the run's token, and from three foreign Referers:
    // another site, a lookalike host, and a localserver URL hidden in a query. Each must be
    // answered 403.
    for (const char* page : {"delete.lwx?", "refresh.lwx?", "mode.lwx?mode=full&"}) {
        for (const std::string& token : {std::string(), "&token=" + RunActionToken()}) {
            const std::string url =
                std::string("http://localserver/") + page + "rid=" + std::to_string(id) + token;
            for (const char* referer : {"http://evil.example/", "http://localserver.evil.example/x",
                                        "https://evil.example/?http://localserver/"}) {
                const std::string reply = Run(url, std::string("Referer: ") + referer + "\r\n");
                EXPECT_TRUE(reply.starts_with("HTTP/1.0 403 Forbidden\r\n")) << url << " " << referer;
                EXPECT_TRUE(Contains(reply, "only be started from Letterweb's own pages"));
            }
        }
    }
    // Status is still 1 and Mode still NULL; ifnull makes the whole result "1".
    EXPECT_EQ(Value("SELECT Status || ifnull(Mode, '') FROM Cache WHERE ID = " + std::to_string(id)), "1");
    EXPECT_EQ(m_host.m_sendPendingCalls, 0);
}

// "text only" and "full page" put the row back in the queue in that mode, whatever its state,
// keeping what it holds until the new page arrives; a mode that is none changes nothing.
TEST_F(LocalPagesTest, AnotherModeRequeuesTheRowInThatMode)
{
    const std::string token = "&token=" + RunActionToken();
    // The cases run in order on shared rows, so each expected row and queue count follows from the
    // cases before it.
    const int stored = Add("http://stored.example/", 1, "old content", "", 4);
    const int mailed = Add("http://mailed.example/", 3);
    // text and lean are accepted. FULL is stored as "full", with Status 2 and Responses 0, and the
    // content is kept. An unknown or empty mode is echoed back escaped, and both the row and the
    // queue count stay as they were.
    const struct
    {
        int id;
        const char* mode;
        const char* says;
        const char* row; // Status/Responses/Mode/Content afterwards
        int queued;      // calls to SetSendPending so far
    } cases[] = {
        {stored, "text", "Request for the page as text sent", "2/0/text/old content", 1},
        {mailed, "FULL", "Request for the page as full sent", "2/0/full/", 2},
        {stored, "reader", "&quot;reader&quot; is no page mode", "2/0/text/old content", 2},
        {stored, "", "&quot;&quot; is no page mode", "2/0/text/old content", 2},
        {stored, "lean", "Request for the page as lean sent", "2/0/lean/old content", 3},
    };
    for (const auto& c : cases) {
        const std::string url =
            "http://localserver/mode.lwx?rid=" + std::to_string(c.id) + "&mode=" + c.mode + token;
        SCOPED_TRACE(url);
        const std::string page = Run(url, "Referer: http://localserver/browse.lwx?id=3\r\n");
        EXPECT_TRUE(Contains(page, c.says)) << page;
        EXPECT_EQ(
            Value("SELECT Status || '/' || Responses || '/' || Mode || '/' || ifnull(CAST(Content AS TEXT), "
                  "'') FROM Cache WHERE ID = " +
                  std::to_string(c.id)),
            c.row);
        EXPECT_EQ(m_host.m_sendPendingCalls, c.queued);
    }
}

// The listings show the mode each row was asked in (a placeholder for what a budget left out as
// such), and link the other modes with the token.
TEST_F(LocalPagesTest, ListingsShowTheModeOfEachRow)
{
    // The Mode of one row is set to text. The other keeps NULL, which must show as "default".
    // StorePlaceholder adds a row that must show as "left out".
    const int text = Add("http://text.example/", 1);
    Add("http://old.example/", 1);
    test::ExecSql(m_host.m_database.Handle(),
                  "UPDATE CacheEntry SET Mode = 'text' WHERE ID = " + std::to_string(text));
    CCacheTable(m_host.m_database)
        .StorePlaceholder("http://text.example/left.png", "<svg/>", "image/svg+xml");
    // Same lookup as the mail-bytes reader, but the mode text ends at the next " <".
    const auto modeOf = [](const std::string& page, const std::string& url) {
        const std::size_t row = page.find("\"" + url + "\"");
        const std::string label = "<strong>Mode:</strong> ";
        const std::size_t cell = page.find(label, row);
        if (row == std::string::npos || cell == std::string::npos)
            return std::string("(no row)");
        const std::size_t start = cell + label.size();
        return page.substr(start, page.find(" <", start) - start);
    };
    for (const std::string listing :
         {"http://localserver/browse.lwx", "http://localserver/new.lwx?sts=1&ttx=0"}) {
        SCOPED_TRACE(listing);
        const std::string page = Run(listing);
        EXPECT_EQ(modeOf(page, "http://text.example/"), "text");
        EXPECT_EQ(modeOf(page, "http://old.example/"), "default") << "asked before modes were kept";
        EXPECT_EQ(modeOf(page, "http://text.example/left.png"), "left out");
        // Each listed row links the other modes with the run's token, written with "&amp;".
        for (const char* mode : {"text", "full"})
            EXPECT_TRUE(Contains(page, "mode.lwx?rid=" + std::to_string(text) + "&amp;mode=" + mode +
                                           "&amp;token=" + RunActionToken() + "\""))
                << mode;
    }
}

TEST_F(LocalPagesTest, AnUnreadableDateSearchesNothingAndSaysSo)
{
    Add("http://listed.example/", 1);
    // "Decembre" is no month in the form's locale, so the search finds nothing. The message quotes
    // the text escaped, and the form keeps what was typed.
    const std::string browse = Run("http://localserver/browse.lwx?url=*&rcn=17+Decembre+2026&rqx=");
    EXPECT_TRUE(Contains(browse, "Not understood as a date: &quot;17 Decembre 2026&quot;.")) << browse;
    EXPECT_TRUE(Contains(browse, "value=\"17 Decembre 2026\"")) << "the form keeps what was typed";
    EXPECT_TRUE(Contains(browse, "name=\"url\" value=\"*\""));
    EXPECT_FALSE(Contains(browse, "listed.example"));
    EXPECT_TRUE(browse.ends_with("</table>\n</body>\n</html>"));

    // An unreadable date on the new-pages page is quoted escaped too, "<b>" becoming "&lt;b&gt;".
    const std::string newPages = Run("http://localserver/new.lwx?sts=1&srn=%3Cb%3E");
    EXPECT_TRUE(Contains(newPages, "Not understood as a date: &quot;&lt;b&gt;&quot;."));
    EXPECT_FALSE(Contains(newPages, "listed.example"));

    std::string shown = UserDateText(QDate(2026, 3, 14));
    std::replace(shown.begin(), shown.end(), ' ', '+');
    // The row was received on 14 March at 10:00. That lies between 14 March 00:00 and 15 March
    // 00:00, so it is listed. With rcx on 13 March the range is empty: the form is still shown,
    // but the row is not.
    const std::string found = Run("http://localserver/browse.lwx?rcn=" + shown + "&rcx=2026-03-15");
    EXPECT_TRUE(Contains(found, "listed.example")) << "the form's own date is read";
    EXPECT_FALSE(Contains(found, "Not understood"));
    EXPECT_TRUE(Contains(Run("http://localserver/browse.lwx?rcn=" + shown + "&rcx=2026-03-13"), "<form"));
    EXPECT_FALSE(
        Contains(Run("http://localserver/browse.lwx?rcn=" + shown + "&rcx=2026-03-13"), "listed.example"));
}

TEST_F(LocalPagesTest, FailedPagesAnswer500WithTheirOwnText)
{
    // With the database closed, every page that needs the cache fails, and Run skips its write
    // check.
    m_host.m_database.Close();
    const struct
    {
        const char* url;
        const char* title;
        const char* text;
    } cases[] = {
        {"http://localserver/new.lwx?sts=1", "Internal server Error.",
         "Error browsing the cache </body></html>"},
        {"http://localserver/browse.lwx", "Internal server Error.",
         "Error browsing the cache </body></html>"},
        {"http://localserver/delete.lwx?rid=1", "500 Internal Server Error",
         "<h3>Unable to delete requested page.  <br>Try again.</h3>\n</body>\n</html>"},
        {"http://localserver/refresh.lwx?rid=1", "500 Internal Server Error",
         "<h3>Unable to flag the requested page for refreshing. <br>Try again.</h3>\n</body>\n</html>"},
    };
    // Listings and actions have their own title and closing text. Each reply starts with the 500
    // status line and keeps the navigation bar.
    for (const auto& c : cases) {
        const std::string reply = Run(c.url);
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 500 Internal Server Error\r\n")) << c.url;
        EXPECT_TRUE(Contains(reply, std::string("<title>") + c.title + "</title>")) << c.url;
        EXPECT_TRUE(Contains(reply, "Browse Cache</strong>")) << "the navigation bar";
        EXPECT_TRUE(reply.ends_with(c.text)) << c.url;
    }
    // The user guide needs no cache at all.
    EXPECT_TRUE(Contains(Run("http://localserver/about.lwx"), "<title>About Letterweb</title>"));
    CReply reply;
    // RunLocalPage is called directly with NoLocalPage, since Run would look the index up from the
    // url. The reader made by ReadRequest lives to the end of this statement.
    EXPECT_EQ(RunLocalPage(m_host, ReadRequest("x")->Request(), reply, NoLocalPage, "x"), std::nullopt);
    EXPECT_TRUE(reply.Text().starts_with("HTTP/1.0 404 Not Found\r\n")) << "an index without a page";
}

// The row numbers, first to last, of a listing page.
std::vector<int> RowNumbers(const std::string& page)
{
    // Row numbers are read from the "<strong>n.</strong>" cells, in page order.
    std::vector<int> numbers;
    const std::regex number("<strong>(\\d+)\\.</strong>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), number); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi((*it)[1].str()));
    return numbers;
}

TEST_F(LocalPagesTest, ListingsComeAPageOfRowsAtATimeWithLinksThatKeepTheQuery)
{
    // 1203 available rows match *many*. The pending and requested rows do not match it, but they
    // count in the unfiltered list further on.
    AddMany(1203);
    Add("http://waiting.example/", 2);
    Add("http://mailed.example/", 3);
    // Newest first: row 1203 (received last) leads the first page.
    const std::string query = "http://localserver/browse.lwx?id=7&url=*many*&ord=4&asc=2";
    // 500 rows per page: page 2 shows rows 501 to 1000 and page 3 shows rows 1001 to 1203, which
    // is 203 rows. pg=99 is clamped to the last page and pg=0 to the first.
    const struct
    {
        std::string url;
        int first, last;
        std::optional<int> previous, next;
    } cases[] = {
        {query, 1, 500, std::nullopt, 2},
        {query + "&pg=2", 501, 1000, 1, 3},
        {query + "&pg=3", 1001, 1203, 2, std::nullopt},
        {"http://localserver/browse.lwx?pg=99&id=7&url=*many*&ord=4&asc=2", 1001, 1203, 2, std::nullopt},
        {query + "&pg=0", 1, 500, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string page = Run(c.url);
        const std::vector<int> numbers = RowNumbers(page);
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(c.last - c.first + 1));
        EXPECT_EQ(numbers.front(), c.first);
        EXPECT_EQ(numbers.back(), c.last);
        // Row number n is the row received n-th from the last.
        const std::size_t firstRow =
            page.find("\"http://many.example/" + std::to_string(1204 - c.first) + "\"");
        // Row number n is many.example/(1204 − n), so row 1 is many.example/1203, the newest.
        EXPECT_NE(firstRow, std::string::npos);
        EXPECT_LT(firstRow, page.find("\"http://many.example/" + std::to_string(1204 - c.last) + "\""));
        // Totals over every row the search finds, however many this page shows; above and below.
        EXPECT_EQ(
            Count(page,
                  "<strong>1203</strong> listed in all (1203 available, 0 pending, 0 requested; 60100 mail "
                  "bytes); rows " +
                      std::to_string(c.first) + " to " + std::to_string(c.last) + " are shown."),
            2u);
        // Links rebuild the query in its own order without the old pg, then add pg=N. That holds
        // even when pg came first in the request, as in the pg=99 case.
        const std::string link =
            "http://localserver/browse.lwx?id=7&amp;url=*many*&amp;ord=4&amp;asc=2&amp;pg=";
        // Each present link appears twice, above and below the list, so a middle page has 4 links
        // and an end page 2.
        EXPECT_EQ(Count(page, "<a href=\"" + link), (c.previous ? 2u : 0u) + (c.next ? 2u : 0u));
        if (c.previous) {
            EXPECT_TRUE(Contains(page, "<a href=\"" + link + std::to_string(*c.previous) +
                                           "\"><strong>&lt;&lt; previous 500"));
        }
        if (c.next) {
            EXPECT_TRUE(Contains(page, "<a href=\"" + link + std::to_string(*c.next) +
                                           "\"><strong>next 500 &gt;&gt;"));
        }
        EXPECT_TRUE(page.ends_with("</table>\n</body>\n</html>"));
    }

    // The same for the new-pages page and its own query; the totals count by status.
    const std::string all = Run("http://localserver/browse.lwx");
    // Unfiltered there are 1205 rows: 1203 available, 1 pending and 1 requested. The bytes are
    // still 60100, since the two extra rows carry none.
    EXPECT_TRUE(Contains(all,
                         "<strong>1205</strong> listed in all (1203 available, 1 pending, 1 requested; 60100 "
                         "mail bytes); rows 1 to 500 are shown."));
    // Status 1 with no responses, oldest first: page 3 starts at row 1001, which is
    // many.example/1001, and links back to page 2 with its own query.
    const std::string newPages = Run("http://localserver/new.lwx?id=1&sts=1&ttn=0&ttx=0&ord=4&asc=1&pg=3");
    const std::vector<int> newNumbers = RowNumbers(newPages);
    ASSERT_FALSE(newNumbers.empty());
    EXPECT_EQ(newNumbers.front(), 1001);
    EXPECT_TRUE(Contains(newPages, "\"http://many.example/1001\""));
    EXPECT_TRUE(Contains(newPages,
                         "<a href=\"http://localserver/new.lwx?id=1&amp;sts=1&amp;ttn=0&amp;ttx=0&amp;"
                         "ord=4&amp;asc=1&amp;pg=2\">"));

    // Nothing found: no totals, no links, the page as it always ended.
    const std::string none = Run("http://localserver/browse.lwx?url=nothing");
    // With no rows found, there is no totals line and no page links.
    EXPECT_FALSE(Contains(none, "listed in all"));
    EXPECT_TRUE(none.ends_with("</table>\n</body>\n</html>"));
}

TEST_F(LocalPagesTest, PageLinksCarryNoBytesThatBreakTheirAttribute)
{
    // 501 rows make a second page, so the next link is written.
    AddMany(501);
    // The query holds a raw quote, an escaped ">", a raw "<b>", a Latin-1 byte, an apostrophe and
    // a fragment.
    const std::string page = Run("http://localserver/browse.lwx?x=\"%3E<b>\xe9'&pg=1#top");
    // In the link, the quote, "<", ">" and the byte become %22, %3C, %3E and %E9. The apostrophe
    // becomes &#39;, the fragment is dropped, and pg=1 becomes pg=2.
    EXPECT_TRUE(Contains(page, "<a href=\"http://localserver/browse.lwx?x=%22%3E%3Cb%3E%E9&#39;&amp;pg=2\">"))
        << page;
}

} // namespace
} // namespace lw
