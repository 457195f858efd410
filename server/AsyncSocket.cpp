#include "server/AsyncSocket.h"

#include "server/StreamFilter.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace lw {

// ---------------------------------------------------------------------------------------------
// CSocketDispatcher

struct CSocketDispatcher::Impl
{
    int epollFd = -1;
    QSocketNotifier* notifier = nullptr;
    std::vector<CAsyncSocket*> byFd;                  // the open socket on each descriptor
    std::vector<std::pair<int, std::uint32_t>> dirty; // (fd, generation) awaiting epoll_ctl
    std::uint32_t nextGeneration = 1;
    int dispatchDepth = 0;
    std::uint64_t round = 0;
    std::function<void()> roundEnd;
};

CSocketDispatcher& CSocketDispatcher::Instance()
{
    static CSocketDispatcher instance;
    return instance;
}

CSocketDispatcher::CSocketDispatcher() : m_impl(new Impl)
{
    m_impl->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (QCoreApplication::instance() != nullptr) {
        m_impl->notifier = new QSocketNotifier(m_impl->epollFd, QSocketNotifier::Read);
        QObject::connect(m_impl->notifier, &QSocketNotifier::activated, [this] { PollWhileBusy(); });
    }
}

void CSocketDispatcher::Register(CAsyncSocket* socket)
{
    const auto fd = static_cast<std::size_t>(socket->m_fd);
    if (fd >= m_impl->byFd.size())
        m_impl->byFd.resize(fd + 64, nullptr);
    m_impl->byFd[fd] = socket;
    socket->m_generation = m_impl->nextGeneration++;
    socket->m_registered = 0;
    socket->m_dirty = false;
}

void CSocketDispatcher::Forget(CAsyncSocket* socket)
{
    const auto fd = static_cast<std::size_t>(socket->m_fd);
    if (fd < m_impl->byFd.size() && m_impl->byFd[fd] == socket)
        m_impl->byFd[fd] = nullptr;
    // Closing the descriptor removes it from the epoll set; a stale dirty entry is skipped by
    // its generation.
}

void CSocketDispatcher::MarkDirty(CAsyncSocket* socket)
{
    if (m_impl->dispatchDepth == 0) {
        ApplyRegistration(socket);
        return;
    }
    // Inside a notification the change is applied once the round ends: a connection that
    // reads, answers and closes within one round never touches the epoll set at all.
    if (!socket->m_dirty) {
        socket->m_dirty = true;
        m_impl->dirty.emplace_back(socket->m_fd, socket->m_generation);
    }
}

void CSocketDispatcher::ApplyRegistration(CAsyncSocket* socket)
{
    socket->m_dirty = false;
    const std::uint32_t sel = socket->m_selected;
    std::uint32_t want = 0;
    if (sel & (CAsyncSocket::FdRead | CAsyncSocket::FdAccept))
        want |= EPOLLIN;
    if (sel & CAsyncSocket::FdWrite)
        want |= EPOLLOUT;
    if (sel & CAsyncSocket::FdClose)
        want |= EPOLLRDHUP;
    if (want == socket->m_registered)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 =
        (static_cast<std::uint64_t>(socket->m_generation) << 32) | static_cast<std::uint32_t>(socket->m_fd);
    int op = EPOLL_CTL_MOD;
    if (socket->m_registered == 0)
        op = EPOLL_CTL_ADD;
    else if (want == 0)
        op = EPOLL_CTL_DEL; // nothing selected: hang-ups must not wake the loop either
    if (::epoll_ctl(m_impl->epollFd, op, socket->m_fd, &ev) == 0)
        socket->m_registered = want;
}

void CSocketDispatcher::FlushDirty()
{
    // Swap first: applying a registration never adds to the list, but keep it obviously safe.
    std::vector<std::pair<int, std::uint32_t>> pending;
    pending.swap(m_impl->dirty);
    for (auto [fd, generation] : pending) {
        const auto index = static_cast<std::size_t>(fd);
        CAsyncSocket* socket = index < m_impl->byFd.size() ? m_impl->byFd[index] : nullptr;
        if (socket != nullptr && socket->m_generation == generation && socket->m_dirty)
            ApplyRegistration(socket);
    }
    pending.clear();
    if (m_impl->dirty.empty())
        m_impl->dirty.swap(pending); // keep the capacity
}

