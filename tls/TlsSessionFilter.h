// TLS as a connection's stream filter, on GnuTLS: the handshake runs inside the first reads,
// non-blocking, on the serving thread. Made by the TLS engine (TlsEngine.h).
#pragma once

#include "server/StreamFilter.h"
#include "tls/TlsServerSession.h"

namespace lw {

class CTlsSessionFilter : public CStreamFilter
{
public:
    // `host` names the certificate when the browser sends no server name (the CONNECT host).
    CTlsSessionFilter(CLocalAuthority& authority, std::string host, int fd);

    ssize_t Receive(void* buffer, std::size_t length, int& error) override;
    ssize_t Send(const void* buffer, std::size_t length, int& error) override;
    bool WantsWrite() const override { return m_wantsWrite; }
    bool HasBufferedInput() const override { return m_session.HasBufferedInput(); }
    void Finish() override { m_session.Bye(); }

    const CTlsServerSession& Session() const { return m_session; }

private:
    // Translates a session state into the socket-like result: -1 and an errno, or 0 at the end.
    ssize_t Fail(CTlsServerSession::Io io, int& error);

    CTlsServerSession m_session;
    bool m_attached = false;
    bool m_wantsWrite = false;
};

} // namespace lw
