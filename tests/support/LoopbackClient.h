// A browser stand-in on a real loopback socket. The server under test runs on this same thread,
// so every wait here drives the socket dispatcher instead of blocking.
#pragma once

#include <string>
#include <vector>

namespace lw::test {

// Runs the server's ready notifications for about `ms` milliseconds.
void PumpServer(int ms);

struct ExchangeOptions
{
    int timeoutMs = 5000;
    // Shut down the sending side after the last chunk, as some command-line clients do.
    bool halfClose = false;
};

// Connects to 127.0.0.1:port, writes each chunk separately (letting the server run between
// them), then reads until the server closes. Returns everything received.
std::string Exchange(int port, const std::vector<std::string>& chunks, ExchangeOptions options = {});

struct ConnectOptions
{
    // A blocking socket whose reads give up after this many milliseconds (0: non-blocking, the
    // default, for tests that pump the server on the same thread).
    int blockingReadTimeoutMs = 0;
    // SO_RCVBUF before connecting (0: the system's), to make a reply back up sooner.
    int receiveBuffer = 0;
};

// A raw connected client socket for tests that need finer control; -1 on failure.
int ConnectLoopback(int port, ConnectOptions options = {});

// Receives whatever is available for up to `ms` milliseconds, pumping the server meanwhile;
// stops early once `wanted` bytes arrived or the peer closed.
std::string ReceiveSome(int fd, std::size_t wanted, int ms);

} // namespace lw::test