int CSocketDispatcher::Poll(int timeoutMs)
{
    constexpr int MaxEvents = 128;
    epoll_event events[MaxEvents];
    const int count = ::epoll_wait(m_impl->epollFd, events, MaxEvents, timeoutMs);
    if (m_impl->dispatchDepth++ == 0)
        ++m_impl->round;
    for (int i = 0; i < count; ++i) {
        const auto fd = static_cast<std::size_t>(events[i].data.u64 & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
        CAsyncSocket* socket = fd < m_impl->byFd.size() ? m_impl->byFd[fd] : nullptr;
        // An earlier handler of this round may have closed the socket, and an accept may even
        // have reused its descriptor for a new one: the generation tells them apart.
        if (socket == nullptr || socket->m_generation != generation)
            continue;
        const std::uint32_t e = events[i].events;
        std::uint32_t ready = 0;
        if (e & EPOLLIN)
            ready |= CAsyncSocket::FdRead | CAsyncSocket::FdAccept;
        if (e & EPOLLOUT)
            ready |= CAsyncSocket::FdWrite;
        if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            ready |= CAsyncSocket::FdClose;
        if (e & (EPOLLHUP | EPOLLERR))
            ready |= CAsyncSocket::FdHangUp;
        socket->HandleEvents(ready);
    }
    --m_impl->dispatchDepth;
    if (m_impl->dispatchDepth == 0) {
        FlushDirty();
        if (m_impl->roundEnd)
            m_impl->roundEnd();
    }
    return std::max(count, 0);
}

void CSocketDispatcher::PollWhileBusy()
{
    // Under load the next round is usually ready as soon as one ends: taking it here saves the
    // event loop's own pass (a poll and its bookkeeping) per round. Bounded, so that timers and
    // queued calls still run between bursts.
    constexpr int MaxRounds = 8;
    for (int i = 0; i < MaxRounds && Poll(0) > 0; ++i) {
    }
}

bool CSocketDispatcher::HasReadySockets() const
{
    // Level-triggered: looking does not consume the readiness.
    epoll_event event{};
    return ::epoll_wait(m_impl->epollFd, &event, 1, 0) > 0;
}

bool CSocketDispatcher::InRound() const
{
    return m_impl->dispatchDepth > 0;
}

std::uint64_t CSocketDispatcher::RoundNumber() const
{
    return m_impl->round;
}

void CSocketDispatcher::SetRoundEndHandler(std::function<void()> handler)
{
    m_impl->roundEnd = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// CAsyncSocket

CAsyncSocket::~CAsyncSocket()
{
    Close();
}

void CAsyncSocket::Attach(int fd)
{
    m_fd = fd;
    CSocketDispatcher::Instance().Register(this);
}

bool CAsyncSocket::Create(int port, std::uint32_t events)
{
    return Create(*CNetAddress::Parse("0.0.0.0"), port, events);
}

bool CAsyncSocket::Create(const CNetAddress& local, int port, std::uint32_t events)
{
    if (m_fd >= 0 || port < 0 || port > 65535 || !local.IsValid()) {
        m_lastError = EINVAL;
        return false;
    }
    const int fd = ::socket(local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        m_lastError = errno;
        return false;
    }
    // A restarted server must be able to take its port back while old connections linger in
    // TIME_WAIT; SO_REUSEADDR does not allow two listeners on one port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 socket serves IPv6 only: IPv4 has its own sockets, and "::" must not take
    // 0.0.0.0's port away.
    if (local.IsV6())
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address{};
    const socklen_t length = local.ToSockaddr(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        m_lastError = errno;
        ::close(fd);
        return false;
    }
    Attach(fd);
    AsyncSelect(events);
    return true;
}

bool CAsyncSocket::Listen(int backlog)
{
    if (::listen(m_fd, backlog) != 0) {
        m_lastError = errno;
        return false;
    }
    return true;
}

int CAsyncSocket::AcceptDescriptor(CNetAddress* peerAddress)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        m_lastError = errno;
    else if (peerAddress != nullptr)
        *peerAddress = CNetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&address), length)
                           .value_or(CNetAddress());
    return fd;
}

void CAsyncSocket::AttachAccepted(int fd, const CNetAddress& peerAddress)
{
    if (m_fd >= 0) {
        ::close(fd);
        return;
    }
    Attach(fd);
    m_peerAddress = peerAddress;
}

void CAsyncSocket::AsyncSelect(std::uint32_t events)
{
    if (m_fd < 0)
        return;
    m_selected = events;
    CSocketDispatcher::Instance().MarkDirty(this);
}

