/*
 * Builds and runs the browse listing of the cache. SetQuery turns a parsed search into a WHERE
 * condition with positional text parameters, plus an ORDER BY list. Totals and Open both build SQL
 * from these and bind the same parameters in order. Open steps one prepared statement into the
 * public row members. GetTitle reads the current row's content through a blob handle that stays
 * open and is moved from row to row; Close releases both the statement and that handle.
 */
#include "cache/RsetBrowse.h"

#include "resources/AsciiCase.h"

#include <algorithm>
#include <sqlite3.h>
#include <string>

namespace lw {

std::string LikePattern(std::string_view wildcards)
{
    std::string out;
    out.reserve(wildcards.size() + 8);
    for (char c : wildcards) {
        switch (c) {
        case '*':
            out += '%';
            break;
        case '?':
            out += '_';
            break;
        // LIKE's own wildcards and the backslash are escaped so they match literally, which relies
        // on the ESCAPE '\' clause; "a*_b?" becomes "a%\_b_".
        case '%':
        case '_':
        case '\\':
            out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    return out;
}

void CRsetBrowse::SetQuery(const CBrowseQuery& query)
{
    // Only fixed SQL text is composed here; every value is a bound parameter.
    m_parameters.clear();
    // Status 4 rows are excluded from every listing and total. Each condition below appends one
    // placeholder and pushes one parameter, so placeholder order matches m_parameters.
    m_filter = "Status <> 4";
    auto condition = [this](const char* sql, std::string value) {
        m_filter += sql;
        m_parameters.push_back(std::move(value));
    };
    if (!query.urlPattern.empty())
        condition(" AND (URL LIKE ? ESCAPE '\\')", LikePattern(query.urlPattern));
    if (!query.contentText.empty()) {
        // Built in place: GCC 12 at -O3 warns (-Wrestrict) about "%" + std::string.
        std::string pattern(1, '%');
        pattern += LikePattern(query.contentText);
        pattern += '%';
        condition(" AND (CAST(Content AS TEXT) LIKE ? ESCAPE '\\')", std::move(pattern));
    }
    if (query.status != 0)
        condition(" AND (Status = CAST(? AS INTEGER))", std::to_string(query.status));
    const std::pair<const char*, const std::string*> dates[] = {
        {" AND (ServiceStart >= ?)", &query.requestedFrom}, {" AND (ServiceStart <= ?)", &query.requestedTo},
        {" AND (ServiceEnd >= ?)", &query.receivedFrom},    {" AND (ServiceEnd <= ?)", &query.receivedTo},
        {" AND (LastResponse >= ?)", &query.servedFrom},    {" AND (LastResponse <= ?)", &query.servedTo},
    };
    // Dates compare as text, which orders correctly because stored times share one fixed-width
    // form.
    for (const auto& [sql, bound] : dates)
        if (!bound->empty())
            condition(sql, *bound);
    if (query.minResponses)
        condition(" AND (Responses >= CAST(? AS INTEGER))", std::to_string(*query.minResponses));
    if (query.maxResponses)
        condition(" AND (Responses <= CAST(? AS INTEGER))", std::to_string(*query.maxResponses));

    static constexpr const char* Columns[] = {"URL",        "Status",       "ServiceStart",
                                              "ServiceEnd", "LastResponse", "Responses"};
    // An order outside 1..6 falls back to URL; order 6 descending gives "Responses DESC, ID DESC".
    const int order = query.order >= 1 && query.order <= 6 ? query.order : 1;
    // The row ID breaks ties, so equal keys list in a stable order.
    m_sort = std::string(Columns[order - 1]) + (query.ascending ? " , ID" : " DESC, ID DESC");
}

std::string CRsetBrowse::Source() const
{
    // The view joins every row to its page; only a content search needs that, and the join
    // alone was most of a large listing's time.
    return m_filter.find("Content") == std::string::npos ? "CacheEntry AS Cache " : "Cache ";
}

CPreparedStatement CRsetBrowse::PrepareFiltered(std::string sql)
{
    sql += Source();
    if (!m_filter.empty())
        sql += "WHERE " + m_filter + " ";
    return m_database.Prepare(sql);
}

void CRsetBrowse::BindParameters(sqlite3_stmt* statement) const
{
    for (std::size_t i = 0; i < m_parameters.size(); ++i)
        sqlite3_bind_text(statement, static_cast<int>(i) + 1, m_parameters[i].c_str(),
                          static_cast<int>(m_parameters[i].size()), SQLITE_TRANSIENT);
}

CRsetBrowse::CTotals CRsetBrowse::Totals()
{
    CPreparedStatement statement =
        PrepareFiltered("SELECT count(*), total(Cache.Status = 1), total(Cache.Status = 2), "
                        "total(Cache.Status = 3), ifnull(sum(Cache.MailBytes), 0) FROM ");
    BindParameters(statement.get());
    const int rc = sqlite3_step(statement.get());
    // An aggregate without GROUP BY yields one row, so any other result is an engine error.
    if (rc != SQLITE_ROW)
        m_database.Fail(rc);
    CTotals totals;
    totals.rows = sqlite3_column_int64(statement.get(), 0);
    // total() of a comparison counts the rows where it holds. sum() of no rows is NULL, hence
    // ifnull.
    totals.available = sqlite3_column_int64(statement.get(), 1);
    totals.pending = sqlite3_column_int64(statement.get(), 2);
    totals.requested = sqlite3_column_int64(statement.get(), 3);
    totals.mailBytes = sqlite3_column_int64(statement.get(), 4);
    return totals;
}

void CRsetBrowse::Open()
{
    Close();
    m_database.FlushCounts(); // the listing shows hit counts
    std::string sql = ListingSql();
    m_statement = m_database.Prepare(sql);
    BindParameters(m_statement.get());
    Fetch();
}

std::string CRsetBrowse::ListingSql() const
{
    std::string sql =
        "SELECT Cache.ID, Cache.URL, Cache.Status, Cache.ServiceStart, Cache.ServiceEnd, "
        "Cache.LastResponse, Cache.Responses, Cache.ContentProvider, Cache.MailBytes, Cache.Mode FROM " +
        Source();
    if (!m_filter.empty())
        sql += "WHERE " + m_filter + " ";
    if (!m_sort.empty())
        sql += "ORDER BY " + m_sort + " ";
    // A limit of -1 leaves out both clauses, so an offset alone has no effect. A negative offset
    // becomes 0, and SetWindow(50, 25) adds "LIMIT 25 OFFSET 50".
    if (m_limit >= 0)
        sql += "LIMIT " + std::to_string(m_limit) + " OFFSET " + std::to_string(std::max(0LL, m_offset));
    return sql;
}

void CRsetBrowse::Close()
{
    if (m_blob != nullptr)
        sqlite3_blob_close(m_blob);
    m_blob = nullptr;
    m_statement.reset();
    m_eof = true;
}

void CRsetBrowse::MoveNext()
{
    if (!m_eof)
        Fetch();
}

void CRsetBrowse::Fetch()
{
    const int rc = sqlite3_step(m_statement.get());
    if (rc == SQLITE_DONE) {
        m_eof = true;
        return;
    }
    if (rc != SQLITE_ROW)
        m_database.Fail(rc);
    m_eof = false;
    auto text = [this](int column) {
        // A NULL column reads as an empty string. The length is taken after sqlite3_column_text,
        // so it counts the text form.
        const auto* t = sqlite3_column_text(m_statement.get(), column);
        return t == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(t),
                                 static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column)));
    };
    m_id = sqlite3_column_int(m_statement.get(), 0);
    m_url = text(1);
    m_status = sqlite3_column_int(m_statement.get(), 2);
    m_serviceStart = text(3);
    m_serviceEnd = text(4);
    m_lastResponse = text(5);
    m_responses = sqlite3_column_int(m_statement.get(), 6);
    m_contentProvider = text(7);
    m_mailBytes.reset();
    if (sqlite3_column_type(m_statement.get(), 8) != SQLITE_NULL)
        m_mailBytes = sqlite3_column_int64(m_statement.get(), 8);
    m_mode = text(9);
}

