// Request reading under arbitrary bytes and arbitrary read boundaries.
//
// Input: one control byte, then up to three chunk-size bytes, then the bytes the browser sends.
//   control & 0x03   how many chunk-size bytes follow (0: the whole rest arrives in one read)
//   size & 0x3F      bytes per read, used in turn; 0 is a read that returns nothing
// Reads stop once the request is complete, as the read notification stops reading then.
//
// What arrives is checked against a plain walk over the same bytes (lines end at LF, CR is
// dropped, the first empty line ends the head), which knows nothing of read boundaries.
#include "resources/AsciiCase.h"
#include "server/RequestReader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
namespace {

// Aborts with the message when the condition fails, so the fuzzer records the input as a crash;
// every rule below goes through it.
void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "request reading: %s\n", what);
        std::abort();
    }
}

// These are the only bytes a header value may lose from its front. CR never reaches the text after
// the colon because the walk drops it, and LF ends the line.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// What the bytes hold, walked in one piece.
struct Head
{
    // Set when a line passes MaxLineBytes or the header lines pass MaxHeaderLines. The walk stops
    // there, so the other fields hold only what came before.
    bool rejected = false;
    bool ended = false;          // the empty line arrived
    std::size_t bodyStart = 0;   // just after the empty line
    bool hasRequestLine = false; // a first line arrived and was not empty
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers; // (name as sent, text after ':')
};

// Builds the expected head byte by byte with no notion of reads, so any difference from the reader
// comes from how it joins chunks. CR is skipped wherever it falls, not only before LF, so "a\rb\n"
// gives the line "ab". The limit is checked before a byte is added, so a line of exactly
// MaxLineBytes passes and one more byte rejects it.
Head WalkHead(std::string_view bytes)
{
    Head head;
    std::string line;
    std::size_t headerLines = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r')
            continue;
        if (c != '\n') {
            if (line.size() >= CRequestReader::MaxLineBytes) {
                head.rejected = true;
                return head;
            }
            line += c;
            continue;
        }
        // An empty line ends the head even before a request line: "\n" alone gives ended with
        // bodyStart 1 and no request line.
        if (line.empty()) {
            head.ended = true;
            head.bodyStart = i + 1;
            return head;
        }
        if (!head.hasRequestLine) {
            head.hasRequestLine = true;
            head.requestLine = line;
        } else {
            // Only lines after the request line count towards MaxHeaderLines, and a line without a
            // colon still counts although it yields no header.
            if (++headerLines > CRequestReader::MaxHeaderLines) {
                head.rejected = true;
                return head;
            }
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos)
                head.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
        line.clear();
    }
    return head;
}

// Checks the reader's split loosely: the method must be exactly the text before the first space,
// while the URL and version need only be found after it. For "GET /a HTTP/1.1" that means "GET",
// with "/a" and "HTTP/1.1" both found from index 4. An empty URL or version passes, because
// finding an empty string succeeds.
void CheckRequestLine(const CRequest& request, const Head& head)
{
    Check(request.m_method.size() <= CRequestReader::MaxLineBytes, "method longer than a line");
    Check(request.m_url.size() <= CRequestReader::MaxLineBytes, "URL longer than a line");
    Check(request.m_version.size() <= CRequestReader::MaxLineBytes, "version longer than a line");
    const std::string_view line = head.requestLine;
    const std::size_t space = line.find(' ');
    // A request line without a space must leave all three parts empty.
    if (space == std::string_view::npos) {
        Check(request.m_method.empty() && request.m_url.empty() && request.m_version.empty(),
              "request line without a space gave a method, URL or version");
        return;
    }
    Check(request.m_method == line.substr(0, space), "method is not the text before the first space");
    Check(request.m_url.find(' ') == std::string::npos, "URL holds a space");
    Check(line.find(request.m_url, space + 1) != std::string_view::npos, "URL not taken from the line");
    Check(line.find(request.m_version, space + 1) != std::string_view::npos,
          "version not taken from the line");
}

// Checks only the last line sent for each name, with names compared lowered, and asks the reader
// for it by the name as sent. The value must be a suffix of the text after the colon, and only
// blanks may be cut from its front. For "Host:  a b " the value "a b " passes and "a b" does not.
void CheckHeaders(const CRequest& request, const Head& head)
{
    // The last line for a name wins, whatever the letter case of the name as sent or asked.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
        const auto& [name, rest] = head.headers[i];
        const std::string lowered = AsciiLowered(name);
        bool later = false;
        for (std::size_t j = i + 1; j < head.headers.size() && !later; ++j)
            later = AsciiLowered(head.headers[j].first) == lowered;
        if (later)
            continue;
        names.push_back(lowered);
        const std::string value = request.HeaderValue(name);
        Check(value.size() <= CRequestReader::MaxLineBytes, "header value longer than a line");
        Check(value.size() <= rest.size() &&
                  std::string_view(rest).substr(rest.size() - value.size()) == value,
              "header missing, or its value is not the text after the colon");
        // Reached only after the suffix check above has passed, so the subtraction cannot wrap.
        for (std::size_t k = 0; k < rest.size() - value.size(); ++k)
            Check(IsBlank(rest[k]), "header value lost more than leading white space");
    }
    // names holds one lowered entry per distinct name, so the reader must keep exactly that many
    // headers.
    Check(request.HeaderCount() == names.size(), "header count is not the number of distinct names");
}

