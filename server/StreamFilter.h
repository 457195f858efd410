// A layer between a connection and its socket that turns the bytes on the wire into the bytes
// of the HTTP exchange and back: TLS inside a CONNECT tunnel. Calls never block; "would block"
// is -1 with EAGAIN, and WantsWrite() tells which readiness to wait for.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace lw {

class CStreamFilter
{
public:
    virtual ~CStreamFilter() = default;
    // As recv and send on the socket: bytes moved, 0 for the end of the peer's data, or -1 with
    // `error` set (EAGAIN: call again once the socket is ready; anything else: the stream is lost).
    virtual ssize_t Receive(void* buffer, std::size_t length, int& error) = 0;
    virtual ssize_t Send(const void* buffer, std::size_t length, int& error) = 0;
    // After EAGAIN: TRUE when the filter waits to write (a handshake message), not to read.
    virtual bool WantsWrite() const = 0;
    // Bytes already taken from the socket and waiting inside the filter, which the socket's own
    // readiness will not report.
    virtual bool HasBufferedInput() const = 0;
    // Ends the stream in the filter's own way before the socket is shut (a closing alert).
    virtual void Finish() = 0;
};

} // namespace lw
