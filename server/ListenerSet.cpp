/*
 * Opens and tracks the server's listening sockets. Start turns the configured texts into
 * addresses, skips duplicates and binds each one to a single shared port. It records each address
 * that fails, then gives every listener the same shared allow list. If any address failed with
 * EADDRINUSE, it drops all listeners. Port, Addresses, the failure queries and DescriptorFailures
 * all read the state that Start leaves behind.
 */
#include "server/ListenerSet.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace lw {

CListenerSet::CListenerSet(CServerDocument* doc, CConnectionRegistry* registry)
    : m_doc(doc), m_registry(registry)
{}

bool CListenerSet::Start(const std::vector<std::string>& listen, int port,
                         const std::vector<std::string>& allowFrom)
{
    // Stop comes first so that listeners, addresses and failures from an earlier Start don't mix
    // with this one's.
    Stop();
    std::vector<std::string> wanted;
    for (const std::string& entry : listen)
        if (!entry.empty())
            wanted.push_back(entry == "*" ? std::string() : entry);
    // This is true only when no nonempty entry was given, and it later excuses an IPv6 loopback
    // the system cannot provide.
    const bool loopbackDefault = wanted.empty();
    std::vector<std::pair<std::string, CNetAddress>> addresses;
    if (loopbackDefault) {
        addresses.emplace_back("127.0.0.1", CNetAddress::LoopbackV4());
        addresses.emplace_back("::1", CNetAddress::LoopbackV6());
    }
    for (const std::string& entry : wanted) {
        if (entry.empty()) { // "*"
            // These literals are valid addresses, so Parse yields a value to dereference.
            addresses.emplace_back("0.0.0.0", *CNetAddress::Parse("0.0.0.0"));
            addresses.emplace_back("::", *CNetAddress::Parse("::"));
        } else if (const auto address = CNetAddress::Parse(entry)) {
            addresses.emplace_back(entry, *address);
        } else {
            // A text that is not an address is kept with EINVAL, which FailureText words as "not
            // an address".
            m_failures.push_back({entry, EINVAL});
        }
    }
    for (const auto& [text, address] : addresses) {
        // Equal addresses are skipped without a failure, e.g. "::1" and "[::1]" both listed, since
        // Parse strips the brackets.
        bool duplicate = false;
        for (const CNetAddress& known : m_addresses)
            duplicate = duplicate || known == address;
        if (duplicate)
            continue;
        auto listener = std::make_unique<CListenSocket>(m_doc, m_registry);
        // SOMAXCONN rather than a handful: a browser opens several connections at once, and a
        // short backlog turns that burst into dropped SYNs and one-second stalls.
        const int boundPort = m_listeners.empty() ? port : m_listeners.front()->LocalPort();
        if (!listener->Create(address, boundPort, CAsyncSocket::FdAccept) || !listener->Listen(SOMAXCONN)) {
            const int error = listener->LastError();
            // On a host without IPv6, ::1 of the loopback default fails this way and is not
            // recorded, so a v4-only machine starts with no failures; an IPv6 address listed
            // explicitly still counts.
            const bool noIpv6 = error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
            if (!(loopbackDefault && address.IsV6() && noIpv6))
                m_failures.push_back({text, error});
            continue;
        }
        // A new listener takes the sink current now; SetMessageSink updates the listeners that
        // already exist.
        listener->SetMessageSink(m_messages);
        m_addresses.push_back(address);
        m_listeners.push_back(std::move(listener));
    }
    m_invalidAllow.clear();
    // The list is built after binding, so a derived list reflects only the addresses that actually
    // listen.
    auto allowList =
        std::make_shared<CAllowList>(allowFrom.empty() ? CAllowList::ForListening(m_addresses)
                                                       : CAllowList::Parse(allowFrom, &m_invalidAllow));
    // Every listener shares this one list object.
    m_allowList = allowList;
    for (const auto& listener : m_listeners)
        listener->SetAllowList(m_allowList);
    // A port another program holds on one of our addresses is no port of ours: a browser that
    // reaches that address would talk to the other program. Listen on all or on none.
    for (const Failure& failure : m_failures) {
        // The failure entries stay, so AddressInUse and FailureText still report the clash while
        // IsListening turns false.
        if (failure.error == EADDRINUSE) {
            m_listeners.clear();
            m_addresses.clear();
            break;
        }
    }
    return IsListening();
}

void CListenerSet::Stop()
{
    m_listeners.clear();
    m_addresses.clear();
    m_failures.clear();
}

int CListenerSet::Port() const
{
    // All listeners share the first one's port, because Start binds them to it.
    return m_listeners.empty() ? -1 : m_listeners.front()->LocalPort();
}

std::vector<std::string> CListenerSet::Addresses() const
{
    std::vector<std::string> texts;
    for (const CNetAddress& address : m_addresses)
        texts.push_back(address.Text());
    return texts;
}

bool CListenerSet::AddressInUse() const
{
    // With no failures the answer is false, not vacuously true: a clean start is no address-in-use
    // case.
    if (m_failures.empty())
        return false;
    for (const Failure& failure : m_failures)
        if (failure.error != EADDRINUSE)
            return false;
    return true;
}

std::string CListenerSet::FailureText() const
{
    std::string text;
    for (const Failure& failure : m_failures) {
        if (!text.empty())
            text += '\n';
        // EINVAL is worded as "not an address" whatever its source; other errors use the system's
        // strerror text.
        text += failure.address + ": " +
                (failure.error == EINVAL ? std::string("not an address")
                                         : std::string(std::strerror(failure.error)));
    }
    return text;
}

std::uint64_t CListenerSet::DescriptorFailures() const
{
    std::uint64_t failures = 0;
    // Sums the current listeners only, so counts from listeners closed by Stop are gone.
    for (const auto& listener : m_listeners)
        failures += listener->DescriptorFailures();
    return failures;
}

void CListenerSet::SetMessageSink(CMessageSink* messages)
{
    // The sink is kept so that listeners created by a later Start also receive it.
    m_messages = messages;
    for (const auto& listener : m_listeners)
        listener->SetMessageSink(messages);
}

} // namespace lw
