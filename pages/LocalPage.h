// The base of every generated page: it counts itself and builds its text in memory, which the
// proxy sends as the reply. A page view writes nothing into the cache.
#pragma once

#include <string>
#include <string_view>

namespace lw {

class CPageHost;

class CLocalPage
{
public:
    explicit CLocalPage(CPageHost& host);
    CLocalPage(const CLocalPage&) = delete;
    CLocalPage& operator=(const CLocalPage&) = delete;
    virtual ~CLocalPage() = default;

    // Does the page's work for the request URL and gives the page's text. Throws on any failure.
    virtual std::string Generate(std::string_view url) = 0;

protected:
    CPageHost& m_host;
};

} // namespace lw
