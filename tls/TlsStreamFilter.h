// TLS as a connection's stream filter: the handshake runs inside the first reads, non-blocking,
// on the serving thread. The TLS engine's filter (TlsSessionFilter.h) does the work; this one
// only asks the engine for it, so that what makes a tunnel needs no TLS library of its own.
#pragma once

#include "server/StreamFilter.h"

#include <memory>
#include <string>

namespace lw {

class CLocalAuthority;

class CTlsStreamFilter : public CStreamFilter
{
public:
    // `host` names the certificate when the browser sends no server name (the CONNECT host).
    // `authority` comes from the engine (LoadLocalAuthority), which is therefore loaded.
    CTlsStreamFilter(CLocalAuthority& authority, std::string host, int fd);
    ~CTlsStreamFilter() override;

    ssize_t Receive(void* buffer, std::size_t length, int& error) override;
    ssize_t Send(const void* buffer, std::size_t length, int& error) override;
    bool WantsWrite() const override;
    bool HasBufferedInput() const override;
    void Finish() override;

private:
    std::unique_ptr<CStreamFilter> m_session; // none without an engine: every call fails
};

} // namespace lw
