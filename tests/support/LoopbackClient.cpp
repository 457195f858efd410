/*
 * Helpers for tests whose server runs on the same thread. Every wait loop calls
 * CSocketDispatcher::Instance().Poll(1), so the server keeps serving while the client waits.
 * ConnectLoopback opens the client socket, ReceiveSome reads while pumping, and Exchange joins
 * them: it connects, sends each chunk with a pause between, may half-close, and reads until close
 * or timeout.
 */
#include "tests/support/LoopbackClient.h"

#include "server/AsyncSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw::test {

using Clock = std::chrono::steady_clock;

// A do-while, so the dispatcher is polled at least once even when ms is zero or negative.
void PumpServer(int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
        CSocketDispatcher::Instance().Poll(1);
    } while (Clock::now() < end);
}

int ConnectLoopback(int port, ConnectOptions options)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (options.receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the kernel completes the handshake from the backlog; no accept is needed.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A blocking socket with a receive timeout: 2500 ms becomes {2, 500000}. Otherwise the socket
    // is made non-blocking for pumping loops.
    if (options.blockingReadTimeoutMs > 0) {
        timeval timeout{options.blockingReadTimeoutMs / 1000, (options.blockingReadTimeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

std::string ReceiveSome(int fd, std::size_t wanted, int ms)
{
    std::string received;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[65536];
    // Ends at the deadline, once `wanted` bytes have come, on the peer's close (0) or on a real
    // error; EAGAIN and EWOULDBLOCK only mean nothing yet, so it polls again.
    while (Clock::now() < end && received.size() < wanted) {
        CSocketDispatcher::Instance().Poll(1);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
    }
    return received;
}

std::string Exchange(int port, const std::vector<std::string>& chunks, ExchangeOptions options)
{
    // Default options, so the socket is non-blocking and the send loop below can pump the server.
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return "<connect failed>";
    for (const std::string& chunk : chunks) {
        std::size_t sent = 0;
        while (sent < chunk.size()) {
            // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end
            // the test process.
            const ssize_t n = ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            // Polling between partial sends lets the server drain its side when the socket buffer
            // is full.
            CSocketDispatcher::Instance().Poll(1);
        }
        // Each chunk gets 5 ms of server time, so the server can read it before the next chunk
        // arrives.
        PumpServer(5);
    }
    if (options.halfClose)
        ::shutdown(fd, SHUT_WR);
    // The largest size_t as `wanted`, so reading stops only on close, error or timeout.
    std::string received = ReceiveSome(fd, static_cast<std::size_t>(-1), options.timeoutMs);
    ::close(fd);
    return received;
}

} // namespace lw::test
