// Connection ownership on real loopback sockets: deadlines for the request head and for a
// stalled reply, ending every connection on demand, accepting without descriptors to spare,
// listening addresses and the allow list.
#include "resources/Messages.h"
#include "server/AllowList.h"
#include "server/ConnectionRegistry.h"
#include "server/ListenerSet.h"
#include "server/RequestSocket.h"
#include "server/ServerDocument.h"
#include "tests/support/LoopbackClient.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

// A body of any size, read in chunks as a stored page's stream is.
class CStringBody : public CBodyStream
{
public:
    explicit CStringBody(const std::string* body) : m_body(body) {}
    std::size_t Read(char* destination, std::size_t capacity) override
    {
        const std::size_t n = std::min(capacity, m_body->size() - m_offset);
        std::copy_n(m_body->data() + m_offset, n, destination);
        m_offset += n;
        return n;
    }

private:
    const std::string* m_body;
    std::size_t m_offset = 0;
};

// Answers every request with a fixed body, as large as the test wants.
class CFixedReplyHandler : public CRequestHandler
{
public:
    CFixedReplyHandler(CServerDocument* doc, const std::string* body) : m_doc(doc), m_body(body) {}
    // Destroyed when descriptors have run out, where the sanitizers' vptr check cannot work
    // (see CRequestSocket's destructor).
    __attribute__((no_sanitize("vptr"))) ~CFixedReplyHandler() override {}

    Answer Handle(CRequestSocket& /*connection*/, CRequest& request, CReply& reply) override
    {
        reply.WriteStatus(200);
        reply.PutHeader("Content-length", static_cast<long long>(m_body->size()));
        reply.QueueText("\r\n");
        reply.SetBodyStream(std::make_unique<CStringBody>(m_body));
        m_doc->RecordHit(request);
        return Answer::Ready;
    }

private:
    CServerDocument* m_doc;
    const std::string* m_body;
};

class CFixedReplyDoc : public CServerDocument
{
public:
    std::unique_ptr<CRequestHandler> CreateHandler() override
    {
        return std::make_unique<CFixedReplyHandler>(this, &m_body);
    }
    void RecordHit(CRequest& request) override { m_hits.push_back(CRequestRef::Share(&request)); }
    std::string m_body = "hello";
    std::vector<CRequestRef> m_hits;
};

int ConnectTo(const std::string& address, int port, const char* from = nullptr)
{
    const auto target = CNetAddress::Parse(address);
    const int fd = ::socket(target->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (from != nullptr) {
        sockaddr_storage local{};
        const socklen_t length = CNetAddress::Parse(from)->ToSockaddr(local, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_storage remote{};
    const socklen_t length = target->ToSockaddr(remote, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), length) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
            return;
        test::PumpServer(1);
    }
}

// TRUE once the server has closed the connection (end of stream or reset), reading and
// dropping anything it sent.
bool ClosedByServer(int fd, int ms)
{
    const std::string rest = test::ReceiveSome(fd, static_cast<std::size_t>(-1), ms);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class ConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_registry.SetTimeouts(300ms, 300ms);
        ASSERT_TRUE(m_listeners.Start({"127.0.0.1"}, 0));
        m_port = m_listeners.Port();
    }

    CFixedReplyDoc m_doc;
    CConnectionRegistry m_registry;
    CListenerSet m_listeners{&m_doc, &m_registry};
    int m_port = 0;
};

TEST_F(ConnectionTest, HeadDeadlineEndsAnUnfinishedRequestWithALogLine)
{
    const int silent = ConnectTo("127.0.0.1", m_port);
    const int partial = ConnectTo("127.0.0.1", m_port);
    SendAll(partial, "GET /slow HT");
    test::PumpServer(50);
    EXPECT_EQ(m_registry.Count(), 2u);
    EXPECT_TRUE(ClosedByServer(partial, 2000));
    EXPECT_TRUE(ClosedByServer(silent, 500));
    EXPECT_EQ(m_registry.Count(), 0u);
    // Only the client that began a request has a hit: with what it sent, and its address.
    ASSERT_EQ(m_doc.m_hits.size(), 1u);
    const CRequest& hit = *m_doc.m_hits[0];
    EXPECT_EQ(hit.m_status, CRequestSocket::RequestTimeoutStatus);
    EXPECT_EQ(hit.m_url, "/slow");
    EXPECT_EQ(hit.m_clientAddress, "127.0.0.1");
    EXPECT_TRUE(hit.m_finished);
    ::close(silent);
    ::close(partial);
}

