#include "server/RequestSocket.h"

#include "resources/AsciiCase.h"
#include "resources/Strings.h"
#include "server/HttpDate.h"
#include "server/ServerDocument.h"
#include "server/StreamFilter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace lw {
namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    return text.substr(i);
}

std::string_view TrimRight(std::string_view text)
{
    std::size_t n = text.size();
    while (n > 0 && IsSpace(text[n - 1]))
        --n;
    return text.substr(0, n);
}

// atoi's rules (white space, sign, digits up to the first other character, none gives 0),
// clamped to the int range instead of overflowing.
int DecimalValue(std::string_view text)
{
    text = TrimLeft(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

// Every connection needs a buffer of a few power-of-two sizes for a moment. Handing freed blocks
// to the next connection keeps the allocator from growing and trimming the heap per request,
// which measurably cost more than the rest of serving a small page.
class CBufferPool
{
public:
    static constexpr std::size_t SmallestBlock = 1024;
    static constexpr int Sizes = 8; // 1 KiB .. 128 KiB
    static constexpr std::size_t KeptPerSize = 16;

    static std::unique_ptr<char[]> Take(std::size_t capacity)
    {
        if (auto* list = ListFor(capacity); list != nullptr && !list->empty()) {
            std::unique_ptr<char[]> block = std::move(list->back());
            list->pop_back();
            return block;
        }
        return std::unique_ptr<char[]>(new char[capacity]);
    }
    static void Give(std::unique_ptr<char[]> block, std::size_t capacity)
    {
        if (auto* list = ListFor(capacity); list != nullptr && list->size() < KeptPerSize)
            list->push_back(std::move(block));
    }

private:
    static std::vector<std::unique_ptr<char[]>>* ListFor(std::size_t capacity)
    {
        thread_local std::vector<std::unique_ptr<char[]>> lists[Sizes];
        std::size_t size = SmallestBlock;
        for (int i = 0; i < Sizes; ++i, size *= 2)
            if (capacity == size)
                return &lists[i];
        return nullptr;
    }
};

CByteBuffer::~CByteBuffer()
{
    if (m_data)
        CBufferPool::Give(std::move(m_data), m_capacity);
}

void CByteBuffer::resize(std::size_t size)
{
    if (size > m_capacity) {
        std::size_t capacity = m_capacity == 0 ? CBufferPool::SmallestBlock : m_capacity;
        while (capacity < size)
            capacity *= 2;
        std::unique_ptr<char[]> grown = CBufferPool::Take(capacity);
        if (m_size > 0)
            std::memcpy(grown.get(), m_data.get(), m_size);
        if (m_data)
            CBufferPool::Give(std::move(m_data), m_capacity);
        m_data = std::move(grown);
        m_capacity = capacity;
    }
    m_size = size;
}

void CByteBuffer::DropFront(std::size_t count, std::size_t used)
{
    if (count >= used)
        return;
    std::memmove(m_data.get(), m_data.get() + count, used - count);
}

std::string_view StatusText(unsigned code)
{
    return code <= static_cast<unsigned>(INT_MAX) ? LoadString(static_cast<int>(code)) : std::string_view();
}

CRequestSocket::CRequestSocket(CServerDocument* doc) : m_doc(doc)
{
    m_ioBuffer.resize(ReceiveBytes);
}

// The sanitizers' vptr check probes the object's memory through a pipe; when the process is
// out of descriptors (a state the server must survive, and a test drives it into) the probe
// fails and the check reports every object destroyed then as having an invalid vptr.
// AddressSanitizer still watches this destructor for real faults.
__attribute__((no_sanitize("vptr"))) CRequestSocket::~CRequestSocket()
{
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->Remove(this);
    if (m_request) {
        m_request->m_finished = true;
        // Only a complete request was handed to the document as a hit.
        if (m_doc != nullptr && m_readState == RequestComplete)
            m_doc->HitFinished(m_request.get());
    }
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
    if (HasFilter() && m_readState != RequestComplete && (ready & FdWrite) != 0) {
        ready = (ready & ~static_cast<std::uint32_t>(FdWrite)) | FdRead;
        AsyncSelect(Selected() & ~static_cast<std::uint32_t>(FdWrite));
    }
    CAsyncSocket::HandleEvents(ready);
}

// ---------------------------------------------------------------------------------------------
// Reading

void CRequestSocket::EnsureRequest()
{
    if (m_request)
        return;
    m_request = CRequestRef(new CRequest);
    // Known from the start, so that every log line has it, whatever ends the request.
    m_request->m_clientAddress = PeerAddress();
}

void CRequestSocket::OnReceive(int /*error*/)
{
    EnsureRequest();
    if (m_readState == RequestComplete)
        return;
    do {
        m_ioBuffer.resize(ReceiveBytes);
        const ssize_t received = Receive(m_ioBuffer.data(), m_ioBuffer.size());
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
        Consume(m_ioBuffer.data(), static_cast<std::size_t>(received));
        // A filter may hold more than one read gave out; the socket will not say so.
    } while (m_readState != RequestComplete && IsOpen() && HasBufferedInput());
}

void CRequestSocket::Consume(const char* bytes, std::size_t count)
{
    EnsureRequest();
    if (m_readState == RequestComplete)
        return; // the request was dispatched; anything more the browser sends is not read
    std::size_t position = 0;
    if (m_readState == ReadingRequestLine || m_readState == ReadingHeaders) {
        while (ExtractLine(bytes, count, position)) {
            if (m_lineText.empty()) {
                m_readState = ReadingBody;
                break;
            }
            HandleLine();
            if (m_rejected)
                return;
        }
        if (m_rejected)
            return;
        if (m_readState == ReadingBody) {
            if (ReadContentLength())
                AppendBody(bytes, count, position);
            else
                m_readState = RequestComplete;
        }
    } else if (m_readState == ReadingBody) {
        AppendBody(bytes, count, 0);
    }
    if (m_readState == RequestComplete)
        EnterComplete();
}

bool CRequestSocket::ExtractLine(const char* buffer, std::size_t count, std::size_t& position)
{
    while (position < count) {
        const char c = buffer[position++];
        if (c == '\n')
            return true;
        if (c == '\r')
            continue;
        if (m_lineText.size() >= MaxLineBytes) {
            RejectRequest(400);
            return false;
        }
        m_lineText += c;
    }
    return false;
}

void CRequestSocket::HandleLine()
{
    CRequest& request = *m_request;
    const std::string_view line = m_lineText;
    if (m_readState == ReadingRequestLine) {
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            request.m_method = std::string(line.substr(0, space));
            const std::string_view rest = TrimLeft(line.substr(space + 1));
            const std::size_t second = rest.find(' ');
            if (second == std::string_view::npos) {
                request.m_url = std::string(TrimRight(rest));
            } else {
                request.m_url = std::string(rest.substr(0, second));
                request.m_version = std::string(TrimLeft(rest.substr(second + 1)));
            }
        }
        m_readState = ReadingHeaders;
    } else if (m_readState == ReadingHeaders) {
        if (++m_headerLines > MaxHeaderLines) {
            RejectRequest(400);
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.SetHeader(AsciiLowered(line.substr(0, colon)),
                              std::string(TrimLeft(line.substr(colon + 1))));
    }
    m_lineText.clear();
}

bool CRequestSocket::ReadContentLength()
{
    const std::string value = m_request->HeaderValue("Content-Length");
    if (value.empty())
        return false;
    m_request->m_contentLength = DecimalValue(value);
    return true;
}

void CRequestSocket::AppendBody(const char* buffer, std::size_t count, std::size_t position)
{
    CRequest& request = *m_request;
    // A negative length is no body, and a body longer than we are willing to hold is not read
    // at all: either way the request is complete now and will be answered 501.
    if (request.m_contentLength < 0 || request.m_contentLength > MaxBodyBytes) {
        m_readState = RequestComplete;
        return;
    }
    if (position < count)
        request.m_body.append(buffer + position, count - position);
    const auto wanted = static_cast<std::size_t>(request.m_contentLength);
    if (request.m_body.size() >= wanted) {
        request.m_body.resize(wanted);
        m_readState = RequestComplete;
    }
}

void CRequestSocket::EnterComplete()
{
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this);
    if (m_forbidden) {
        RejectRequest(403);
        return;
    }
    m_ioBuffer.resize(0);
    m_pendingOut = 0;
    if (!DispatchRequest()) {
        AsyncSelect(ReplyEvents());
        // A fresh socket can take the reply at once; sending now instead of waiting for the
        // write notification saves a round through the event loop for every request.
        if (IsOpen() && !m_holdReply)
            OnSend(0);
    }
}

void CRequestSocket::RejectRequest(unsigned code)
{
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this);
    m_rejected = true;
    m_readState = RequestComplete;
    m_lineText.clear();
    m_ioBuffer.resize(0);
    m_pendingOut = 0;
    ReplyStatusOnly(code);
    if (m_doc != nullptr)
        m_doc->RecordHit(*m_request);
    AsyncSelect(ReplyEvents());
    if (IsOpen())
        OnSend(0);
}

