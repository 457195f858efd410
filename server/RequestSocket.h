// One browser connection: its socket, buffers, deadlines and lifetime. It feeds what arrives to
// its request reader, hands each complete request to its handler, and sends the reply the
// handler writes (the head and memory body, then any body stream), then closes: HTTP/1.0, one
// request per connection (or one more inside a CONNECT tunnel). Owned by the connection registry
// and by whoever holds a reference while a reply is deferred.
#pragma once

#include "server/AsyncSocket.h"
#include "server/ConnectionRegistry.h"
#include "server/Reply.h"
#include "server/RequestHandler.h"
#include "server/RequestReader.h"
#include "server/StreamFilter.h"

#include <memory>

namespace lw {

class CServerDocument;

class CRequestSocket final : public CAsyncSocket
{
public:
    static constexpr std::size_t ReceiveBytes = 1024;
    // Output chunk used while streaming a body: big enough that a typical page leaves in one
    // send, small enough that many slow readers stay cheap.
    static constexpr std::size_t StreamChunkBytes = 64 * 1024;
    // Status logged for a request whose head did not arrive in time (nothing is sent).
    static constexpr unsigned RequestTimeoutStatus = 408;

    // `doc` (may be null) records the hits; `handler` answers the requests.
    CRequestSocket(CServerDocument* doc, std::unique_ptr<CRequestHandler> handler);

    int AddRef() { return ++m_refCount; }
    // Gives the new count; the connection deletes itself at zero.
    int Release();

    // Ends the connection now: the socket is closed, a reply in progress is abandoned, and the
    // connection's own reference is given back.
    void Abort();
    // The peer may not use this server: its request is read and answered 403.
    void SetForbidden() { m_forbidden = true; }

    // A deferred reply is written: send it (nothing when the connection has ended meanwhile).
    void ReplyReady();
    // Once the reply now written has been sent, the connection reads a new request through
    // `filter` instead of ending (a CONNECT tunnel turning into TLS).
    void ContinueThrough(std::unique_ptr<CStreamFilter> filter);

    const CRequestReader& Reader() const { return m_reader; }
    CRequest* Request() const { return &m_reader.Request(); }
    const CReply& Reply() const { return m_reply; }

    void HandleEvents(std::uint32_t ready) override;

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    friend class CConnectionRegistry;
    ~CRequestSocket() override;

    // Called by the registry when the head or a stalled reply has run out of time.
    void DeadlinePassed();
    void Feed(const char* bytes, std::size_t count);
    void Dispatch();
    void RejectRequest(unsigned code);
    void StartReply();
    // Sends what is written and then the body stream, as far as the socket takes it; ends the
    // connection once all is sent or sending failed.
    void SendReply();
    enum class SendResult
    {
        Sent,
        WouldBlock,
        Failed
    };
    SendResult SendQueued();
    // Reads what the client sent before it shut its sending side down.
    void ReadRest();
    std::uint32_t ReplyEvents() const;
    // Shuts the socket down and gives back the connection's own reference; or, when a filter
    // waits to be started, goes on reading a new request through it.
    void EndConnection();
    void StartFilter();
    // The reference the connection holds on itself while its socket is in use; given back once.
    void GiveBackOwnReference();
    void HandOverRequest();
    void TakeClientAddress();

    CServerDocument* m_doc;
    std::unique_ptr<CRequestHandler> m_handler;
    CRequestReader m_reader;
    CReply m_reply;
    int m_refCount = 1;
    bool m_forbidden = false;
    bool m_ownReference = true;
    bool m_peerDoneSending = false; // the client shut its sending side down
    bool m_handling = false;        // inside the handler's Handle
    bool m_deferred = false;        // the handler has the reply still to write
    bool m_readyWhileHandling = false;
    bool m_handlerReply = false; // the reply being sent is the handler's (not a rejection)
    bool m_timedOut = false;     // the head ran out of time and was recorded as a hit
    std::unique_ptr<CStreamFilter> m_nextFilter;
    CRegistryLink m_registryLink;
};

} // namespace lw
