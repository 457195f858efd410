/*
 * Implements the request record's reference count, which deletes the record at zero, and its
 * header list of lower-cased names searched in order.
 */
#include "server/Request.h"

#include "resources/AsciiCase.h"

#include <algorithm>

namespace lw {

// Stamps the record with the time it was created.
CRequest::CRequest() : m_time(std::time(nullptr)) {}

int CRequest::Release()
{
    // The count is kept in a local because no member may be read after `delete this`.
    const int count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

std::string CRequest::HeaderValue(std::string_view name) const
{
    // Only the requested name is lowered; stored names are expected already lowered.
    const std::string key = AsciiLowered(name);
    for (const auto& [headerName, value] : m_headers)
        if (headerName == key)
            return value;
    return {};
}

void CRequest::SetHeader(std::string name, std::string value)
{
    // Names are compared exactly as given, with no lowering here.
    for (auto& [headerName, stored] : m_headers) {
        if (headerName == name) {
            stored = std::move(value);
            return;
        }
    }
    m_headers.emplace_back(std::move(name), std::move(value));
}

} // namespace lw