TEST_F(ConnectionTest, StalledReplyIsEndedButASlowReaderIsNot)
{
    // The reader's pauses are a tenth of the deadline, so that a loaded machine that stretches
    // them does not make a slow reader a stalled one.
    m_registry.SetTimeouts(300ms, 1500ms);
    m_doc.m_body.assign(4 * 1024 * 1024, 'x');
    // A reader that takes everything in small bursts with pauses shorter than the stall deadline,
    // for longer than the deadline in all, gets the whole reply.
    const int slow = ConnectTo("127.0.0.1", m_port);
    SendAll(slow, "GET /big HTTP/1.0\r\n\r\n");
    std::size_t received = 0;
    const auto start = std::chrono::steady_clock::now();
    // The bound is generous: on a loaded machine the bursts come slowly, and the loop ends as soon
    // as everything has arrived.
    while (received <= m_doc.m_body.size() && std::chrono::steady_clock::now() - start < 90s) {
        test::PumpServer(150);
        received += test::ReceiveSome(slow, 128 * 1024, 30).size();
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, m_registry.StallTimeout());
    EXPECT_GT(received, m_doc.m_body.size());
    ::close(slow);

    // A reader that stops taking bytes is cut off once the deadline has passed.
    const int stalled = ConnectTo("127.0.0.1", m_port);
    SendAll(stalled, "GET /big HTTP/1.0\r\n\r\n");
    test::PumpServer(4000);
    EXPECT_EQ(m_registry.Count(), 0u) << "the stalled connection was ended";
    ::close(stalled);
}

TEST_F(ConnectionTest, CloseAllEndsEveryConnection)
{
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(ConnectTo("127.0.0.1", m_port));
    SendAll(clients[0], "GET /a");
    test::PumpServer(50);
    EXPECT_EQ(m_registry.Count(), 5u);
    m_registry.CloseAll();
    EXPECT_EQ(m_registry.Count(), 0u);
    for (int fd : clients) {
        EXPECT_TRUE(ClosedByServer(fd, 200));
        ::close(fd);
    }
    // The listener still serves new clients.
    EXPECT_NE(test::Exchange(m_port, {"GET /b HTTP/1.0\r\n\r\n"}).find("hello"), std::string::npos);
}

int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count - 3; // ".", ".." and the directory's own descriptor
}

TEST_F(ConnectionTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning)
{
    CRecordedMessages messages;
    m_listeners.SetMessageSink(&messages);
    m_registry.SetTimeouts(10s, 10s);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);

    // 40 clients that never finish their request, and one made now but connected later.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        // Not accepted yet: the kernel completes the handshake from the backlog.
        idle.push_back(test::ConnectLoopback(m_port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_EQ(::send(idle.back(), "GET /idle", 9, MSG_NOSIGNAL), 9);
    }
    const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    // Room for only a few more descriptors in this process: the server can take few of them.
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    test::PumpServer(1000);
    const std::size_t accepted = m_registry.Count();
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, idle.size());
    // Failing accepts are bounded by the back-off, not by how fast the loop can spin: about two
    // a second here, a few thousand if it spun.
    EXPECT_LE(m_listeners.DescriptorFailures(), 10u);
    EXPECT_GE(m_listeners.DescriptorFailures(), 1u);

    // Once the idle ones pass their head deadline, their descriptors go to the clients waiting
    // in the backlog, and in the end to the fresh client.
    m_registry.SetTimeouts(200ms, 200ms);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fresh, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::fcntl(fresh, F_SETFL, ::fcntl(fresh, F_GETFL) | O_NONBLOCK);
    SendAll(fresh, "GET /fresh HTTP/1.0\r\n\r\n");
    const std::string reply = test::ReceiveSome(fresh, static_cast<std::size_t>(-1), 10000);
    EXPECT_NE(reply.find("HTTP/1.0 200 OK"), std::string::npos);
    EXPECT_NE(reply.find("hello"), std::string::npos);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    QCoreApplication::processEvents(); // the message is posted, not shown from the accept handler
    EXPECT_EQ(messages.m_texts.size(), 1u) << "said once, however often accept failed";
    ::close(fresh);
    for (int fd : idle)
        ::close(fd);
}

