// The server's listening sockets: one per configured address, loopback by default, sharing one
// allow list that says who may use the proxy.
#pragma once

#include "server/AllowList.h"
#include "server/ListenSocket.h"

#include <memory>
#include <string>
#include <vector>

namespace lw {

class CMessageSink;
class CServerDocument;

class CListenerSet
{
public:
    // An address that could not be used: the text as configured and the errno (EINVAL for a
    // text that is no address).
    struct Failure
    {
        std::string address;
        int error = 0;
    };

    explicit CListenerSet(CServerDocument* doc,
                          CConnectionRegistry* registry = &CConnectionRegistry::Instance());

    // Closes any current listeners, then listens on `port` at each address of `listen`: empty
    // means loopback (127.0.0.1 and ::1), "*" every interface (0.0.0.0 and ::). `allowFrom`
    // (CIDR networks) lists who may connect; when empty, loopback and the networks of the
    // addresses listened on. TRUE when at least one address listens; the others are in
    // Failures() (an unavailable ::1 of the loopback default is not counted as a failure).
    bool Start(const std::vector<std::string>& listen, int port,
               const std::vector<std::string>& allowFrom = {});
    void Stop();

    bool IsListening() const { return !m_listeners.empty(); }
    // The port listened on (the one chosen by the system when started with 0); -1 when not listening.
    int Port() const;
    // The addresses listened on, as text.
    std::vector<std::string> Addresses() const;
    const std::vector<Failure>& Failures() const { return m_failures; }
    // Allow-list entries that are no network; left out of the list.
    const std::vector<std::string>& InvalidAllowEntries() const { return m_invalidAllow; }
    const CAllowList& AllowList() const { return *m_allowList; }
    // TRUE when every failure was "address in use": the message that names the port applies.
    bool AddressInUse() const;
    // One line per failure: "address: reason".
    std::string FailureText() const;

    void SetMessageSink(CMessageSink* messages);
    // Accept calls that failed for want of descriptors, over all listeners.
    std::uint64_t DescriptorFailures() const;

private:
    CServerDocument* m_doc;
    CConnectionRegistry* m_registry;
    CMessageSink* m_messages = nullptr;
    std::vector<std::unique_ptr<CListenSocket>> m_listeners;
    std::vector<CNetAddress> m_addresses;
    std::vector<Failure> m_failures;
    std::vector<std::string> m_invalidAllow;
    std::shared_ptr<const CAllowList> m_allowList = std::make_shared<CAllowList>();
};

} // namespace lw
