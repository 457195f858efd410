/*
 * Tracks connections in three circular lists through links embedded in each connection: those
 * reading a request head, those whose reply is stalled, and the rest. Links are always appended
 * with the current time, so each list stays ordered by start time and its head holds the earliest
 * deadline. One timer, armed through ArmFor for the nearest head, runs Sweep, which ends expired
 * connections and re-arms. Remove also wakes, once each, the callbacks waiting for a freed
 * descriptor, and CloseAll aborts every listed connection.
 */
#include "server/ConnectionRegistry.h"

#include "server/Ref.h"
#include "server/RequestSocket.h"

#include <algorithm>

namespace lw {

CConnectionRegistry::CConnectionRegistry() : m_timer([this] { Sweep(); })
{
    m_timer.Prepare();
    // Each sentinel points at itself, which is how an empty list is recognised.
    for (CRegistryLink& head : m_heads) {
        head.prev = &head;
        head.next = &head;
    }
}

CConnectionRegistry::~CConnectionRegistry()
{
    CloseAll();
    // Whatever is still pinned by a callback must not point back at a registry that is gone.
    for (CRegistryLink& head : m_heads) {
        while (head.next != &head) {
            CRegistryLink& link = *head.next;
            Unlink(link);
            link.registry = nullptr;
        }
    }
}

CConnectionRegistry& CConnectionRegistry::Instance()
{
    // Never destroyed: connections may outlive static destruction order at exit.
    thread_local auto* instance = new CConnectionRegistry;
    return *instance;
}

void CConnectionRegistry::SetTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds stall)
{
    m_timeout[Reading] = request;
    m_timeout[Stalled] = stall;
    // Disarming first lets Rearm pick the earliest deadline under the new timeouts. Links keep
    // their start times, so a changed timeout applies to connections already listed.
    m_timer.Disarm();
    Rearm();
}

void CConnectionRegistry::Link(CRegistryLink& link, int list, Clock::time_point since)
{
    CRegistryLink& head = m_heads[list];
    link.since = since;
    link.list = list;
    link.prev = head.prev;
    link.next = &head;
    head.prev->next = &link;
    head.prev = &link;
}

void CConnectionRegistry::Unlink(CRegistryLink& link)
{
    // An unlinked link has null neighbours, so a second Unlink does nothing.
    if (link.prev == nullptr)
        return;
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    link.list = -1;
}

void CConnectionRegistry::Add(CRequestSocket* connection)
{
    CRegistryLink& link = connection->m_registryLink;
    // A connection already registered, here or with another registry, is not added twice.
    if (link.registry != nullptr)
        return;
    link.owner = connection;
    link.registry = this;
    ++m_count;
    const Clock::time_point now = Clock::now();
    Link(link, Reading, now);
    if (m_timeout[Reading].count() > 0)
        ArmFor(now + m_timeout[Reading]);
}

void CConnectionRegistry::RestartHeadDeadline(CRequestSocket* connection)
{
    CRegistryLink& link = connection->m_registryLink;
    if (link.registry != this)
        return;
    Unlink(link);
    const Clock::time_point now = Clock::now();
    Link(link, Reading, now);
    if (m_timeout[Reading].count() > 0)
        ArmFor(now + m_timeout[Reading]);
}

void CConnectionRegistry::ClearDeadline(CRequestSocket* connection)
{
    CRegistryLink& link = connection->m_registryLink;
    if (link.registry != this || link.list == Other)
        return;
    Unlink(link);
    Link(link, Other, {});
}

void CConnectionRegistry::SendBlocked(CRequestSocket* connection)
{
    CRegistryLink& link = connection->m_registryLink;
    // Repeated blocked sends with no bytes taken keep the first start time, so they cannot
    // postpone the stall deadline.
    if (link.registry != this || (link.list == Stalled && !link.sentSinceListed))
        return;
    link.sentSinceListed = false;
    Unlink(link);
    const Clock::time_point now = Clock::now();
    Link(link, Stalled, now);
    if (m_timeout[Stalled].count() > 0)
        ArmFor(now + m_timeout[Stalled]);
}

