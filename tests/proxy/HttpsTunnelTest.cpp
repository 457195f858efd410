// https:// pages through CONNECT: the proxy ends the TLS itself with a certificate of the local
// authority, reads the request inside, and answers it from the cache like any other.
#include "app/VeduZovDoc.h"
#include "proxy/ProxyHandler.h"
#include "resources/Messages.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SqlProbe.h"
#include "tests/support/TempDir.h"
#include "tls/LocalAuthority.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <future>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

using Clock = std::chrono::steady_clock;

// Overrides SetSendPending with an empty body and hands out whatever authority the fixture stores
// in m_authority. That pointer stays nullptr until SetUp sets it, and a test can set it back to
// nullptr to run CONNECT with no authority.
class CTestDoc : public CVeduZovDoc
{
public:
    using CVeduZovDoc::CVeduZovDoc;
    void SetSendPending() override {}
    CLocalAuthority* LocalAuthority() override { return m_authority; }
    CLocalAuthority* m_authority = nullptr;
};

int Connect(int port)
{
    // Blocking reads on this socket are given a 10000 ms timeout, so a client thread cannot wait
    // forever on a proxy that never answers.
    return test::ConnectLoopback(port, {.blockingReadTimeoutMs = 10000});
}

// Returns when recv gives 0 (the peer closed) or fails. Either way, everything read so far is
// returned, so callers cannot tell a close from a failed read.
std::string ReadUntilClose(int fd)
{
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads the proxy's answer to CONNECT: up to and including the blank line, nothing more.
std::string ReadHead(int fd)
{
    // Reads one byte at a time so that nothing after the blank line is taken from the socket. The
    // TLS handshake that follows must find its bytes still unread.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

struct TunnelOutcome
{
    std::string connectReply;
    // gnutls_handshake returns 0 on success and a negative code on failure, so 1 means no
    // handshake was tried: the connect failed or CONNECT was refused.
    int handshake = 1; // not tried
    std::string reply; // what came back inside the tunnel
};

// A browser: CONNECT, then TLS trusting only the exported authority and checking the host
// name, then one request inside; reads until the proxy closes.
TunnelOutcome Browse(int port, const std::string& authority, const std::string& caPem,
                     const std::string& host, const std::string& inner)
{
    TunnelOutcome outcome;
    const int fd = Connect(port);
    // A failed connect returns the default outcome: empty replies and handshake 1.
    if (fd < 0)
        return outcome;
    const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    ::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    outcome.connectReply = ReadHead(fd);
    // rfind with position 0 is a prefix test. Any answer other than 200 means the tunnel was
    // refused, so the rest of that answer goes into reply and no TLS is attempted.
    if (outcome.connectReply.rfind("HTTP/1.0 200", 0) != 0) {
        outcome.reply = ReadUntilClose(fd);
        ::close(fd);
        return outcome;
    }
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(caPem.data())),
                      static_cast<unsigned>(caPem.size())};
    // The only trusted root is the exported authority, so the handshake succeeds only if the
    // proxy's certificate chains to it.
    gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    // The server name tells the proxy which host to certify. set_verify_cert makes the handshake
    // itself fail if the certificate does not match host, so handshake == 0 also proves the name
    // check passed.
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    gnutls_session_set_verify_cert(session, host.c_str(), 0);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    // Retries on non-fatal codes and stops on success or a fatal error. The 10000 ms handshake
    // timeout bounds the loop.
    do
        outcome.handshake = gnutls_handshake(session);
    while (outcome.handshake < 0 && gnutls_error_is_fatal(outcome.handshake) == 0);
    if (outcome.handshake == 0) {
        // Sends exactly one request, then reads until record_recv returns 0 (the proxy closed) or
        // an error.
        gnutls_record_send(session, inner.data(), inner.size());
        char buffer[4096];
        for (;;) {
            const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
            if (n <= 0)
                break;
            outcome.reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The session and credentials are freed whether or not the handshake succeeded.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    ::close(fd);
    return outcome;
}

class HttpsTunnelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Ignores SIGPIPE so that writing to a socket the client has already closed cannot end the
        // test process.
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        m_authority = CLocalAuthority::LoadOrCreate(m_dir.File("ca"), &error);
        ASSERT_TRUE(m_authority) << error;
        // Set before StartListening so that the first CONNECT already finds the authority.
        m_doc.m_authority = m_authority.get();
        m_path = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(m_path));
        ASSERT_TRUE(m_doc.CacheDatabase().Open(m_path));
        // Port 0 lets the system choose a free port; ListeningPort reads the chosen one back.
        m_doc.SetPort(0);
        ASSERT_TRUE(m_doc.StartListening());
        m_port = m_doc.ListeningPort();
    }
    void TearDown() override
    {
        m_doc.StopListening();
        // Pumps the dispatcher briefly after stopping so that pending socket work runs before the
        // fixture is destroyed.
        Serve(std::chrono::milliseconds(20));
    }

    // Runs the proxy (on this thread) until `client` is done.
    template <typename Result> Result Serve(std::future<Result>& client)
    {
        // Waits at most 20 s. If the client is still not ready after that, client.get() blocks,
        // bounded by the client's own 10 s timeouts.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (client.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               Clock::now() < end) {
            // The proxy runs only on this thread, one socket poll and one round of Qt events per
            // turn, while the client runs on its own thread. This is why a blocking client cannot
            // stall the proxy.
            CSocketDispatcher::Instance().Poll(1);
            QCoreApplication::processEvents();
        }
        return client.get();
    }
    void Serve(std::chrono::milliseconds time)
    {
        const auto end = Clock::now() + time;
        // do-while means even a zero duration gets one turn.
        do {
            CSocketDispatcher::Instance().Poll(1);
            QCoreApplication::processEvents();
        } while (Clock::now() < end);
    }
    TunnelOutcome Run(const std::string& authority, const std::string& host, const std::string& inner)
    {
        // std::launch::async forces a real thread. Run on this thread, the client would block
        // waiting for a proxy that never gets polled.
        auto client = std::async(std::launch::async, Browse, m_port, authority, m_authority->CertificatePem(),
                                 host, inner);
        return Serve(client);
    }
    std::string Query(const std::string& sql)
    {
        sqlite3* db = nullptr;
        // A separate connection to the same file, so it sees only what the proxy has written
        // there.
        sqlite3_open(m_path.c_str(), &db);
        std::string value = test::QueryValue(db, sql);
        sqlite3_close(db);
        return value;
    }

    test::CTempDir m_dir;
    std::unique_ptr<CLocalAuthority> m_authority;
    std::string m_path;
    CRecordedMessages m_messages;
    CTestDoc m_doc{m_messages};
    int m_port = 0;
};

