// One browser connection: reads one HTTP/1.0 request, writes one reply, closes. The reading side
// and the reply-writing operations live here; what to answer is decided by the derived class.
#pragma once

#include "server/AsyncSocket.h"
#include "server/ConnectionRegistry.h"
#include "server/Request.h"
#include "server/StreamFilter.h"

#include <memory>
#include <string>
#include <string_view>

namespace lw {

class CServerDocument;

// The connection's byte buffer: receive buffer while reading, output buffer while replying.
// Resizing keeps the bytes that fit and never zero-fills.
class CByteBuffer
{
public:
    CByteBuffer() = default;
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;
    ~CByteBuffer();

    std::size_t size() const { return m_size; }
    char* data() { return m_data.get(); }
    const char* data() const { return m_data.get(); }
    void resize(std::size_t size);
    // Drops the first `count` bytes of the first `used` bytes, moving the rest to the front.
    void DropFront(std::size_t count, std::size_t used);

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

class CRequestSocket : public CAsyncSocket
{
public:
    enum ReadState
    {
        ReadingRequestLine = 0,
        ReadingHeaders = 1,
        ReadingBody = 2,
        RequestComplete = 4
    };

    // Limits on what a browser may make us hold: longer lines or more header lines get a 400,
    // and a body declared longer than MaxBodyBytes is never read (such a request is answered
    // 501 like any request with a body).
    static constexpr std::size_t MaxLineBytes = 8 * 1024;
    static constexpr std::size_t MaxHeaderLines = 100;
    static constexpr int MaxBodyBytes = 64 * 1024;
    static constexpr std::size_t ReceiveBytes = 1024;

    explicit CRequestSocket(CServerDocument* doc);

    // Status logged for a request whose head did not arrive in time (nothing is sent).
    static constexpr unsigned RequestTimeoutStatus = 408;

    int AddRef() { return ++m_refCount; }
    // Gives the new count; the connection deletes itself at zero.
    int Release();

    // Ends the connection now: the socket is closed, a reply in progress is abandoned, and the
    // connection's own reference is given back.
    void Abort();
    // The peer may not use this server: its request is read and answered 403.
    void SetForbidden() { m_forbidden = true; }

    // Reply writing. Each append gives the room left in the buffer after it.
    int QueueText(std::string_view text);
    int WriteStatusLine(std::string_view statusText);
    int WriteStatus(unsigned code);
    int ReplyStatusOnly(unsigned code);
    int PutHeader(std::string_view name, std::string_view value);
    int PutHeader(std::string_view name, long long value);

    CRequest* Request() const { return m_request.get(); }
    int State() const { return m_readState; }
    const CByteBuffer& Buffer() const { return m_ioBuffer; }
    int PendingOut() const { return m_pendingOut; }

    // Feeds received bytes through the reading state machine, as one read notification would.
    // Exposed for the tests and the fuzzer; OnReceive uses it.
    void Consume(const char* bytes, std::size_t count);

    void HandleEvents(std::uint32_t ready) override;

protected:
    ~CRequestSocket() override;

    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

    virtual void AddContentType() {}
    // Called once when the request is complete. FALSE: the reply is queued, send it.
    virtual bool DispatchRequest() = 0;
    virtual bool ResolveTarget(std::string& /*target*/) { return false; }
    virtual bool MapToRoot(std::string& /*target*/) { return true; }
    virtual bool BeginReply() { return false; }
    virtual void FillReply() {}

    enum class SendResult
    {
        Sent,
        WouldBlock,
        Failed
    };
    // Sends the queued bytes as far as the socket takes them; on WouldBlock the connection
    // waits for the write notification.
    SendResult SendQueued();
    // Shuts the socket down and gives back the connection's own reference; or, when a filter
    // waits to be started, goes on reading a new request through it.
    void EndConnection();
    // Once the reply now queued has been sent, the connection reads a new request through
    // `filter` instead of ending (a CONNECT tunnel turning into TLS).
    void ContinueThrough(std::unique_ptr<CStreamFilter> filter);
    // The reference the connection holds on itself while its socket is in use; given back once.
    void GiveBackOwnReference();

    CRequestRef m_request;
    CByteBuffer m_ioBuffer;
    int m_pendingOut = 0;
    std::string m_lineText;
    int m_readState = ReadingRequestLine;
    int m_contentId = -1;
    int m_refCount = 1;
    CServerDocument* m_doc;
    // Set by a dispatch whose reply must wait (for its writes to be committed): the reply then
    // leaves on the write notification instead of at once.
    bool m_holdReply = false;

private:
    friend class CConnectionRegistry;
    // Called by the registry when the head or a stalled reply has run out of time.
    void DeadlinePassed();
    void EnsureRequest();
    bool ExtractLine(const char* buffer, std::size_t count, std::size_t& position);
    void HandleLine();
    bool ReadContentLength();
    void AppendBody(const char* buffer, std::size_t count, std::size_t position);
    void RejectRequest(unsigned code);
    // Reads what the client sent before it shut its sending side down.
    void ReadRest();
    std::uint32_t ReplyEvents() const;
    void EnterComplete();

    std::size_t m_headerLines = 0;
    bool m_rejected = false;
    bool m_forbidden = false;
    bool m_ownReference = true;
    bool m_peerDoneSending = false; // the client shut its sending side down
    std::unique_ptr<CStreamFilter> m_nextFilter;
    void StartFilter();
    CRegistryLink m_registryLink;
};

// Status-line text for a code ("404 Not Found"); empty for codes without an entry.
std::string_view StatusText(unsigned code);

} // namespace lw
