// Load generator for https:// cache hits: a new TCP connection and a full TLS handshake per
// request, either through a proxy's CONNECT tunnel or straight to a TLS server, so that both
// servers get the same client, the same handshake and the same request inside.
//
//   letterweb_bench_https_load proxy|direct PORT HOST PATH BYTES THREADS SECONDS
//
// BYTES is the page size every reply must carry. Prints one line:
//   HTTPSRESULT requests=N errors=N bytes=N duration_us=N p50_us=N p99_us=N
// and the first error seen, if any, on standard error.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gnutls/gnutls.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// This bounds only the retry loop on AGAIN and INTERRUPTED while a reply is read. It is counted
// from just after the TCP connection is made.
constexpr std::chrono::seconds RequestLimit{15};

// Filled from the command line by main. The connection always goes to the loopback address on
// `port`. `host` is used for CONNECT, for the TLS server name and for the Host header.
struct Options
{
    bool proxy = false;
    int port = 0;
    std::string host;
    std::string path;
    std::size_t bytes = 0;
    int threads = 0;
    int seconds = 0;
};

// Shared by all workers. Each one adds its own tallies once, under `lock`, when its time is up.
// `firstError` therefore keeps the first non-empty error merged, which is not necessarily the
// earliest one in time.
struct Totals
{
    std::mutex lock;
    std::vector<long> latencies; // microseconds, one per good request
    long errors = 0;
    long long bytes = 0;
    std::string firstError;
};

// Returns -1 when no socket can be made or the connection fails. TCP_NODELAY sends the small
// handshake records without delay. The 10-second receive timeout makes a silent server fail a read
// rather than block forever.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

bool SendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a peer that has closed give an error instead of SIGPIPE. A send that
        // returns 0 counts as failure, so the loop cannot spin.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the proxy's answer to CONNECT byte by byte, so that nothing of the TLS stream is taken.
bool OpenTunnel(int fd, const Options& options, std::string* error)
{
    // The tunnel always asks for port 443 of `host`. The PORT argument is the proxy's own port.
    const std::string authority = options.host + ":443";
    if (!SendAll(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
        *error = "CONNECT not sent";
        return false;
    }
    std::string head;
    char c = 0;
    // Reading stops at the first blank line, or after 4096 bytes if none comes. The bytes read so
    // far are then judged as they are.
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (::recv(fd, &c, 1, 0) != 1) {
            *error = "CONNECT: no answer";
            return false;
        }
        head += c;
    }
    // Any head that contains " 200 " passes, for example "HTTP/1.1 200 Connection established". A
    // refusal is reported by its first line only.
    if (head.find(" 200 ") == std::string::npos) {
        *error = "CONNECT: " + head.substr(0, head.find('\r'));
        return false;
    }
    return true;
}

// One request: TLS handshake, GET, the whole reply. The reply's size in bytes, or -1.
long long OneRequest(const Options& options, gnutls_certificate_credentials_t credentials, std::string* error)
{
    const int fd = Connect(options.port);
    if (fd < 0) {
        *error = "connect failed";
        return -1;
    }
    const auto started = Clock::now();
    long long size = -1;
    gnutls_session_t session = nullptr;
    // When the tunnel fails, its error is already set and no TLS session is begun. The descriptor
    // is closed below in every case.
    if ((!options.proxy || OpenTunnel(fd, options, error)) && gnutls_init(&session, GNUTLS_CLIENT) >= 0) {
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, options.host.data(), options.host.size());
        gnutls_transport_set_int(session, fd);
        int rc = 0;
        // The handshake is repeated only on GNUTLS_E_INTERRUPTED. Any other negative code is
        // reported as a handshake error.
        do {
            rc = gnutls_handshake(session);
        } while (rc == GNUTLS_E_INTERRUPTED);
        // "Connection: close" makes the server end the stream after the reply, which is how the
        // read loop learns the reply is complete.
        const std::string request =
            "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host + "\r\nConnection: close\r\n\r\n";
        if (rc < 0) {
            *error = std::string("handshake: ") + gnutls_strerror(rc);
        } else if (gnutls_record_send(session, request.data(), request.size()) !=
                   static_cast<ssize_t>(request.size())) {
            *error = "request not sent";
        } else {
            std::string reply;
            char buffer[16384];
            ssize_t n = 0;
            for (;;) {
                n = gnutls_record_recv(session, buffer, sizeof buffer);
                if (n > 0) {
                    reply.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                // A post-handshake message (a TLS 1.3 session ticket) gives AGAIN on a blocking
                // socket too; only the receive timeout's AGAIN ends the wait.
                if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) &&
                    Clock::now() - started < RequestLimit)
                    continue;
                break; // end of stream (close_notify or not), or the receive timeout
            }
            const std::size_t body = reply.find("\r\n\r\n");
            // The last receive code `n` explains an empty reply. A non-empty reply that is not a
            // 200 is reported by its status line.
            if (reply.compare(0, 12, "HTTP/1.1 200") != 0 && reply.compare(0, 12, "HTTP/1.0 200") != 0)
                *error = reply.empty() ? std::string("no reply: ") + gnutls_strerror(static_cast<int>(n))
                                       : "reply: " + reply.substr(0, reply.find('\r'));
            else if (body == std::string::npos || reply.size() - body - 4 != options.bytes)
                *error = "reply of " + std::to_string(reply.size()) + " bytes has not the page's " +
                         std::to_string(options.bytes);
            else
                size = static_cast<long long>(reply.size());
        }
        gnutls_deinit(session);
    }
    ::close(fd);
    return size;
}

