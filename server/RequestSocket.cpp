#include "server/RequestSocket.h"

#include "server/Ref.h"
#include "server/ServerDocument.h"

#include <algorithm>
#include <cerrno>
#include <exception>

namespace lw {

CRequestSocket::CRequestSocket(CServerDocument* doc, std::unique_ptr<CRequestHandler> handler)
    : m_doc(doc), m_handler(std::move(handler))
{}

// The sanitizers' vptr check probes the object's memory through a pipe; when the process is
// out of descriptors (a state the server must survive, and a test drives it into) the probe
// fails and the check reports every object destroyed then as having an invalid vptr.
// AddressSanitizer still watches this destructor for real faults.
__attribute__((no_sanitize("vptr"))) CRequestSocket::~CRequestSocket()
{
    // The handler's own state (its open recordset) goes before the request is handed back. Deleted
    // here rather than by unique_ptr, whose deleter the attribute above would not cover.
    delete m_handler.release();
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->Remove(this);
    HandOverRequest();
}

// Runs from the destructor, when descriptors may have run out (see above).
__attribute__((no_sanitize("vptr"))) void CRequestSocket::HandOverRequest()
{
    CRequest& request = m_reader.Request();
    request.m_finished = true;
    // Only a request that was recorded (a complete one, or one that ran out of time) was handed
    // to the document as a hit.
    if (m_doc != nullptr && (m_reader.State() == CRequestReader::RequestComplete || m_timedOut))
        m_doc->HitFinished(&request);
}

int CRequestSocket::Release()
{
    const int count = --m_refCount;
    if (count == 0)
        delete this;
    return count;
}

void CRequestSocket::HandleEvents(std::uint32_t ready)
{
    // A handler may give back the connection's last reference (end of the send loop, close by
    // the peer); the object must outlive the rest of this round.
    const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(this);
    // While a request is read through a filter, writability only serves the filter's own
    // messages (a handshake): reading goes on from there.
    if (HasFilter() && m_reader.State() != CRequestReader::RequestComplete && (ready & FdWrite) != 0) {
        ready = (ready & ~static_cast<std::uint32_t>(FdWrite)) | FdRead;
        AsyncSelect(Selected() & ~static_cast<std::uint32_t>(FdWrite));
    }
    CAsyncSocket::HandleEvents(ready);
}

// ---------------------------------------------------------------------------------------------
// Reading

void CRequestSocket::TakeClientAddress()
{
    // Known from the start, so that every log line has it, whatever ends the request.
    CRequest& request = m_reader.Request();
    if (request.m_clientAddress.empty())
        request.m_clientAddress = PeerAddress();
}

void CRequestSocket::OnReceive(int /*error*/)
{
    TakeClientAddress();
    if (m_reader.State() == CRequestReader::RequestComplete)
        return;
    char buffer[ReceiveBytes];
    do {
        const ssize_t received = Receive(buffer, sizeof buffer);
        if (received < 0) {
            if (!HasFilter())
                return; // would block or failed: the close notification ends a dead connection
            if (LastError() != EAGAIN) {
                Abort(); // the filter's stream is broken (a failed handshake): nothing to answer
                return;
            }
            if (FilterWantsWrite())
                AsyncSelect(Selected() | FdWrite);
            return;
        }
        if (received == 0 && HasFilter()) {
            OnClose(0); // the end of the filtered stream is the end of the client's sending
            return;
        }
        Feed(buffer, static_cast<std::size_t>(received));
        // A filter may hold more than one read gave out; the socket will not say so.
    } while (m_reader.State() != CRequestReader::RequestComplete && IsOpen() && HasBufferedInput());
}

void CRequestSocket::Feed(const char* bytes, std::size_t count)
{
    if (m_reader.State() == CRequestReader::RequestComplete)
        return; // the request was dispatched; anything more the browser sends is not read
    switch (m_reader.Consume(bytes, count)) {
    case CRequestReader::Result::NeedMore:
        break;
    case CRequestReader::Result::Complete:
        Dispatch();
        break;
    case CRequestReader::Result::Bad:
        RejectRequest(400);
        break;
    }
}

void CRequestSocket::Dispatch()
{
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this);
    if (m_forbidden) {
        RejectRequest(403);
        return;
    }
    m_reply.Clear();
    m_handlerReply = true;
    m_handling = true;
    m_readyWhileHandling = false;
    const CRequestHandler::Answer answer = m_handler->Handle(*this, m_reader.Request(), m_reply);
    m_handling = false;
    if (answer == CRequestHandler::Answer::Ready || m_readyWhileHandling) {
        StartReply();
        return;
    }
    // The handler answers later: the connection waits for it, whatever the client does.
    m_deferred = true;
    AddRef(); // given back by ReplyReady
    AsyncSelect(m_peerDoneSending ? 0u : static_cast<std::uint32_t>(FdClose));
}