TEST_F(HttpsTunnelTest, AnHttpsPageIsQueuedThenServedFromTheCache)
{
    const std::string inner = "GET /x?y=1 HTTP/1.1\r\nHost: example.org\r\n\r\n";
    TunnelOutcome first = Run("example.org:443", "example.org", inner);
    EXPECT_EQ(first.connectReply.rfind("HTTP/1.0 200 Connection established\r\n", 0), 0u)
        << first.connectReply;
    ASSERT_EQ(first.handshake, 0) << gnutls_strerror(first.handshake);
    EXPECT_EQ(first.reply.rfind("HTTP/1.0 404", 0), 0u) << first.reply;
    EXPECT_NE(first.reply.find("Request successfully sent."), std::string::npos);
    // The row is keyed by an https URL built from the CONNECT host and the path inside the tunnel,
    // and no http: row is created for it.
    EXPECT_EQ(Query("SELECT Status FROM Cache WHERE URL = 'https://example.org/x?y=1'"), "2");
    EXPECT_EQ(Query("SELECT count(*) FROM Cache WHERE URL LIKE 'http:%'"), "0");

    sqlite3* db = nullptr;
    sqlite3_open(m_path.c_str(), &db);
    // Writes content and a service end into the row directly, so the second visit finds the page
    // ready in the cache.
    sqlite3_exec(db,
                 "UPDATE Cache SET Status = 1, ServiceEnd = '2026-01-02 03:04:06', Content = "
                 "CAST('<p>secret page</p>' AS BLOB) WHERE URL = 'https://example.org/x?y=1'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    TunnelOutcome second = Run("example.org:443", "example.org", inner);
    ASSERT_EQ(second.handshake, 0);
    EXPECT_EQ(second.reply.rfind("HTTP/1.0 200", 0), 0u) << second.reply;
    EXPECT_NE(second.reply.find("\r\n\r\n<p>secret page</p>"), std::string::npos) << second.reply;
    // The second tunnel to the same host used the certificate made for the first.
    EXPECT_EQ(m_authority->SignedCount(), 1u);
}

TEST_F(HttpsTunnelTest, WhatTheTunnelRefuses)
{
    struct Case
    {
        const char* name;
        std::string authority;
        std::string host;
        std::string inner;
        const char* connectStatus;
        // An empty string means the reply inside the tunnel is not checked.
        const char* innerStatus; // empty: no reply inside
    };
    // The first two cases fail at CONNECT, so Browse returns before TLS. The last two pass CONNECT
    // and the handshake, and are then refused on the request inside, whose host differs from the
    // tunnel's.
    const Case cases[] = {
        {"port not allowed", "example.org:8443", "example.org", "", "HTTP/1.0 403", ""},
        {"no port", "example.org", "example.org", "", "HTTP/1.0 400", ""},
        {"host inside differs", "example.org:443", "example.org",
         "GET /x HTTP/1.1\r\nHost: other.example\r\n\r\n", "HTTP/1.0 200", "HTTP/1.0 403"},
        {"absolute URL of another host", "example.org:443", "example.org",
         "GET https://other.example/x HTTP/1.1\r\nHost: example.org\r\n\r\n", "HTTP/1.0 200", "HTTP/1.0 403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TunnelOutcome outcome = Run(c.authority, c.host, c.inner);
        EXPECT_EQ(outcome.connectReply.rfind(c.connectStatus, 0), 0u) << outcome.connectReply;
        // Tests for an empty C string, i.e. whether there is an inner status to check.
        if (*c.innerStatus != 0) {
            EXPECT_EQ(outcome.reply.rfind(c.innerStatus, 0), 0u) << outcome.reply;
        }
    }
    // None of the refused requests may leave a row behind.
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
}

TEST_F(HttpsTunnelTest, WithoutAnAuthorityConnectStaysUnimplemented)
{
    // Cleared before Run, so the proxy sees no authority on this CONNECT.
    m_doc.m_authority = nullptr;
    const TunnelOutcome outcome = Run("example.org:443", "example.org", "");
    EXPECT_EQ(outcome.connectReply.rfind("HTTP/1.0 501", 0), 0u) << outcome.connectReply;
}

TEST_F(HttpsTunnelTest, PlainHttpInsideTheTunnelAndUnfinishedHandshakesLeaveNothingBehind)
{
    // Plain HTTP where the handshake should be: the connection is closed, nothing queued.
    auto plain = std::async(std::launch::async, [port = m_port] {
        const int fd = Connect(port);
        const std::string text = "CONNECT example.org:443 HTTP/1.1\r\n\r\n";
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        const std::string head = ReadHead(fd);
        // A plain GET arrives where the proxy expects a TLS ClientHello.
        const std::string inner = "GET http://example.org/plain HTTP/1.0\r\n\r\n";
        ::send(fd, inner.data(), inner.size(), MSG_NOSIGNAL);
        const std::string rest = ReadUntilClose(fd);
        ::close(fd);
        return head + "|" + rest;
    });
    const std::string plainOutcome = Serve(plain);
    EXPECT_EQ(plainOutcome.rfind("HTTP/1.0 200", 0), 0u) << plainOutcome;
    // No 404 page means the plain request was never answered as a cache request.
    EXPECT_EQ(plainOutcome.find("404"), std::string::npos) << plainOutcome;

    // A client that never starts the handshake is closed at the head deadline.
    CConnectionRegistry::Instance().SetTimeouts(std::chrono::milliseconds(300), std::chrono::seconds(60));
    auto silent = std::async(std::launch::async, [port = m_port] {
        const int fd = Connect(port);
        const std::string text = "CONNECT example.org:443 HTTP/1.1\r\n\r\n";
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ReadHead(fd);
        // Timing starts after the CONNECT answer, so it measures only the wait for a handshake
        // that never comes.
        const auto start = Clock::now();
        ReadUntilClose(fd); // returns when the proxy closes
        ::close(fd);
        return Clock::now() - start;
    });
    const auto waited = Serve(silent);
    // The timeouts live on a singleton, so the defaults are restored before any assertion can end
    // the test.
    CConnectionRegistry::Instance().SetTimeouts(CConnectionRegistry::DefaultRequestTimeout,
                                                CConnectionRegistry::DefaultStallTimeout);
    // 8 s stays below the client's 10 s read timeout, so a pass shows that the proxy closed the
    // connection and the client did not simply give up.
    EXPECT_LT(waited, std::chrono::seconds(8)); // closed by the deadline, not by the client's timeout
    EXPECT_EQ(Query("SELECT count(*) FROM Cache"), "0");
    // After both clients, the registry must hold no connection.
    EXPECT_EQ(CConnectionRegistry::Instance().Count(), 0u);
}

} // namespace
} // namespace lw