// Each thread keeps its own credentials and tallies and merges them once, at the end, so requests
// never wait on the shared lock. The deadline is checked only before each request, so the last one
// may finish after `end`. Failed requests add no latency.
void Worker(const Options& options, Clock::time_point end, Totals& totals)
{
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials); // no verification: the server's cost is measured
    std::vector<long> latencies;
    long errors = 0;
    long long bytes = 0;
    std::string firstError;
    while (Clock::now() < end) {
        // Latency is timed from before the TCP connect, so it includes connecting, the tunnel, the
        // handshake and the whole reply.
        const auto start = Clock::now();
        std::string error;
        const long long size = OneRequest(options, credentials, &error);
        if (size < 0) {
            ++errors;
            if (firstError.empty())
                firstError = error;
            continue;
        }
        bytes += size;
        latencies.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    gnutls_certificate_free_credentials(credentials);
    std::lock_guard<std::mutex> guard(totals.lock);
    totals.latencies.insert(totals.latencies.end(), latencies.begin(), latencies.end());
    totals.errors += errors;
    totals.bytes += bytes;
    if (totals.firstError.empty())
        totals.firstError = firstError;
}

} // namespace

int main(int argc, char* argv[])
{
    // Exactly seven arguments are required, and the first must be "proxy" or "direct"; anything
    // else exits with status 2.
    if (argc != 8 || (std::strcmp(argv[1], "proxy") != 0 && std::strcmp(argv[1], "direct") != 0)) {
        std::fprintf(stderr, "usage: %s proxy|direct PORT HOST PATH BYTES THREADS SECONDS\n", argv[0]);
        return 2;
    }
    Options options;
    options.proxy = std::strcmp(argv[1], "proxy") == 0;
    options.port = std::atoi(argv[2]);
    options.host = argv[3];
    options.path = argv[4];
    options.bytes = static_cast<std::size_t>(std::atoll(argv[5]));
    // THREADS and SECONDS are at least 1. Unreadable text gives 0 from atoi and so becomes 1.
    options.threads = std::max(1, std::atoi(argv[6]));
    options.seconds = std::max(1, std::atoi(argv[7]));
    // The library is set up before any worker thread starts and torn down only after all of them
    // have been joined.
    gnutls_global_init();

    Totals totals;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; ++i)
        threads.emplace_back([&] { Worker(options, end, totals); });
    for (std::thread& thread : threads)
        thread.join();
    // This is wall time for the whole run, so it includes any requests that were still running
    // past the deadline.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();

    std::vector<long>& latencies = totals.latencies;
    std::sort(latencies.begin(), latencies.end());
    // Takes the sorted entry at index floor(p × (n − 1)). With 101 samples, p 0.99 gives index 99.
    // With one sample, both percentiles are that sample. With none, they are 0.
    const auto percentile = [&latencies](double p) {
        return latencies.empty()
                   ? 0L
                   : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    std::printf("HTTPSRESULT requests=%zu errors=%ld bytes=%lld duration_us=%lld p50_us=%ld p99_us=%ld\n",
                latencies.size(), totals.errors, totals.bytes, static_cast<long long>(elapsed),
                percentile(0.50), percentile(0.99));
    if (!totals.firstError.empty())
        std::fprintf(stderr, "first error: %s\n", totals.firstError.c_str());
    gnutls_global_deinit();
    // The exit status is 0 even when requests failed. Failures show only as errors=N and the line
    // on standard error.
    return 0;
}