std::uint32_t CRequestSocket::ReplyEvents() const
{
    // Once the client has said it sends no more, its hang-up is reported on every round: watch
    // for writing only, and let a failing send tell a vanished client.
    return m_peerDoneSending ? FdWrite : FdWrite | FdClose;
}

void CRequestSocket::OnClose(int error)
{
    if (error == 0 && IsOpen() && m_ownReference) {
        // Only the client's sending side has ended. That ends the request, never the reply: a
        // head still in the socket is read, and a reply in progress is finished.
        m_peerDoneSending = true;
        if (m_readState != RequestComplete)
            ReadRest();
        if (m_readState == RequestComplete) {
            if (m_ownReference && IsOpen())
                AsyncSelect(Selected() & ~static_cast<std::uint32_t>(FdClose));
            return;
        }
    }
    GiveBackOwnReference();
}

void CRequestSocket::ReadRest()
{
    EnsureRequest();
    char buffer[ReceiveBytes];
    while (m_readState != RequestComplete && IsOpen()) {
        const ssize_t received = Receive(buffer, sizeof buffer);
        if (received <= 0)
            return; // the end of what the client sent, or nothing more now
        Consume(buffer, static_cast<std::size_t>(received));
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

void CRequestSocket::DeadlinePassed()
{
    if (!m_ownReference)
        return;
    if (m_readState != RequestComplete) {
        // The head never arrived in full. A client that sent nothing leaves no trace; one that
        // sent part of a request is logged with what it sent.
        const bool began = m_readState != ReadingRequestLine || !m_lineText.empty();
        if (began && m_doc != nullptr) {
            EnsureRequest();
            if (m_readState == ReadingRequestLine)
                HandleLine(); // the partial request line names method and URL as far as it goes
            m_request->m_status = RequestTimeoutStatus;
            m_readState = RequestComplete; // a recorded hit is finished when the connection goes
            m_doc->RecordHit(*m_request);
        }
    }
    Abort();
}

CRequestSocket::SendResult CRequestSocket::SendQueued()
{
    while (m_pendingOut > 0) {
        const ssize_t sent = Send(m_ioBuffer.data(), static_cast<std::size_t>(m_pendingOut));
        if (sent < 0) {
            if (LastError() != EAGAIN && LastError() != EWOULDBLOCK)
                return SendResult::Failed;
            AsyncSelect(ReplyEvents()); // the rest goes when the socket can take it
            if (m_registryLink.registry != nullptr)
                m_registryLink.registry->SendBlocked(this);
            return SendResult::WouldBlock;
        }
        m_registryLink.sentSinceListed = true;
        m_ioBuffer.DropFront(static_cast<std::size_t>(sent), static_cast<std::size_t>(m_pendingOut));
        m_pendingOut -= static_cast<int>(sent);
    }
    return SendResult::Sent;
}

void CRequestSocket::ContinueThrough(std::unique_ptr<CStreamFilter> filter)
{
    m_nextFilter = std::move(filter);
}

void CRequestSocket::StartFilter()
{
    SetFilter(std::move(m_nextFilter));
    // The request that opened the tunnel is done; the one inside it starts from nothing.
    if (m_request) {
        m_request->m_finished = true;
        if (m_doc != nullptr)
            m_doc->HitFinished(m_request.get());
    }
    m_request = CRequestRef();
    EnsureRequest();
    m_readState = ReadingRequestLine;
    m_lineText.clear();
    m_headerLines = 0;
    m_rejected = false;
    m_pendingOut = 0;
    m_contentId = -1;
    m_holdReply = false;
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
    ShutDown();
    AsyncSelect(0);
    if (m_registryLink.registry != nullptr)
        m_registryLink.registry->ClearDeadline(this); // no deadline for a connection that is done
    GiveBackOwnReference();
}

// Base send loop: drain the buffer, then end the connection. The proxy connection replaces it
// with one that refills the buffer from the cache.
void CRequestSocket::OnSend(int /*error*/)
{
    if (SendQueued() != SendResult::WouldBlock)
        EndConnection();
}

// ---------------------------------------------------------------------------------------------
// Writing

int CRequestSocket::QueueText(std::string_view text)
{
    const std::size_t n = text.size();
    const auto pending = static_cast<std::size_t>(m_pendingOut);
    if (pending + n > m_ioBuffer.size())
        m_ioBuffer.resize(pending + (n / 1024 + 1) * 1024);
    if (n > 0)
        std::memcpy(m_ioBuffer.data() + pending, text.data(), n);
    m_pendingOut += static_cast<int>(n);
    return static_cast<int>(m_ioBuffer.size()) - m_pendingOut;
}

int CRequestSocket::WriteStatusLine(std::string_view statusText)
{
    QueueText("HTTP/1.0 ");
    QueueText(statusText);
    QueueText("\r\n");
    const std::string_view server = LoadString(IdsServerSoftware);
    if (!server.empty())
        PutHeader("Server", server);
    return PutHeader("Date", CurrentHttpDate());
}

int CRequestSocket::WriteStatus(unsigned code)
{
    if (m_request)
        m_request->m_status = code;
    return WriteStatusLine(StatusText(code));
}

int CRequestSocket::ReplyStatusOnly(unsigned code)
{
    WriteStatus(code);
    return QueueText("\r\n");
}

int CRequestSocket::PutHeader(std::string_view name, std::string_view value)
{
    QueueText(name);
    QueueText(": ");
    QueueText(value);
    return QueueText("\r\n");
}

int CRequestSocket::PutHeader(std::string_view name, long long value)
{
    return PutHeader(name, std::string_view(std::to_string(value)));
}

} // namespace lw