void CRequestSocket::ReplyReady()
{
    if (m_handling) {
        m_readyWhileHandling = true;
        return;
    }
    if (!m_deferred)
        return;
    m_deferred = false;
    const CRef<CRequestSocket> hold(this); // the reference taken when the reply was deferred
    if (IsOpen() && m_ownReference)
        StartReply();
}

void CRequestSocket::RejectRequest(unsigned code)
{
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this);
    m_handlerReply = false;
    m_reply.Clear();
    m_reply.ReplyStatusOnly(code);
    m_reader.Request().m_status = code;
    if (m_doc != nullptr)
        m_doc->RecordHit(m_reader.Request());
    AsyncSelect(ReplyEvents());
    if (IsOpen())
        SendReply();
}

std::uint32_t CRequestSocket::ReplyEvents() const
{
    // Once the client has said it sends no more, its hang-up is reported on every round: watch
    // for writing only, and let a failing send tell a vanished client.
    return m_peerDoneSending ? FdWrite : FdWrite | FdClose;
}

void CRequestSocket::OnClose(int error)
{
    if (m_deferred) {
        // The connection stays until its handler has answered (the handler refers to it); the
        // hang-up must not wake the loop again meanwhile, and the send will find a gone client.
        m_peerDoneSending = true;
        AsyncSelect(0);
        return;
    }
    if (error == 0 && IsOpen() && m_ownReference) {
        // Only the client's sending side has ended. That ends the request, never the reply: a
        // head still in the socket is read, and a reply in progress is finished.
        m_peerDoneSending = true;
        if (m_reader.State() != CRequestReader::RequestComplete)
            ReadRest();
        if (m_deferred)
            return;
        if (m_reader.State() == CRequestReader::RequestComplete) {
            if (m_ownReference && IsOpen())
                AsyncSelect(Selected() & ~static_cast<std::uint32_t>(FdClose));
            return;
        }
    }
    GiveBackOwnReference();
}

void CRequestSocket::ReadRest()
{
    TakeClientAddress();
    char buffer[ReceiveBytes];
    while (m_reader.State() != CRequestReader::RequestComplete && IsOpen()) {
        const ssize_t received = Receive(buffer, sizeof buffer);
        if (received <= 0)
            return; // the end of what the client sent, or nothing more now
        Feed(buffer, static_cast<std::size_t>(received));
    }
}

void CRequestSocket::GiveBackOwnReference()
{
    if (!m_ownReference)
        return;
    m_ownReference = false;
    Release();
}

void CRequestSocket::Abort()
{
    AsyncSelect(0);
    Close();
    GiveBackOwnReference();
}

// Deadlines end connections exactly when descriptors have run out (see the destructor).
__attribute__((no_sanitize("vptr"))) void CRequestSocket::DeadlinePassed()
{
    if (!m_ownReference)
        return;
    if (m_reader.State() != CRequestReader::RequestComplete) {
        // The head never arrived in full. A client that sent nothing leaves no trace; one that
        // sent part of a request is logged with what it sent.
        if (m_reader.Began() && m_doc != nullptr) {
            TakeClientAddress();
            m_reader.TakePartialLine(); // the partial request line names method and URL
            m_reader.Request().m_status = RequestTimeoutStatus;
            m_timedOut = true; // a recorded hit is finished when the connection goes
            m_doc->RecordHit(m_reader.Request());
        }
    }
    Abort();
}

// ---------------------------------------------------------------------------------------------
// Writing

