// The request record: what one connection read from the browser, shared by reference count
// between the connection and the document's hit queue.
#pragma once

#include "server/Ref.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw {

class CRequest
{
public:
    CRequest();
    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;

    int AddRef() { return ++m_refCount; }
    // Gives the new count; the record deletes itself at zero.
    int Release();

    // The value sent for the header `name` (any letter case), or empty when not sent.
    std::string HeaderValue(std::string_view name) const;
    // Stores a header under its already lower-cased name; a repeated name replaces the value.
    void SetHeader(std::string name, std::string value);
    std::size_t HeaderCount() const { return m_headers.size(); }

    std::string m_clientAddress;
    std::string m_method;
    std::string m_url;
    std::string m_version;
    std::string m_body;
    int m_contentLength = 0;
    unsigned m_status = 0;
    bool m_finished = false;
    std::time_t m_time;

private:
    ~CRequest() = default;

    // Few headers per request: a flat list searched in order beats a hash map here.
    std::vector<std::pair<std::string, std::string>> m_headers;
    int m_refCount = 1;
};

// Holds one reference to a record for as long as it lives.
using CRequestRef = CRef<CRequest>;

} // namespace lw