ssize_t CAsyncSocket::Receive(void* buffer, std::size_t length)
{
    if (m_filter)
        return m_filter->Receive(buffer, length, m_lastError);
    const ssize_t n = ::recv(m_fd, buffer, length, 0);
    if (n < 0)
        m_lastError = errno;
    return n;
}

ssize_t CAsyncSocket::Send(const void* buffer, std::size_t length)
{
    if (m_filter)
        return m_filter->Send(buffer, length, m_lastError);
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill the process.
    const ssize_t n = ::send(m_fd, buffer, length, MSG_NOSIGNAL);
    if (n < 0)
        m_lastError = errno;
    return n;
}

ssize_t CAsyncSocket::Send(const void* first, std::size_t firstLength, const void* second,
                           std::size_t secondLength)
{
    if (m_filter) {
        // A filter takes one buffer at a time.
        if (firstLength == 0)
            return Send(second, secondLength);
        const ssize_t n = Send(first, firstLength);
        if (n < 0 || static_cast<std::size_t>(n) < firstLength || secondLength == 0)
            return n;
        const ssize_t more = Send(second, secondLength);
        return more < 0 ? n : n + more; // a failure comes again with the next call
    }
    iovec pieces[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
    if (n < 0)
        m_lastError = errno;
    return n;
}

void CAsyncSocket::SetFilter(std::unique_ptr<CStreamFilter> filter)
{
    m_filter = std::move(filter);
}

bool CAsyncSocket::FilterWantsWrite() const
{
    return m_filter && m_filter->WantsWrite();
}

bool CAsyncSocket::HasBufferedInput() const
{
    return m_filter && m_filter->HasBufferedInput();
}

void CAsyncSocket::ShutDown()
{
    if (m_fd < 0)
        return;
    if (m_filter)
        m_filter->Finish();
    ::shutdown(m_fd, SHUT_RDWR);
}

void CAsyncSocket::Close()
{
    if (m_fd < 0)
        return;
    CSocketDispatcher::Instance().Forget(this);
    m_filter.reset(); // a filter works on this descriptor only
    ::close(m_fd);
    m_fd = -1;
    m_peerAddress = {};
    m_selected = 0;
    m_registered = 0;
    m_dirty = false;
}

std::string CAsyncSocket::PeerAddress() const
{
    return PeerNetAddress().Text();
}

CNetAddress CAsyncSocket::PeerNetAddress() const
{
    if (m_peerAddress.IsValid())
        return m_peerAddress;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    return CNetAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&address), length)
        .value_or(CNetAddress());
}

int CAsyncSocket::LocalPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

void CAsyncSocket::HandleEvents(std::uint32_t ready)
{
    if ((ready & FdAccept) && (m_selected & FdAccept))
        OnAccept(0);
    else if ((ready & FdRead) && (m_selected & FdRead))
        OnReceive(0);
    if (m_fd >= 0 && (ready & FdWrite) && (m_selected & FdWrite))
        OnSend(0);
    if (m_fd >= 0 && (ready & FdClose) && (m_selected & FdClose))
        OnClose((ready & FdHangUp) != 0 ? ECONNRESET : 0);
}

// ---------------------------------------------------------------------------------------------
// CEventTimer

CEventTimer::CEventTimer(std::function<void()> onExpiry) : m_onExpiry(std::move(onExpiry)) {}

bool CEventTimer::Prepare()
{
    if (IsOpen())
        return true;
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return false;
    AttachAccepted(fd);
    AsyncSelect(FdRead);
    return true;
}

bool CEventTimer::Arm(std::chrono::milliseconds delay)
{
    if (!Prepare())
        return false;
    const long long ms = std::max<long long>(1, delay.count()); // zero would disarm it
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    m_armed = ::timerfd_settime(Handle(), 0, &spec, nullptr) == 0;
    return m_armed;
}

void CEventTimer::Disarm()
{
    if (!IsOpen() || !m_armed)
        return;
    const itimerspec spec{};
    ::timerfd_settime(Handle(), 0, &spec, nullptr);
    m_armed = false;
}

void CEventTimer::OnReceive(int /*error*/)
{
    std::uint64_t expirations = 0;
    if (::read(Handle(), &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations))
        return; // a stale wake-up of a timer re-armed meanwhile
    m_armed = false;
    if (m_onExpiry)
        m_onExpiry();
}

} // namespace lw
