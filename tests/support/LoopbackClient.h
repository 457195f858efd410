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

// A raw connected client socket for tests that need finer control; -1 on failure.
int ConnectLoopback(int port);

// Receives whatever is available for up to `ms` milliseconds, pumping the server meanwhile;
// stops early once `wanted` bytes arrived or the peer closed.
std::string ReceiveSome(int fd, std::size_t wanted, int ms);

} // namespace lw::test
