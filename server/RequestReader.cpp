/*
 * Reads one HTTP request incrementally from bytes that arrive in pieces. Consume runs a state
 * machine. ExtractLine gathers a line across calls in m_lineText, and HandleLine takes it first as
 * the request line, then as a header. An empty line ends the head, Content-Length sets the body
 * size, and AppendBody collects the body. Limits on line length, header count and body size stop
 * reading; Reject marks the request bad, and Reset starts a fresh record.
 */
#include "server/RequestReader.h"

#include "resources/AsciiCase.h"

#include <climits>

namespace lw {
namespace {

bool IsSpace(char c)
{
    // The same set that isspace accepts in the C locale.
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
    // E.g. " 12abc" gives 12, "-" gives 0, "99999999999" gives INT_MAX and "-2147483648" gives
    // INT_MIN.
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
        // Checked after each digit; since the value is at most INT_MAX before the multiply, the
        // long long never overflows.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

CRequestReader::CRequestReader() : m_request(new CRequest) {}

void CRequestReader::Reset()
{
    // Replacing the reference releases the reader's hold on the old record; other holders keep it
    // alive.
    m_request = CRequestRef(new CRequest);
    m_lineText.clear();
    m_readState = ReadingRequestLine;
    m_headerLines = 0;
    m_result = Result::NeedMore;
}

CRequestReader::Result CRequestReader::Consume(const char* bytes, std::size_t count)
{
    if (m_readState == RequestComplete)
        return m_result; // the request was read; anything more the browser sends is not
    std::size_t position = 0;
    if (m_readState == ReadingRequestLine || m_readState == ReadingHeaders) {
        while (ExtractLine(bytes, count, position)) {
            // A blank line ends the head, even when it comes first and no request line was seen.
            if (m_lineText.empty()) {
                m_readState = ReadingBody;
                break;
            }
            HandleLine();
            // HandleLine rejects once there are too many header lines.
            if (m_result == Result::Bad)
                return m_result;
        }
        // ExtractLine may reject an overlong line and return false, which ends the loop without
        // the check above.
        if (m_result == Result::Bad)
            return m_result;
        if (m_readState == ReadingBody) {
            // Without a Content-Length the request is complete at once, and any bytes after the
            // head in this chunk are not kept.
            if (ReadContentLength())
                AppendBody(bytes, count, position);
            else
                m_readState = RequestComplete;
        }
    } else if (m_readState == ReadingBody) {
        AppendBody(bytes, count, 0);
    }
    if (m_readState == RequestComplete)
        m_result = Result::Complete;
    return m_result;
}

bool CRequestReader::ExtractLine(const char* buffer, std::size_t count, std::size_t& position)
{
    while (position < count) {
        // The position advances before the test, so the newline itself is consumed.
        const char c = buffer[position++];
        if (c == '\n')
            return true;
        // Carriage returns are dropped anywhere in a line, so lines ending in a bare "\n" work
        // too.
        if (c == '\r')
            continue;
        // The limit is checked before appending, so a line holds at most MaxLineBytes characters.
        if (m_lineText.size() >= MaxLineBytes) {
            Reject();
            return false;
        }
        m_lineText += c;
    }
    return false;
}

void CRequestReader::HandleLine()
{
    CRequest& request = *m_request;
    const std::string_view line = m_lineText;
    if (m_readState == ReadingRequestLine) {
        // E.g. "GET  /a HTTP/1.1" gives "GET", "/a" and "HTTP/1.1", and "GET /a" gives no version.
        // A line without a space leaves all three empty yet still moves on to the headers.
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
        // Every header line counts toward the limit, including lines without a colon.
        if (++m_headerLines > MaxHeaderLines) {
            Reject();
            return;
        }
        const std::size_t colon = line.find(':');
        // Lines without a colon are ignored; only the value's left side is trimmed.
        if (colon != std::string_view::npos)
            request.SetHeader(AsciiLowered(line.substr(0, colon)),
                              std::string(TrimLeft(line.substr(colon + 1))));
    }
    // Clearing here lets the next line start empty.
    m_lineText.clear();
}

void CRequestReader::TakePartialLine()
{
    // Only an unfinished request line is taken, e.g. "GET /" followed by a close with no newline;
    // a partial header line is dropped.
    if (m_readState == ReadingRequestLine)
        HandleLine();
}

bool CRequestReader::ReadContentLength()
{
    const std::string value = m_request->HeaderValue("Content-Length");
    // A header that is present but empty reads the same as an absent one: no body.
    if (value.empty())
        return false;
    // E.g. "abc" gives 0, so the next AppendBody completes the request with an empty body.
    m_request->m_contentLength = DecimalValue(value);
    return true;
}

void CRequestReader::AppendBody(const char* buffer, std::size_t count, std::size_t position)
{
    CRequest& request = *m_request;
    // A negative length is no body, and a body longer than we are willing to hold is not read
    // at all: either way the request is complete now and will be answered 501.
    if (request.m_contentLength < 0 || request.m_contentLength > MaxBodyBytes) {
        m_readState = RequestComplete;
        return;
    }
    // All remaining bytes are appended; anything beyond the length is cut off below. E.g. length 5
    // with 8 bytes keeps 5.
    if (position < count)
        request.m_body.append(buffer + position, count - position);
    const auto wanted = static_cast<std::size_t>(request.m_contentLength);
    if (request.m_body.size() >= wanted) {
        request.m_body.resize(wanted);
        m_readState = RequestComplete;
    }
}

void CRequestReader::Reject()
{
    m_result = Result::Bad;
    // Marking the request complete makes every later Consume return Bad at once, until Reset.
    m_readState = RequestComplete;
    m_lineText.clear();
}

} // namespace lw