TEST_F(ConnectionTest, ForbiddenPeerGets403AndALogLine)
{
    ASSERT_TRUE(m_listeners.Start({"127.0.0.1"}, 0, {"127.0.0.1/32", "::1"}));
    const int port = m_listeners.Port();
    const int fd = ConnectTo("127.0.0.1", port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET http://example.org/ HTTP/1.0\r\n\r\n");
    const std::string reply = test::ReceiveSome(fd, static_cast<std::size_t>(-1), 2000);
    ::close(fd);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(reply.find("hello"), std::string::npos);
    ASSERT_EQ(m_doc.m_hits.size(), 1u);
    EXPECT_EQ(m_doc.m_hits[0]->m_status, 403u);
    EXPECT_EQ(m_doc.m_hits[0]->m_clientAddress, "127.0.0.2");
    EXPECT_EQ(m_doc.m_hits[0]->m_url, "http://example.org/");

    // The allowed address is served.
    const int allowed = ConnectTo("127.0.0.1", port, "127.0.0.1");
    SendAll(allowed, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(test::ReceiveSome(allowed, static_cast<std::size_t>(-1), 2000).find("hello"),
              std::string::npos);
    ::close(allowed);
}

TEST_F(ConnectionTest, LoopbackByDefaultIncludingIpv6)
{
    ASSERT_TRUE(m_listeners.Start({}, 0));
    const std::vector<std::string> addresses = m_listeners.Addresses();
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses[0], "127.0.0.1");
    EXPECT_TRUE(m_listeners.Failures().empty()) << m_listeners.FailureText();
    if (addresses.size() < 2)
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(addresses[1], "::1");
    const int fd = ConnectTo("::1", m_listeners.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_NE(test::ReceiveSome(fd, static_cast<std::size_t>(-1), 2000).find("hello"), std::string::npos);
    ::close(fd);
    ASSERT_EQ(m_doc.m_hits.size(), 1u);
    EXPECT_EQ(m_doc.m_hits[0]->m_clientAddress, "::1");
}

TEST_F(ConnectionTest, ListenAddressesAreReportedWhenTheyFail)
{
    EXPECT_FALSE(m_listeners.Start({"not-an-address", "192.0.2.1"}, 0));
    ASSERT_EQ(m_listeners.Failures().size(), 2u);
    EXPECT_EQ(m_listeners.Failures()[0].address, "not-an-address");
    EXPECT_EQ(m_listeners.Failures()[1].error, EADDRNOTAVAIL);
    EXPECT_FALSE(m_listeners.AddressInUse());
    EXPECT_NE(m_listeners.FailureText().find("192.0.2.1: "), std::string::npos);

    // A port another listener holds: every failure is "in use".
    CListenerSet other(&m_doc, &m_registry);
    ASSERT_TRUE(other.Start({"127.0.0.1"}, 0));
    EXPECT_FALSE(m_listeners.Start({"127.0.0.1"}, other.Port()));
    EXPECT_TRUE(m_listeners.AddressInUse());
}

TEST(AllowList, NetworksAndDefaults)
{
    struct Case
    {
        const char* network;
        const char* address;
        bool contained;
    };
    const Case cases[] = {
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.9/24", "192.168.1.200", true},
        {"10.0.0.0/8", "10.255.1.1", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
    };
    for (const Case& c : cases) {
        const auto network = CNetwork::Parse(c.network);
        ASSERT_TRUE(network) << c.network;
        EXPECT_EQ(network->Contains(*CNetAddress::Parse(c.address)), c.contained)
            << c.network << " " << c.address;
    }
    for (const char* bad :
         {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0/8", "host.example", "10.0.0.0/8x"})
        EXPECT_FALSE(CNetwork::Parse(bad)) << bad;

    std::vector<std::string> invalid;
    const CAllowList parsed = CAllowList::Parse({"10.0.0.0/8", "nonsense", "::1"}, &invalid);
    EXPECT_EQ(parsed.Networks().size(), 2u);
    EXPECT_EQ(invalid, std::vector<std::string>{"nonsense"});

    // Default: loopback, plus the network of each interface address listened on; the wildcard
    // takes every interface network of its family.
    const std::vector<CNetwork> interfaces = {*CNetwork::Parse("192.168.1.5/24"),
                                              *CNetwork::Parse("10.9.0.2/16"),
                                              *CNetwork::Parse("fd00:1::5/64")};
    const CAllowList one = CAllowList::ForListening({*CNetAddress::Parse("192.168.1.5")}, interfaces);
    EXPECT_TRUE(one.Allows(*CNetAddress::Parse("127.0.0.1")));
    EXPECT_TRUE(one.Allows(*CNetAddress::Parse("::1")));
    EXPECT_TRUE(one.Allows(*CNetAddress::Parse("192.168.1.99")));
    EXPECT_FALSE(one.Allows(*CNetAddress::Parse("10.9.3.3")));
    EXPECT_FALSE(one.Allows(*CNetAddress::Parse("8.8.8.8")));
    const CAllowList all = CAllowList::ForListening({*CNetAddress::Parse("0.0.0.0")}, interfaces);
    EXPECT_TRUE(all.Allows(*CNetAddress::Parse("10.9.3.3")));
    EXPECT_FALSE(all.Allows(*CNetAddress::Parse("fd00:1::9")));
    EXPECT_FALSE(all.Allows(*CNetAddress::Parse("8.8.8.8")));
    const CAllowList loopback = CAllowList::ForListening({CNetAddress::LoopbackV4()}, interfaces);
    EXPECT_FALSE(loopback.Allows(*CNetAddress::Parse("192.168.1.99")));
}

} // namespace
} // namespace lw
