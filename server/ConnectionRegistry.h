// The owner of every open connection: it knows each one, closes them all on demand, and ends
// those that miss their deadlines (the request head not read in time, or a reply the client
// stopped taking). Connections sit in intrusive lists, one per kind of deadline; each list has a
// single timeout, so it is ordered by deadline and one timer, armed for the earliest, serves all.
#pragma once

#include "server/AsyncSocket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace lw {

class CConnectionRegistry;
class CRequestSocket;

// A connection's place in its registry; lives inside the connection.
struct CRegistryLink
{
    CRegistryLink* prev = nullptr;
    CRegistryLink* next = nullptr;
    CRequestSocket* owner = nullptr;
    CConnectionRegistry* registry = nullptr;
    std::chrono::steady_clock::time_point since{};
    int list = -1;
    bool sentSinceListed = false; // the client took bytes since the stall clock was started
};

class CConnectionRegistry
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds DefaultRequestTimeout = std::chrono::seconds(30);
    static constexpr std::chrono::milliseconds DefaultStallTimeout = std::chrono::seconds(60);
    // Deadlines closer together than this are handled by one wake-up.
    static constexpr std::chrono::milliseconds Slack = std::chrono::milliseconds(100);

    CConnectionRegistry();
    ~CConnectionRegistry();
    CConnectionRegistry(const CConnectionRegistry&) = delete;
    CConnectionRegistry& operator=(const CConnectionRegistry&) = delete;

    // The registry of this thread, used by listeners unless they are given another.
    static CConnectionRegistry& Instance();

    // How long a connection may take to send its request head, and how long a reply may wait
    // for the client to take a byte. Zero or less turns that deadline off.
    void SetTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds stall);
    std::chrono::milliseconds RequestTimeout() const { return m_timeout[Reading]; }
    std::chrono::milliseconds StallTimeout() const { return m_timeout[Stalled]; }

    // A connection just accepted: its head deadline starts now.
    void Add(CRequestSocket* connection);
    // The head deadline runs again from now: a new request is to be read on the connection.
    void RestartHeadDeadline(CRequestSocket* connection);
    // No deadline for it until a send blocks (its head has been read, or it is done).
    void ClearDeadline(CRequestSocket* connection);
    // A send would block: the stall deadline runs from now, unless it runs already and the
    // client has taken nothing since.
    void SendBlocked(CRequestSocket* connection);
    // The connection's object is going away.
    void Remove(CRequestSocket* connection);

    // Ends every connection now: sockets closed, replies abandoned. Objects still referenced
    // elsewhere (a pending callback) go when that reference is given back.
    void CloseAll();
    std::size_t Count() const { return m_count; }

    // `callback` runs once, the next time a connection lets go of its descriptor (a listener
    // that stopped accepting for want of descriptors waits for this). `owner` names the waiter.
    void NotifyWhenDescriptorFreed(const void* owner, std::function<void()> callback);
    void ForgetWaiter(const void* owner);

    // Runs the deadline check now (the timer calls it; tests may too).
    void Sweep();

private:
    enum ListId
    {
        Reading = 0,
        Stalled = 1,
        Other = 2,
        ListCount = 3
    };
    void Link(CRegistryLink& link, int list, Clock::time_point since);
    static void Unlink(CRegistryLink& link);
    void ArmFor(Clock::time_point deadline);
    void Rearm();

    CRegistryLink m_heads[ListCount]; // sentinels of circular lists
    std::chrono::milliseconds m_timeout[2] = {DefaultRequestTimeout, DefaultStallTimeout};
    std::size_t m_count = 0;
    CEventTimer m_timer;
    Clock::time_point m_armedFor{};
    std::vector<std::pair<const void*, std::function<void()>>> m_waiters;
};

} // namespace lw
