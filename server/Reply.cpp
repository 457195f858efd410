/*
 * Builds an HTTP/1.0 reply head in a growable byte buffer and hands out bodies held in memory.
 * Every write goes through QueueText, which appends after the m_pending bytes already queued. The
 * status and header helpers each return the room left after their last append. The body can go on
 * from a stream or from a shared string whose offset TailSent advances.
 */
#include "server/Reply.h"

#include "resources/Strings.h"
#include "server/HttpDate.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace lw {

std::string_view StatusText(unsigned code)
{
    // Codes above INT_MAX give empty text instead of turning into a negative string id.
    return code <= static_cast<unsigned>(INT_MAX) ? LoadString(static_cast<int>(code)) : std::string_view();
}

std::size_t CMemoryBody::Read(char* destination, std::size_t capacity)
{
    // Takes the smaller of the capacity and the bytes not yet sent, so it returns 0 once all have
    // gone, which signals the end.
    const std::size_t count = std::min(capacity, m_text.size() - m_sent);
    std::memcpy(destination, m_text.data() + m_sent, count);
    m_sent += count;
    return count;
}

void CReply::Clear()
{
    // The buffer itself is not shrunk, so its memory serves the next reply.
    m_pending = 0;
    m_status = 0;
    m_stream.reset();
    m_tail.reset();
    m_tailSent = 0;
}

void CReply::SetSharedTail(std::shared_ptr<const std::string> bytes, std::size_t offset)
{
    m_tail = std::move(bytes);
    // The offset is clamped to the string's size, e.g. 100 into 40 bytes leaves nothing; a null
    // string gives 0.
    m_tailSent = m_tail ? std::min(offset, m_tail->size()) : 0;
}

std::string_view CReply::SharedTail() const
{
    if (!m_tail)
        return {};
    return std::string_view(*m_tail).substr(m_tailSent);
}

int CReply::QueueText(std::string_view text)
{
    const std::size_t n = text.size();
    // Grows to the pending size plus enough whole 1024-byte steps to hold `n`. E.g. 1000 pending,
    // a 1024-byte buffer and n = 100 give 2024.
    if (m_pending + n > m_buffer.size())
        m_buffer.resize(m_pending + (n / 1024 + 1) * 1024);
    if (n > 0)
        std::memcpy(m_buffer.data() + m_pending, text.data(), n);
    m_pending += n;
    return static_cast<int>(m_buffer.size() - m_pending);
}

int CReply::WriteStatusLine(std::string_view statusText)
{
    QueueText("HTTP/1.0 ");
    QueueText(statusText);
    QueueText("\r\n");
    const std::string_view server = LoadString(IdsServerSoftware);
    if (!server.empty())
        PutHeader("Server", server);
    // The result is the room left after the Date header, the last one written.
    return PutHeader("Date", CurrentHttpDate());
}

int CReply::WriteStatus(unsigned code)
{
    // The code is recorded even when it has no text; the line is then "HTTP/1.0 " alone.
    m_status = code;
    return WriteStatusLine(StatusText(code));
}

int CReply::ReplyStatusOnly(unsigned code)
{
    WriteStatus(code);
    // The empty line ends the head.
    return QueueText("\r\n");
}

int CReply::PutHeader(std::string_view name, std::string_view value)
{
    QueueText(name);
    QueueText(": ");
    QueueText(value);
    return QueueText("\r\n");
}

int CReply::PutHeader(std::string_view name, long long value)
{
    // The temporary string from to_string lives until the call returns.
    return PutHeader(name, std::string_view(std::to_string(value)));
}

} // namespace lw
