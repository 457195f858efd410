// The reply to one request, as a value: status, head and any body held in memory, in the bytes
// they go out as, and optionally the rest of the body from a stream. Handlers write it; the
// connection sends it.
#pragma once

#include "server/ByteBuffer.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lw {

// Where a body too large to hold comes from, read chunk by chunk while the client takes it.
class CBodyStream
{
public:
    virtual ~CBodyStream() = default;
    // Copies the next bytes; 0 at the end. Throws when the body cannot be read any further (the
    // client then gets a short reply).
    virtual std::size_t Read(char* destination, std::size_t capacity) = 0;
};

// A body built in memory (a generated page), handed out chunk by chunk and freed with the stream
// once it has been sent.
class CMemoryBody : public CBodyStream
{
public:
    explicit CMemoryBody(std::string text) : m_text(std::move(text)) {}
    std::size_t Read(char* destination, std::size_t capacity) override;

private:
    std::string m_text;
    std::size_t m_sent = 0;
};

class CReply
{
public:
    CReply() = default;
    CReply(const CReply&) = delete;
    CReply& operator=(const CReply&) = delete;

    // Appends bytes; each append gives the room left in the buffer after it. The buffer grows
    // in 1024-byte steps, and what is queued stays in place.
    int QueueText(std::string_view text);
    // "HTTP/1.0 " and the text, then the Server and Date headers.
    int WriteStatusLine(std::string_view statusText);
    // Sets the status and writes its status line.
    int WriteStatus(unsigned code);
    // A reply without a body: status line, standard headers, empty line.
    int ReplyStatusOnly(unsigned code);
    int PutHeader(std::string_view name, std::string_view value);
    int PutHeader(std::string_view name, long long value);

    // The status code written; 0 while none is.
    unsigned Status() const { return m_status; }
    // For a status line written by hand (WriteStatusLine with a text of its own).
    void SetStatus(unsigned code) { m_status = code; }

    // The body goes on from `stream` after the queued bytes.
    void SetBodyStream(std::unique_ptr<CBodyStream> stream) { m_stream = std::move(stream); }
    // The reply goes on with `bytes` from `offset` on, sent from where they are (a page kept in
    // memory for many replies), after the queued bytes and instead of a stream.
    void SetSharedTail(std::shared_ptr<const std::string> bytes, std::size_t offset = 0);
    // The shared bytes still to send after the queued ones.
    std::string_view SharedTail() const;
    void TailSent(std::size_t count) { m_tailSent += count; }
    CBodyStream* BodyStream() const { return m_stream.get(); }
    void EndBodyStream() { m_stream.reset(); }

    // Forgets everything written: no bytes, no status, no stream. The buffer's memory is kept.
    void Clear();

    // The bytes waiting to be sent are the first Pending() bytes of Buffer().
    CByteBuffer& Buffer() { return m_buffer; }
    const CByteBuffer& Buffer() const { return m_buffer; }
    std::size_t Pending() const { return m_pending; }
    void SetPending(std::size_t pending) { m_pending = pending; }
    // The queued bytes as text (tests and error pages); the shared tail is not among them.
    std::string_view Text() const { return {m_buffer.data(), m_pending}; }

private:
    CByteBuffer m_buffer;
    std::size_t m_pending = 0;
    unsigned m_status = 0;
    std::unique_ptr<CBodyStream> m_stream;
    std::shared_ptr<const std::string> m_tail;
    std::size_t m_tailSent = 0;
};

// Status-line text for a code ("404 Not Found"); empty for codes without an entry.
std::string_view StatusText(unsigned code);

} // namespace lw
