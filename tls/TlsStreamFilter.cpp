/*
 * Hands every stream-filter call to the filter the TLS engine makes for the socket, so this code
 * needs no TLS library. Without an engine, m_session stays empty: Receive and Send fail with
 * EPROTO, and the other calls report nothing and do nothing.
 */
#include "tls/TlsStreamFilter.h"

#include "tls/TlsEngine.h"

#include <cerrno>

namespace lw {

CTlsStreamFilter::CTlsStreamFilter(CLocalAuthority& authority, std::string host, int fd)
{
    // The reason is dropped here, since the engine was already loaded to make `authority`.
    if (const CTlsEngine* engine = TlsEngine(nullptr))
        m_session = engine->MakeServerFilter(authority, std::move(host), fd);
}

CTlsStreamFilter::~CTlsStreamFilter() = default;

ssize_t CTlsStreamFilter::Receive(void* buffer, std::size_t length, int& error)
{
    if (!m_session) {
        error = EPROTO;
        return -1;
    }
    return m_session->Receive(buffer, length, error);
}

ssize_t CTlsStreamFilter::Send(const void* buffer, std::size_t length, int& error)
{
    if (!m_session) {
        error = EPROTO;
        return -1;
    }
    return m_session->Send(buffer, length, error);
}

bool CTlsStreamFilter::WantsWrite() const
{
    return m_session && m_session->WantsWrite();
}

bool CTlsStreamFilter::HasBufferedInput() const
{
    return m_session && m_session->HasBufferedInput();
}

void CTlsStreamFilter::Finish()
{
    if (m_session)
        m_session->Finish();
}

} // namespace lw
