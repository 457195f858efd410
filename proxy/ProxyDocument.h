// What a proxy connection needs from the document that owns the server.
#pragma once

#include "pages/PageHost.h"
#include "proxy/RequestFilter.h"
#include "server/ServerDocument.h"

#include <memory>

namespace lw {

class CLocalAuthority;

class CProxyDocument : public CServerDocument, public CPageHost
{
public:
    // A proxy handler for each connection.
    std::unique_ptr<CRequestHandler> CreateHandler() override;
    // Tells the mail session that new requests wait to be mailed; nothing without a session.
    void SetSendPending() override {}
    // The certificate authority https:// pages are served under; none while HTTPS handling is
    // off (CONNECT is then not implemented, as for any other method).
    virtual CLocalAuthority* LocalAuthority() { return nullptr; }
    // The ports a CONNECT tunnel may lead to.
    virtual bool TunnelPortAllowed(int port) const { return port == 443; }
    // What is not worth a request mail: the list in the settings.
    virtual const CRequestFilter& RequestFilter() { return m_requestFilter.Current(); }

private:
    CSettingsRequestFilter m_requestFilter;
};

} // namespace lw
