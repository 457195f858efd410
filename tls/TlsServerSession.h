// The server side of one TLS connection on a non-blocking socket: the proxy plays the site the
// browser asked for, with a certificate from the local authority for the name the browser sent
// (SNI), or else for the host of its CONNECT request. Every call returns at once; the caller
// waits for the socket readiness the result names and calls again.
#pragma once

#include "tls/LocalAuthority.h"

#include <gnutls/gnutls.h>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lw {

class CTlsServerSession
{
public:
    enum class Io
    {
        Done,      // the handshake is complete, or bytes were moved
        WantRead,  // call again once the socket is readable
        WantWrite, // call again once the socket is writable
        Closed,    // the peer ended the session cleanly
        Failed,    // the session is unusable; Error() says why
    };

    // `fallbackHost` names the certificate when the browser sends no server name.
    CTlsServerSession(CLocalAuthority& authority, std::string fallbackHost);
    CTlsServerSession(const CTlsServerSession&) = delete;
    CTlsServerSession& operator=(const CTlsServerSession&) = delete;
    ~CTlsServerSession();

    // Binds the session to a connected non-blocking socket. FALSE with Error() set on failure.
    bool Attach(int fd);
    Io Handshake();
    bool HandshakeComplete() const { return m_handshakeDone; }
    // Decrypted bytes into `buffer`: the count (> 0) with Io::Done, else 0 and the state.
    ssize_t Receive(void* buffer, std::size_t length, Io& io);
    // Bytes taken from `buffer` (> 0) with Io::Done, else 0 and the state.
    ssize_t Send(const void* buffer, std::size_t length, Io& io);
    // TRUE while decrypted bytes wait inside the session: the socket shows no readiness for them.
    bool HasBufferedInput() const;
    // Sends the closing alert without waiting for the peer's.
    void Bye();

    // The host the certificate was made for (known once the browser's hello has arrived).
    const std::string& CertifiedHost() const { return m_certifiedHost; }
    const std::string& Error() const { return m_error; }

private:
    static int OnClientHello(gnutls_session_t session);
    Io Result(int rc);

    CLocalAuthority& m_authority;
    std::string m_fallbackHost;
    std::string m_certifiedHost;
    std::string m_error;
    gnutls_session_t m_session = nullptr;
    std::shared_ptr<const CLeafCredentials> m_leaf; // kept while the session may use it
    bool m_handshakeDone = false;
};

} // namespace lw