void CConnectionRegistry::Remove(CRequestSocket* connection)
{
    CRegistryLink& link = connection->m_registryLink;
    if (link.registry != this)
        return;
    Unlink(link);
    link.registry = nullptr;
    --m_count;
    // The timer stays armed when the last connection goes: at one connection at a time, disarming
    // and arming again would cost two system calls per request, and a sweep of nothing is cheap.
    if (!m_waiters.empty()) {
        // The waiters are moved out before running, so a callback that registers again lands in
        // the fresh list and waits for the next freed descriptor.
        std::vector<std::pair<const void*, std::function<void()>>> waiters;
        waiters.swap(m_waiters);
        for (auto& waiter : waiters)
            waiter.second();
    }
}

void CConnectionRegistry::CloseAll()
{
    // Hold each one while ending it, so that no object vanishes under the walk.
    std::vector<CRef<CRequestSocket>> all;
    all.reserve(m_count);
    for (CRegistryLink& head : m_heads)
        for (CRegistryLink* link = head.next; link != &head; link = link->next)
            all.push_back(CRef<CRequestSocket>::Share(link->owner));
    for (const CRef<CRequestSocket>& connection : all) {
        ClearDeadline(connection.get()); // no deadline may fire for it any more
        connection->Abort();
    }
    all.clear();
    m_timer.Disarm();
}

void CConnectionRegistry::NotifyWhenDescriptorFreed(const void* owner, std::function<void()> callback)
{
    // An owner has at most one waiter; a second call replaces its callback.
    ForgetWaiter(owner);
    m_waiters.emplace_back(owner, std::move(callback));
}

void CConnectionRegistry::ForgetWaiter(const void* owner)
{
    m_waiters.erase(std::remove_if(m_waiters.begin(), m_waiters.end(),
                                   [owner](const auto& waiter) { return waiter.first == owner; }),
                    m_waiters.end());
}

void CConnectionRegistry::ArmFor(Clock::time_point deadline)
{
    // A timer armed for an earlier moment will look at this deadline when it fires.
    if (m_timer.IsArmed() && m_armedFor <= deadline + Slack)
        return;
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + Slack;
    m_armedFor = deadline + Slack;
    // A deadline already past still waits Slack before the sweep.
    m_timer.Arm(std::max(delay, Slack));
}

void CConnectionRegistry::Rearm()
{
    for (int list : {Reading, Stalled}) {
        const CRegistryLink& head = m_heads[list];
        // Only a head matters because its list is sorted; the Other list carries no deadline.
        if (head.next != &head && m_timeout[list].count() > 0)
            ArmFor(head.next->since + m_timeout[list]);
    }
}

void CConnectionRegistry::Sweep()
{
    const Clock::time_point now = Clock::now();
    for (int list : {Reading, Stalled}) {
        if (m_timeout[list].count() <= 0)
            continue;
        CRegistryLink& head = m_heads[list];
        // Stops at the first unexpired link, since every later one started no earlier.
        while (head.next != &head && head.next->since + m_timeout[list] <= now) {
            CRegistryLink& link = *head.next;
            CRequestSocket* connection = link.owner;
            Unlink(link);
            if (list == Stalled && link.sentSinceListed) {
                // The client took bytes since: the clock starts again.
                link.sentSinceListed = false;
                // Relinked at the tail with now, so the order holds and, with a positive timeout,
                // this sweep cannot meet it again.
                Link(link, Stalled, now);
                continue;
            }
            // Moved to Other before the callback so that a later sweep cannot end it twice; the
            // hold keeps the object alive while DeadlinePassed runs.
            Link(link, Other, {});
            const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(connection);
            connection->DeadlinePassed();
        }
    }
    m_timer.Disarm();
    Rearm();
}

} // namespace lw