namespace {

// Position of `tag` (lower case) in `text` from `from`, in any letter case; npos when absent.
std::size_t FindTag(std::string_view text, std::string_view tag, std::size_t from)
{
    // Only the text side is lowered, so the tag must be passed in lower case for the match to
    // ignore case.
    const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), tag.begin(),
                                   tag.end(), [](char a, char b) { return AsciiLower(a) == b; });
    return found == text.end() ? std::string_view::npos : static_cast<std::size_t>(found - text.begin());
}

} // namespace

std::string TitleOf(std::string_view content)
{
    const std::size_t open = FindTag(content, "<title>", 0);
    if (open == std::string_view::npos)
        return {};
    // 7 is the length of "<title>".
    const std::size_t start = open + 7;
    const std::size_t close = FindTag(content, "</title>", start);
    if (close == std::string_view::npos)
        return {};
    return std::string(content.substr(start, close - start));
}

std::string StatusWord(int status)
{
    switch (status) {
    case 0:
        return "not available";
    case 1:
        return "available";
    case 2:
        return "pending";
    case 3:
        return "requested";
    default:
        return {};
    }
}

std::string CRsetBrowse::GetTitle() const
{
    // The content is read from its start only as far as the title needs. A title sits near the
    // top of a page, and reading every listed page whole was most of the listing's time.
    const int rc = m_blob == nullptr ? sqlite3_blob_open(m_database.Handle(), "main", "CacheContent",
                                                         "Content", m_id, 0, &m_blob)
                                     : sqlite3_blob_reopen(m_blob, m_id);
    if (rc != SQLITE_OK) {
        // No content (a row still waiting for its page): no title. The handle starts afresh.
        sqlite3_blob_close(m_blob);
        m_blob = nullptr;
        return {};
    }
    const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(m_blob));
    std::string head;
    // The reads grow by doubling chunks. For a 100,000-byte page whose </title> ends near byte
    // 5000, the first pass reads bytes 0 to 4096 and the second reads to 12288, where both tags
    // are found.
    for (std::size_t chunk = 4096;; chunk *= 2) {
        const std::size_t from = head.size();
        const std::size_t to = std::min(size, from + chunk);
        head.resize(to);
        // The to > from test skips an empty read, as for an empty blob.
        if (to > from && sqlite3_blob_read(m_blob, head.data() + from, static_cast<int>(to - from),
                                           static_cast<int>(from)) != SQLITE_OK)
            m_database.Fail(sqlite3_errcode(m_database.Handle()));
        const std::size_t open = FindTag(head, "<title>", 0);
        // The head is searched from its start on each pass, so a tag split across two reads is
        // still found.
        if (to == size ||
            (open != std::string::npos && FindTag(head, "</title>", open + 7) != std::string::npos))
            return TitleOf(head);
    }
}

std::string CRsetBrowse::GetStatusText() const
{
    return StatusWord(m_status);
}

} // namespace lw