// Decides what the body should be from the declared length alone. An empty content-length value,
// present or not, means a complete request with an empty body, and so does a length outside 0 to
// MaxBodyBytes. Otherwise the bytes after the head are compared up to the length. For a length of
// 5 with 3 bytes sent, the reader must still be reading the body and hold those 3 bytes.
void CheckBody(const CRequest& request, const CRequestReader& reader, std::string_view bytes,
               const Head& head)
{
    const std::string declared = request.HeaderValue("content-length");
    if (declared.empty()) {
        Check(reader.State() == CRequestReader::RequestComplete, "request without a length not complete");
        Check(request.m_body.empty(), "body read without a length");
        return;
    }
    // Only values of up to nine digits are checked against std::stoi, which then stays within int
    // range; signs, blanks and longer numbers are left to the reader's own reading.
    bool plain = declared.size() <= 9;
    for (char c : declared)
        plain = plain && c >= '0' && c <= '9';
    if (plain)
        Check(request.m_contentLength == std::stoi(declared), "length misread");

    const int length = request.m_contentLength;
    // The head has ended on this path, so bodyStart lies within bytes.
    const std::string_view sent = bytes.substr(head.bodyStart);
    if (length < 0 || length > CRequestReader::MaxBodyBytes) {
        Check(reader.State() == CRequestReader::RequestComplete, "unreadable length left the request open");
        Check(request.m_body.empty(), "body read for an unreadable length");
        return;
    }
    const auto wanted = static_cast<std::size_t>(length);
    if (sent.size() >= wanted) {
        Check(reader.State() == CRequestReader::RequestComplete, "whole body arrived, request not complete");
        Check(request.m_body == sent.substr(0, wanted), "body is not the declared bytes after the head");
    } else {
        Check(reader.State() == CRequestReader::ReadingBody,
              "part of the body arrived, not reading the body");
        Check(request.m_body == sent, "partial body is not the bytes after the head");
    }
}

// Splits the input into read sizes and request bytes, feeds the bytes to one reader in those
// reads, then checks its state against WalkHead. With control 0x02 and size bytes 0x05 and 0x43,
// the reads are 5 and 3 in turn, since 0x43 & 0x3F is 3.
void Run(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    const std::uint8_t control = data[0];
    std::size_t sizeBytes = control & 0x03;
    // A short input takes fewer size bytes than the control asks for; size is above 0 here, so
    // size - 1 cannot wrap.
    if (sizeBytes > size - 1)
        sizeBytes = size - 1;
    std::vector<std::size_t> reads;
    bool anyBytes = false;
    for (std::size_t i = 0; i < sizeBytes; ++i) {
        reads.push_back(data[1 + i] & 0x3F);
        anyBytes = anyBytes || reads.back() > 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + sizeBytes, size - 1 - sizeBytes);

    CRequestReader reader;
    int completions = 0;
    CRequestReader::Result result = CRequestReader::Result::NeedMore;
    // Wraps every Consume call. It counts each step into Complete and checks that once a result
    // leaves NeedMore, later calls keep that result, including calls made for empty reads.
    auto consume = [&](const char* chunk, std::size_t count) {
        const CRequestReader::Result before = result;
        result = reader.Consume(chunk, count);
        if (result == CRequestReader::Result::Complete && before != CRequestReader::Result::Complete)
            ++completions;
        Check(before == CRequestReader::Result::NeedMore || result == before,
              "a finished reading changed its result");
    };

    // Every size byte was 0, or none were given. That many empty reads come first, then the whole
    // input in one read, so a run of zero sizes cannot loop forever.
    if (!anyBytes) {
        for (std::size_t i = 0; i < reads.size(); ++i)
            consume(bytes.data(), 0);
        consume(bytes.data(), bytes.size());
    } else {
        std::size_t position = 0;
        std::size_t turn = 0;
        // The loop runs at least once, so empty input still makes one call with a count of 0. At
        // least one size is nonzero here, so the position keeps advancing.
        do {
            const std::size_t count = std::min(reads[turn++ % reads.size()], bytes.size() - position);
            consume(bytes.data() + position, count);
            position += count;
        } while (position < bytes.size() && reader.State() != CRequestReader::RequestComplete);
    }

    const CRequest& request = reader.Request();
    const Head head = WalkHead(bytes);
    // Complete must match RequestComplete unless the result is Bad; the rejected branch below
    // pairs Bad with RequestComplete.
    Check((result == CRequestReader::Result::Complete) ==
                  (reader.State() == CRequestReader::RequestComplete) ||
              result == CRequestReader::Result::Bad,
          "result does not match the reading state");
    if (head.rejected) {
        Check(result == CRequestReader::Result::Bad, "bytes over a limit not read as bad");
        Check(reader.State() == CRequestReader::RequestComplete, "bad request still reading");
        Check(completions == 0, "bad request read as complete");
    } else {
        Check(result != CRequestReader::Result::Bad, "bytes within the limits read as bad");
        // When the input is within the limits, the reader must have completed exactly once if it
        // ends complete, and never otherwise.
        Check(completions == (reader.State() == CRequestReader::RequestComplete ? 1 : 0),
              "complete request not completed exactly once");
        if (head.hasRequestLine)
            CheckRequestLine(request, head);
        else
            Check(request.m_method.empty() && request.m_url.empty(), "request line read from nothing");
        // Headers and body are checked only once the head has ended; before that, the state must
        // name the line still awaited.
        if (head.ended) {
            CheckHeaders(request, head);
            CheckBody(request, reader, bytes, head);
        } else {
            Check(reader.State() == (head.hasRequestLine ? CRequestReader::ReadingHeaders
                                                         : CRequestReader::ReadingRequestLine),
                  "reading state does not match the lines that arrived");
            Check(request.m_body.empty(), "body read before the head ended");
        }
    }
}

} // namespace
} // namespace lw

// Returns 0 on every input; failures show only as aborts from Check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    lw::Run(data, size);
    return 0;
}
