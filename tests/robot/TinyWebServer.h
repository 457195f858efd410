// A small web server on loopback for the robot's tests: "the web" the robot fetches from.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lw::test {

// A reply too large to hold: its head, then this many bytes of 'x' sent piece by piece for as
// long as the client takes them.
struct CStreamedReply
{
    std::string head{}; // status line and header fields, with the empty line
    std::size_t bodyBytes = 0;
};

// A small web server on loopback: answers each path (with its query, or else without it) with a
// canned reply (which may be changed meanwhile), one connection at a time, until it is destroyed. It counts
// the requests for each path and the body bytes it managed to send for each streamed reply.
class CTinyWebServer
{
public:
    explicit CTinyWebServer(std::map<std::string, std::string> replies,
                            std::map<std::string, CStreamedReply> streams = {})
        : m_replies(std::move(replies)), m_streams(std::move(streams))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CTinyWebServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(m_port) + path;
    }
    int Port() const { return m_port; }
    // Answers `path` with `reply` from now on: the same site, changed.
    void SetReply(const std::string& path, std::string reply)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_replies[path] = std::move(reply);
    }
    int Requests(const std::string& path) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_requests.find(path);
        return found == m_requests.end() ? 0 : found->second;
    }
    std::size_t BodyBytesSent(const std::string& path) const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_bodyBytesSent.find(path);
        return found == m_bodyBytesSent.end() ? 0 : found->second;
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                ++m_requests[path];
            }
            // A path with a query the server does not know is answered as the path alone.
            std::string reply = "HTTP/1.0 404 Not Found\r\n\r\nnone";
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                auto found = m_replies.find(path);
                if (found == m_replies.end())
                    found = m_replies.find(path.substr(0, path.find('?')));
                if (found != m_replies.end())
                    reply = found->second;
            }
            if (const auto stream = m_streams.find(path); stream != m_streams.end()) {
                Stream(client, path, stream->second);
            } else if (reply == "hang") {
                while (!m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    // Until the body is out or the client has gone (the send fails once it closed).
    void Stream(int client, const std::string& path, const CStreamedReply& reply)
    {
        // A fixed send buffer: grown by the kernel to megabytes, it would hide what the client read.
        const int sendBuffer = 64 * 1024;
        ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (::send(client, reply.head.data(), reply.head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.head.size()))
            return;
        const std::string piece(16 * 1024, 'x');
        for (std::size_t sent = 0; sent < reply.bodyBytes && !m_stop;) {
            const std::size_t size = std::min(piece.size(), reply.bodyBytes - sent);
            const ssize_t n = ::send(client, piece.data(), size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_bodyBytesSent[path] = sent;
        }
    }

    std::map<std::string, std::string> m_replies;
    std::map<std::string, CStreamedReply> m_streams;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_requests;
    std::map<std::string, std::size_t> m_bodyBytesSent;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A whole HTTP/1.0 reply with its length.
inline std::string Reply(const std::string& head, const std::string& body)
{
    return "HTTP/1.0 " + head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace lw::test
