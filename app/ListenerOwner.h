// The proxy's listening sockets: started on the settings' port and addresses, stopped, and the
// reasons put to the user when some or all of them cannot listen.
#pragma once

#include "server/ListenerSet.h"

#include <memory>
#include <string>
#include <vector>

namespace lw {

class CMessageSink;
class CServerDocument;
struct CGatewaySettings;

class CListenerOwner
{
public:
    CListenerOwner(CServerDocument& document, CMessageSink& messages)
        : m_document(document), m_messages(messages)
    {}

    // Refuse port 0 (any free port, which tests use) besides ports out of range: a gateway
    // whose browsers must be told its port needs a fixed one.
    void SetFixedPortRequired(bool required) { m_fixedPortRequired = required; }

    // Stops, then listens anew as the settings say. FALSE, with the message shown, when no
    // address listens; addresses left out and allow-list entries that are no network are said too.
    bool Start(const CGatewaySettings& settings);
    void Stop() { m_listener.reset(); }

    bool IsListening() const { return m_listener != nullptr; }
    // -1 when not listening.
    int Port() const { return m_listener ? m_listener->Port() : -1; }
    // The addresses listened on, as text; empty when not listening.
    std::vector<std::string> Addresses() const
    {
        return m_listener ? m_listener->Addresses() : std::vector<std::string>{};
    }

private:
    CServerDocument& m_document;
    CMessageSink& m_messages;
    bool m_fixedPortRequired = false;
    std::unique_ptr<CListenerSet> m_listener;
};

} // namespace lw
