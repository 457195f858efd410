// A filtered, sorted listing of the cache for the browse and new pages.
#pragma once

#include "cache/CacheDatabase.h"

#include <optional>
#include <string>
#include <vector>

struct sqlite3_blob;
struct sqlite3_stmt;

namespace lw {

// A search of the browse page, already parsed. Text patterns use the wildcards `*` (any run)
// and `?` (one character), match without regard to letter case, and take every other character
// literally. Date bounds are stored-time texts ("YYYY-MM-DD HH:MM:SS"); empty means no bound.
struct CBrowseQuery
{
    std::string urlPattern;  // the whole URL must match
    std::string contentText; // found anywhere in the content
    int status = 0;          // 0: any status
    std::string requestedFrom, requestedTo;
    std::string receivedFrom, receivedTo;
    std::string servedFrom, servedTo;
    std::optional<int> minResponses, maxResponses;
    int order = 1; // 1 URL, 2 Status, 3 ServiceStart, 4 ServiceEnd, 5 LastResponse, 6 Responses
    bool ascending = true;
};

class CRsetBrowse
{
public:
    explicit CRsetBrowse(CCacheDatabase& database) : m_database(database) {}
    CRsetBrowse(const CRsetBrowse&) = delete;
    CRsetBrowse& operator=(const CRsetBrowse&) = delete;
    ~CRsetBrowse() { Close(); }

    // The filter (a WHERE condition) and sort (an ORDER BY list) are SQL composed by the caller
    // from fixed texts; every value that comes from a user is a `?` placeholder bound from
    // m_parameters, in order.
    std::string m_filter;
    std::string m_sort;
    std::vector<std::string> m_parameters;

    // Sets the filter, sort and parameters for `query`; local pages are never listed.
    void SetQuery(const CBrowseQuery& query);
    // Lists at most `limit` rows of the sorted listing, after its first `offset` rows.
    void SetWindow(long long offset, int limit)
    {
        m_offset = offset;
        m_limit = limit;
    }

    // What every row the filter passes adds up to, however many of them the window shows.
    struct CTotals
    {
        long long rows = 0;
        long long available = 0;
        long long pending = 0;
        long long requested = 0;
        long long mailBytes = 0; // what the rows' mails cost
    };
    // Counted by the database, without walking the rows. Throws when the filter cannot run.
    CTotals Totals();

    void Open();
    void Close();
    bool IsEOF() const { return m_eof; }
    void MoveNext();

    int m_id = 0;
    std::string m_url;
    int m_status = 0;
    std::string m_serviceStart;
    std::string m_serviceEnd;
    std::string m_lastResponse;
    int m_responses = 0;
    std::string m_contentProvider;
    // The mail bytes that brought the row; nothing when no reply recorded them.
    std::optional<long long> m_mailBytes;
    // The page mode the row was asked in; empty for the default of the time.
    std::string m_mode;

    // The text between the first <title> and the following </title> of the row's content, tags
    // found in any case; empty without a title or without content.
    std::string GetTitle() const;
    std::string GetStatusText() const;

private:
    void Fetch();
    std::string ListingSql() const;
    std::string Source() const; // what the listing reads FROM
    // `sql` (up to its FROM keyword) with the filter's WHERE condition, not yet bound.
    CPreparedStatement PrepareFiltered(std::string sql);
    void BindParameters(sqlite3_stmt* statement) const;

    CCacheDatabase& m_database;
    CPreparedStatement m_statement;
    mutable sqlite3_blob* m_blob = nullptr; // the content of the current row, for its title
    bool m_eof = true;
    long long m_offset = 0;
    int m_limit = -1; // none
};

// A `*`/`?` pattern as the operand of SQLite's LIKE with ESCAPE '\'.
std::string LikePattern(std::string_view wildcards);

// The same rules as CRsetBrowse::GetTitle, on any content.
std::string TitleOf(std::string_view content);
std::string StatusWord(int status);

} // namespace lw
