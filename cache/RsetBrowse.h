// A filtered, sorted listing of the cache for the browse and new pages.
#pragma once

#include "CacheDatabase.h"

#include <string>
#include <vector>

namespace lw {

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
    std::string m_content;

    // The text between the first <title> and the following </title>, tags found in any case.
    std::string GetTitle() const;
    std::string GetStatusText() const;

private:
    void Fetch();

    CCacheDatabase& m_database;
    struct sqlite3_stmt* m_statement = nullptr;
    bool m_eof = true;
};

// The same rules as CRsetBrowse::GetTitle, on any content.
std::string TitleOf(std::string_view content);
std::string StatusWord(int status);

} // namespace lw
