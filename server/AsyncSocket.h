// Non-blocking TCP sockets with accept/read/write/close notifications, delivered on the thread
// that runs the Qt event loop. All sockets share one epoll set, which the loop watches through a
// single QSocketNotifier: no QObject per connection, and an idle connection costs nothing per pass.
#pragma once

#include "server/NetAddress.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace lw {

class CSocketDispatcher;
class CStreamFilter;

class CAsyncSocket
{
public:
    // Notification set, as in AsyncSelect.
    enum Event : std::uint32_t
    {
        FdRead = 1u << 0,
        FdWrite = 1u << 1,
        FdAccept = 1u << 3,
        FdClose = 1u << 5,
        // With FdClose: the connection is gone both ways (reset or error), not only the peer's
        // sending side. OnClose then gets a non-zero error.
        FdHangUp = 1u << 6,
    };

    CAsyncSocket() = default;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;
    virtual ~CAsyncSocket();

    // Creates a stream socket bound to `port` on all IPv4 interfaces, with `events` selected.
    // FALSE on failure; LastError() gives the errno.
    bool Create(int port, std::uint32_t events);
    // The same on one local address (IPv4 or IPv6; an IPv6 socket takes IPv6 only).
    bool Create(const CNetAddress& address, int port, std::uint32_t events);
    bool Listen(int backlog);
    // Accepts one pending connection in two steps, so that no connection object is made when
    // nothing is pending: the accepted descriptor (-1 on failure, LastError() set), then Attach it to its
    // object. The peer's address is kept with the descriptor.
    int AcceptDescriptor(CNetAddress* peerAddress = nullptr);
    void AttachAccepted(int fd, const CNetAddress& peerAddress = {});
    // From now on only the named notifications arrive.
    void AsyncSelect(std::uint32_t events);
    // Bytes received or sent, or -1 with LastError() set (EAGAIN/EWOULDBLOCK: would block).
    ssize_t Receive(void* buffer, std::size_t length);
    ssize_t Send(const void* buffer, std::size_t length);
    // The first bytes, then the second, in one call where the socket allows: bytes sent in all.
    ssize_t Send(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength);
    // From now on Receive and Send go through `filter` (TLS), which works on this socket.
    void SetFilter(std::unique_ptr<CStreamFilter> filter);
    bool HasFilter() const { return m_filter != nullptr; }
    // After a Receive or Send that would block: the filter waits to write, not to read.
    bool FilterWantsWrite() const;
    // Bytes the filter has read from the socket but not yet handed out.
    bool HasBufferedInput() const;
    void ShutDown();
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int LastError() const { return m_lastError; }
    int Handle() const { return m_fd; }
    std::uint32_t Selected() const { return m_selected; }
    // The peer's address as text (dotted-decimal for IPv4); empty when unknown.
    std::string PeerAddress() const;
    CNetAddress PeerNetAddress() const;
    // The local port the socket is bound to, or -1.
    int LocalPort() const;

    // Delivers the ready notifications in the order read/accept, write, close, each only while
    // still selected and while the socket is open. Overridden to keep the object alive throughout.
    virtual void HandleEvents(std::uint32_t ready);

protected:
    virtual void OnAccept(int /*error*/) {}
    virtual void OnReceive(int /*error*/) {}
    virtual void OnSend(int /*error*/) {}
    virtual void OnClose(int /*error*/) {}

private:
    friend class CSocketDispatcher;
    void Attach(int fd);

    int m_fd = -1;
    int m_lastError = 0;
    std::unique_ptr<CStreamFilter> m_filter;
    CNetAddress m_peerAddress;      // not valid when not known from accept
    std::uint32_t m_selected = 0;   // what the owner asked for
    std::uint32_t m_registered = 0; // what the epoll set holds (0: not in the set)
    std::uint32_t m_generation = 0; // tells a reused descriptor from the old socket
    bool m_dirty = false;           // registration to apply before the loop waits again
};

// A one-shot timer in the same epoll set (a timerfd): no QObject, works while tests drive the
// dispatcher by hand, and costs nothing while disarmed.
class CEventTimer : public CAsyncSocket
{
public:
    explicit CEventTimer(std::function<void()> onExpiry);
    // Fires once, `delay` from now (re-arming replaces the earlier time). FALSE when no timer
    // descriptor could be made.
    bool Arm(std::chrono::milliseconds delay);
    void Disarm();
    bool IsArmed() const { return m_armed; }
    // Makes the timer's descriptor now, so that arming it later cannot fail for want of one.
    bool Prepare();

protected:
    void OnReceive(int error) override;

private:
    std::function<void()> m_onExpiry;
    bool m_armed = false;
};

// The single epoll set of this thread. Created on first use; needs a QCoreApplication.
class CSocketDispatcher
{
public:
    static CSocketDispatcher& Instance();

    // Runs one round of ready notifications, waiting up to `timeoutMs` for one; gives the number
    // of notifications. Tests use it to drive sockets without an event loop.
    int Poll(int timeoutMs = 0);

    // Runs after every round of notifications, once all handlers of the round have returned:
    // the place to finish work that is cheaper done once per round than once per connection.
    void SetRoundEndHandler(std::function<void()> handler);
    // TRUE while notifications of a round are being handled.
    bool InRound() const;
    // The number of the round being handled (or last handled): different for every round.
    std::uint64_t RoundNumber() const;
    // TRUE when some socket is ready and waits for the next round: the program is not idle.
    bool HasReadySockets() const;

private:
    friend class CAsyncSocket;
    CSocketDispatcher();
    void Register(CAsyncSocket* socket);
    void Forget(CAsyncSocket* socket);
    void MarkDirty(CAsyncSocket* socket);
    void ApplyRegistration(CAsyncSocket* socket);
    // The Qt notifier's call: rounds as long as sockets are ready, up to a bound.
    void PollWhileBusy();
    void FlushDirty();

    struct Impl;
    Impl* m_impl;
};

} // namespace lw
