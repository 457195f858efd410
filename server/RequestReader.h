// Reads one HTTP/1.0 request from bytes as they arrive, in any pieces: no socket, no reply. Each
// call says whether the request is still incomplete, complete, or over a limit (to be answered
// 400). The connection feeds it; the tests and the fuzzer drive it directly.
#pragma once

#include "server/Request.h"

#include <cstddef>
#include <string>

namespace lw {

class CRequestReader
{
public:
    enum ReadState
    {
        ReadingRequestLine = 0,
        ReadingHeaders = 1,
        ReadingBody = 2,
        RequestComplete = 4
    };
    enum class Result
    {
        NeedMore, // the request is not complete yet
        Complete, // the request is read; bytes after it are not read
        Bad,      // a line or the header count is over its limit: answer 400 and close
    };

    // Limits on what a browser may make us hold: longer lines or more header lines are Bad, and
    // a body declared longer than MaxBodyBytes is never read (the request completes without it
    // and is answered 501 like any request with a body).
    static constexpr std::size_t MaxLineBytes = 8 * 1024;
    static constexpr std::size_t MaxHeaderLines = 100;
    static constexpr int MaxBodyBytes = 64 * 1024;

    CRequestReader();

    // Reads `count` bytes. Once the result is Complete or Bad, further bytes are not read and the
    // same result is given again.
    Result Consume(const char* bytes, std::size_t count);
    Result LastResult() const { return m_result; }
    int State() const { return m_readState; }
    // Some byte of a request has arrived.
    bool Began() const { return m_readState != ReadingRequestLine || !m_lineText.empty(); }
    // For a request that never completed: a partial request line is read as far as it goes, so
    // that a log names its method and URL.
    void TakePartialLine();

    CRequest& Request() const { return *m_request; }
    const CRequestRef& RequestRef() const { return m_request; }
    // Starts over with a new record (a request inside a tunnel follows the one that opened it).
    void Reset();

private:
    bool ExtractLine(const char* buffer, std::size_t count, std::size_t& position);
    void HandleLine();
    bool ReadContentLength();
    void AppendBody(const char* buffer, std::size_t count, std::size_t position);
    void Reject();

    CRequestRef m_request;
    std::string m_lineText;
    int m_readState = ReadingRequestLine;
    std::size_t m_headerLines = 0;
    Result m_result = Result::NeedMore;
};

} // namespace lw
