// The listening socket: turns each pending connection into a connection object of the document,
// hands it to the connection registry, and marks peers outside the allow list as forbidden.
#pragma once

#include "server/AllowList.h"
#include "server/AsyncSocket.h"
#include "server/ConnectionRegistry.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace lw {

class CMessageSink;
class CServerDocument;

class CListenSocket : public CAsyncSocket
{
public:
    // How long accepting pauses when the process has no descriptor left for a new connection,
    // unless a connection frees one sooner.
    static constexpr std::chrono::milliseconds DescriptorBackOff = std::chrono::milliseconds(500);

    explicit CListenSocket(CServerDocument* doc,
                           CConnectionRegistry* registry = &CConnectionRegistry::Instance());
    ~CListenSocket() override;

    // Peers outside the list get 403; without a list every peer is served.
    void SetAllowList(std::shared_ptr<const CAllowList> allowList) { m_allowList = std::move(allowList); }
    // Where to say that connections are not being accepted for want of descriptors; standard
    // error when none is set. The message is posted to the event loop, never shown from inside
    // the accept handler.
    void SetMessageSink(CMessageSink* messages) { m_messages = messages; }

    bool IsPaused() const { return m_paused; }
    // Accept calls that failed for want of descriptors, since the listener was made.
    std::uint64_t DescriptorFailures() const { return m_descriptorFailures; }

protected:
    void OnAccept(int error) override;

private:
    void Pause(int error);
    void Resume();
    void Report(int error);

    CServerDocument* m_doc;
    CConnectionRegistry* m_registry;
    std::shared_ptr<const CAllowList> m_allowList;
    CMessageSink* m_messages = nullptr;
    CEventTimer m_backOff;
    bool m_paused = false;
    std::uint64_t m_descriptorFailures = 0;
    std::chrono::steady_clock::time_point m_lastReport{};
    bool m_reported = false;
};

} // namespace lw
