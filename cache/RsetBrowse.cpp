#include "RsetBrowse.h"

#include <sqlite3.h>

namespace lw {

void CRsetBrowse::Open()
{
    Close();
    m_database.FlushCounts(); // the listing shows hit counts
    std::string sql = "SELECT Cache.ID, Cache.URL, Cache.Status, Cache.ServiceStart, Cache.ServiceEnd, "
                      "Cache.LastResponse, Cache.Responses, Cache.ContentProvider, Cache.Content FROM Cache ";
    if (!m_filter.empty())
        sql += "WHERE " + m_filter + " ";
    if (!m_sort.empty())
        sql += "ORDER BY " + m_sort;
    m_statement = m_database.Prepare(sql);
    for (std::size_t i = 0; i < m_parameters.size(); ++i)
        sqlite3_bind_text(m_statement, static_cast<int>(i) + 1, m_parameters[i].c_str(),
                          static_cast<int>(m_parameters[i].size()), SQLITE_TRANSIENT);
    Fetch();
}

void CRsetBrowse::Close()
{
    if (m_statement != nullptr)
        sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_eof = true;
}

void CRsetBrowse::MoveNext()
{
    if (!m_eof)
        Fetch();
}

void CRsetBrowse::Fetch()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_DONE) {
        m_eof = true;
        return;
    }
    if (rc != SQLITE_ROW)
        m_database.Fail(rc);
    m_eof = false;
    auto text = [this](int column) {
        const auto* t = sqlite3_column_text(m_statement, column);
        return t == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(t),
                                 static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)));
    };
    m_id = sqlite3_column_int(m_statement, 0);
    m_url = text(1);
    m_status = sqlite3_column_int(m_statement, 2);
    m_serviceStart = text(3);
    m_serviceEnd = text(4);
    m_lastResponse = text(5);
    m_responses = sqlite3_column_int(m_statement, 6);
    m_contentProvider = text(7);
    const void* blob = sqlite3_column_blob(m_statement, 8);
    m_content.assign(blob == nullptr ? "" : static_cast<const char*>(blob),
                     static_cast<std::size_t>(sqlite3_column_bytes(m_statement, 8)));
}

std::string TitleOf(std::string_view content)
{
    std::string lowered(content);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    const std::size_t open = lowered.find("<title>");
    if (open == std::string::npos)
        return {};
    const std::size_t start = open + 7;
    const std::size_t close = lowered.find("</title>", start);
    if (close == std::string::npos)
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
    return TitleOf(m_content);
}

std::string CRsetBrowse::GetStatusText() const
{
    return StatusWord(m_status);
}

} // namespace lw