void CRequestSocket::StartReply()
{
    m_reader.Request().m_status = m_reply.Status();
    AsyncSelect(ReplyEvents());
    // A fresh socket can take the reply at once; sending now instead of waiting for the write
    // notification saves a round through the event loop for every request.
    if (IsOpen())
        SendReply();
}

void CRequestSocket::OnSend(int /*error*/)
{
    if (m_deferred) {
        AsyncSelect(m_peerDoneSending ? 0u : static_cast<std::uint32_t>(FdClose));
        return;
    }
    SendReply();
}

CRequestSocket::SendResult CRequestSocket::SendQueued()
{
    CByteBuffer& buffer = m_reply.Buffer();
    for (;;) {
        const std::size_t pending = m_reply.Pending();
        const std::string_view tail = m_reply.SharedTail();
        if (pending == 0 && tail.empty())
            return SendResult::Sent;
        // Head and kept page leave together, each from where it is.
        const ssize_t sent = tail.empty() ? Send(buffer.data(), pending)
                                          : Send(buffer.data(), pending, tail.data(), tail.size());
        if (sent < 0) {
            if (LastError() != EAGAIN && LastError() != EWOULDBLOCK)
                return SendResult::Failed;
            AsyncSelect(ReplyEvents()); // the rest goes when the socket can take it
            if (m_registryLink.registry != nullptr)
                m_registryLink.registry->SendBlocked(this);
            return SendResult::WouldBlock;
        }
        m_registryLink.sentSinceListed = true;
        const std::size_t fromBuffer = std::min(static_cast<std::size_t>(sent), pending);
        buffer.DropFront(fromBuffer, pending);
        m_reply.SetPending(pending - fromBuffer);
        m_reply.TailSent(static_cast<std::size_t>(sent) - fromBuffer);
    }
}

void CRequestSocket::SendReply()
{
    bool delivered = false;
    try {
        for (;;) {
            if (CBodyStream* stream = m_reply.BodyStream()) {
                // The buffer is topped up from the stream before each send, so that the head
                // and the start of the body leave together.
                CByteBuffer& buffer = m_reply.Buffer();
                if (buffer.size() < StreamChunkBytes)
                    buffer.resize(StreamChunkBytes);
                const std::size_t pending = m_reply.Pending();
                if (pending < buffer.size()) {
                    const std::size_t count = stream->Read(buffer.data() + pending, buffer.size() - pending);
                    if (count == 0)
                        m_reply.EndBodyStream(); // ends its read transaction at once
                    else
                        m_reply.SetPending(pending + count);
                }
            }
            const SendResult result = SendQueued();
            if (result == SendResult::WouldBlock)
                return;
            if (result == SendResult::Failed)
                break;
            if (m_reply.BodyStream() == nullptr) {
                delivered = true;
                break;
            }
        }
    } catch (const std::exception&) {
        // The body cannot be read any further; the browser sees a short reply, not counted.
    }
    m_reply.EndBodyStream();
    // Every byte is with the socket now: only this counts as serving the reply.
    if (delivered && m_handlerReply)
        m_handler->ReplyDelivered();
    EndConnection();
}

void CRequestSocket::ContinueThrough(std::unique_ptr<CStreamFilter> filter)
{
    m_nextFilter = std::move(filter);
}

void CRequestSocket::StartFilter()
{
    SetFilter(std::move(m_nextFilter));
    // The request that opened the tunnel is done; the one inside it starts from nothing.
    HandOverRequest();
    m_reader.Reset();
    m_timedOut = false;
    TakeClientAddress();
    m_reply.Clear();
    m_handlerReply = false;
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->RestartHeadDeadline(this); // the handshake counts as head
    AsyncSelect(FdRead | FdClose);
}

void CRequestSocket::EndConnection()
{
    if (m_nextFilter && IsOpen() && !m_peerDoneSending) {
        StartFilter();
        return;
    }
    m_nextFilter.reset();
    // The reply is sent: its memory goes back now, not when the last reference does.
    m_reply.Clear();
    m_reply.Buffer().Release();
    ShutDown();
    AsyncSelect(0);
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this); // no deadline for a connection that is done
    GiveBackOwnReference();
}

} // namespace lw
