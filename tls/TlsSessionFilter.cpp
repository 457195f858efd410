#include "tls/TlsSessionFilter.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace lw {

CTlsSessionFilter::CTlsSessionFilter(CLocalAuthority& authority, std::string host, int fd)
    : m_session(authority, std::move(host))
{
    m_attached = m_session.Attach(fd);
    // Every write inside the tunnel is a whole TLS record that the browser waits for; held back
    // by Nagle's algorithm, the second record of a reply would wait for a delayed acknowledgement.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ssize_t CTlsSessionFilter::Fail(CTlsServerSession::Io io, int& error)
{
    using Io = CTlsServerSession::Io;
    m_wantsWrite = io == Io::WantWrite;
    if (io == Io::WantRead || io == Io::WantWrite) {
        error = EAGAIN;
        return -1;
    }
    if (io == Io::Closed)
        return 0;
    error = EPROTO;
    return -1;
}

ssize_t CTlsSessionFilter::Receive(void* buffer, std::size_t length, int& error)
{
    using Io = CTlsServerSession::Io;
    if (!m_attached) {
        error = EPROTO;
        return -1;
    }
    if (!m_session.HandshakeComplete()) {
        const Io io = m_session.Handshake();
        if (io != Io::Done)
            return Fail(io, error);
    }
    Io io = Io::Done;
    const ssize_t n = m_session.Receive(buffer, length, io);
    return io == Io::Done ? n : Fail(io, error);
}

ssize_t CTlsSessionFilter::Send(const void* buffer, std::size_t length, int& error)
{
    using Io = CTlsServerSession::Io;
    if (!m_attached || !m_session.HandshakeComplete()) {
        error = EPROTO; // nothing is written in the clear inside a tunnel
        return -1;
    }
    Io io = Io::Done;
    const ssize_t n = m_session.Send(buffer, length, io);
    if (io == Io::Done)
        return n;
    const ssize_t result = Fail(io, error);
    return result == 0 ? (error = EPIPE, -1) : result;
}

} // namespace lw
