#include "tls/TlsServerSession.h"

#include "tests/support/TempDir.h"
#include "tls/LocalAuthority.h"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using Io = CTlsServerSession::Io;

struct ClientOutcome
{
    int handshake = 0;
    std::string received;
};

// A browser: trusts only the exported authority, checks the host name, sends `request` and
// reads until the server closes.
ClientOutcome RunClient(int fd, const std::string& authorityPem, const std::string& sni,
                        const std::string& checkHost, const char* priority, const std::string& request)
{
    ClientOutcome outcome;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_datum_t ca{reinterpret_cast<unsigned char*>(const_cast<char*>(authorityPem.data())),
                      static_cast<unsigned>(authorityPem.size())};
    gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_CLIENT);
    if (priority != nullptr)
        gnutls_priority_set_direct(session, priority, nullptr);
    else
        gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    if (!sni.empty())
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
    gnutls_session_set_verify_cert(session, checkHost.c_str(), 0);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    do
        outcome.handshake = gnutls_handshake(session);
    while (outcome.handshake < 0 && gnutls_error_is_fatal(outcome.handshake) == 0);
    if (outcome.handshake == 0) {
        gnutls_record_send(session, request.data(), request.size());
        char buffer[4096];
        for (;;) {
            const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
            if (n <= 0)
                break;
            outcome.received.append(buffer, static_cast<std::size_t>(n));
        }
        gnutls_bye(session, GNUTLS_SHUT_RDWR);
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    ::shutdown(fd, SHUT_RDWR);
    return outcome;
}

// Drives a server call on the non-blocking socket until it stops asking for readiness.
template <typename Step> Io Drive(int fd, Step step)
{
    for (int rounds = 0; rounds < 1000; ++rounds) {
        const Io io = step();
        if (io != Io::WantRead && io != Io::WantWrite)
            return io;
        pollfd p{fd, static_cast<short>(io == Io::WantRead ? POLLIN : POLLOUT), 0};
        if (::poll(&p, 1, 5000) <= 0)
            return Io::Failed;
    }
    return Io::Failed;
}

class TlsServerSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN); // the test's own client writes to a closed socket
        std::string error;
        m_authority = CLocalAuthority::LoadOrCreate(m_dir.Path(), &error);
        ASSERT_TRUE(m_authority) << error;
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        ::fcntl(m_fds[0], F_SETFL, ::fcntl(m_fds[0], F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }

    // One exchange: the client's request is echoed back with a prefix, then the server says bye.
    ClientOutcome Exchange(CTlsServerSession& server, const std::string& sni, const std::string& checkHost,
                           const char* priority = nullptr, Io* handshake = nullptr)
    {
        auto client = std::async(std::launch::async, RunClient, m_fds[1], m_authority->CertificatePem(), sni,
                                 checkHost, priority, std::string("GET / HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(server.Attach(m_fds[0])) << server.Error();
        const Io shaken = Drive(m_fds[0], [&] { return server.Handshake(); });
        if (handshake != nullptr)
            *handshake = shaken;
        if (shaken == Io::Done) {
            std::string request;
            char buffer[256];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = 0;
                const Io io = Drive(m_fds[0], [&] {
                    Io step;
                    got = server.Receive(buffer, sizeof buffer, step);
                    return step;
                });
                if (io != Io::Done)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string reply = "echo " + request;
            std::size_t sent = 0;
            while (sent < reply.size()) {
                ssize_t n = 0;
                const Io io = Drive(m_fds[0], [&] {
                    Io step;
                    n = server.Send(reply.data() + sent, reply.size() - sent, step);
                    return step;
                });
                if (io != Io::Done)
                    break;
                sent += static_cast<std::size_t>(n);
            }
            server.Bye();
        }
        ::shutdown(m_fds[0], SHUT_RDWR);
        return client.get();
    }

    test::CTempDir m_dir;
    std::unique_ptr<CLocalAuthority> m_authority;
    int m_fds[2] = {-1, -1};
};

TEST_F(TlsServerSessionTest, BrowserTrustingTheAuthorityTalksToTheNamedHost)
{
    CTlsServerSession server(*m_authority, "connect-host.example");
    const ClientOutcome outcome = Exchange(server, "example.org", "example.org");
    EXPECT_EQ(outcome.handshake, 0) << gnutls_strerror(outcome.handshake);
    EXPECT_EQ(outcome.received, "echo GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(server.CertifiedHost(), "example.org");
}

TEST_F(TlsServerSessionTest, WithoutServerNameTheConnectHostIsCertified)
{
    CTlsServerSession server(*m_authority, "127.0.0.1");
    const ClientOutcome outcome = Exchange(server, "", "127.0.0.1");
    EXPECT_EQ(outcome.handshake, 0) << gnutls_strerror(outcome.handshake);
    EXPECT_EQ(server.CertifiedHost(), "127.0.0.1");
}

TEST_F(TlsServerSessionTest, VersionsBeforeTls12AreRefused)
{
    CTlsServerSession server(*m_authority, "example.org");
    Io handshake = Io::Done;
    const ClientOutcome outcome = Exchange(server, "example.org", "example.org",
                                           "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", &handshake);
    EXPECT_NE(outcome.handshake, 0);
    EXPECT_EQ(handshake, Io::Failed);
    EXPECT_FALSE(server.Error().empty());
}

TEST_F(TlsServerSessionTest, PlainHttpInsteadOfAHandshakeFails)
{
    CTlsServerSession server(*m_authority, "example.org");
    ASSERT_TRUE(server.Attach(m_fds[0]));
    const std::string plain = "GET http://example.org/ HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::write(m_fds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    EXPECT_EQ(Drive(m_fds[0], [&] { return server.Handshake(); }), Io::Failed);
    EXPECT_FALSE(server.HandshakeComplete());
}

TEST_F(TlsServerSessionTest, ClientGoneMidHandshakeFailsWithoutBlocking)
{
    CTlsServerSession server(*m_authority, "example.org");
    ASSERT_TRUE(server.Attach(m_fds[0]));
    EXPECT_EQ(server.Handshake(), Io::WantRead); // nothing sent yet: it asks, it does not wait
    ::shutdown(m_fds[1], SHUT_WR);
    EXPECT_EQ(Drive(m_fds[0], [&] { return server.Handshake(); }), Io::Failed);
}

TEST_F(TlsServerSessionTest, ANameNoCertificateCanCarryEndsTheHandshake)
{
    CTlsServerSession server(*m_authority, "bad host");
    Io handshake = Io::Done;
    const ClientOutcome outcome = Exchange(server, "", "bad host", nullptr, &handshake);
    EXPECT_NE(outcome.handshake, 0);
    EXPECT_EQ(handshake, Io::Failed);
    EXPECT_NE(server.Error().find("bad host"), std::string::npos) << server.Error();
}

} // namespace
} // namespace lw
