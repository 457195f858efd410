// The base of every generated page: it counts itself, and writes its finished text into the
// cache as a local page row, from where the proxy serves it like a stored page.
#pragma once

#include <string>
#include <string_view>

namespace lw {

class CCacheTable;
class CPageHost;

class CLocalPage
{
public:
    explicit CLocalPage(CPageHost& host);
    CLocalPage(const CLocalPage&) = delete;
    CLocalPage& operator=(const CLocalPage&) = delete;
    virtual ~CLocalPage() = default;

    // Builds the page for the request URL and stores it. Throws on any failure.
    virtual void Generate(std::string_view url) = 0;

    // The row the page was written to; -1 before it was written.
    int RowId() const { return m_rowId; }

protected:
    // Adds a new local page row under `url` holding `text`. A new row every time: another row
    // of the same URL (a stored page whose URL merely contains a page name) is never touched.
    void WriteToCache(CCacheTable& table, std::string_view url, std::string_view text);

    CPageHost& m_host;

private:
    int m_rowId = -1;
};

} // namespace lw
