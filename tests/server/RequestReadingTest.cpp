// The request reader, fed byte chunks as read notifications would deliver them.
#include "server/RequestReader.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace lw {
namespace {

// A reader fed chunks as read notifications would deliver them, counting how often the request
// became complete (it must be exactly once).
struct CFed
{
    CRequestReader reader;
    // Number of chunks whose result changed to Complete from something else; a finished request
    // should give exactly one.
    int completions = 0;
    // Starts at NeedMore so that a Complete result on the very first chunk counts as a change.
    CRequestReader::Result last = CRequestReader::Result::NeedMore;
    const CRequest* Request() const { return &reader.Request(); }
    int State() const { return reader.State(); }
};

std::unique_ptr<CFed> Feed(const std::vector<std::string>& chunks)
{
    auto fed = std::make_unique<CFed>();
    for (const std::string& chunk : chunks) {
        const CRequestReader::Result before = fed->last;
        fed->last = fed->reader.Consume(chunk.data(), chunk.size());
        // A Bad result never counts, and a Complete repeated on later chunks is not counted again.
        if (fed->last == CRequestReader::Result::Complete && before != CRequestReader::Result::Complete)
            ++fed->completions;
    }
    return fed;
}

struct ReadCase
{
    const char* name;
    std::vector<std::string> chunks;
    // Expected reader state after all chunks; an empty method, url or version means that field was
    // never filled.
    int state;
    const char* method;
    const char* url;
    const char* version;
};

TEST(RequestReading, ParsesRequestLinesAsWritten)
{
    // The reader splits the request line at the first space for the method. It then skips extra
    // spaces and takes the url up to the next space, keeping the rest of the line, inner spaces
    // included, as the version. Carriage returns are dropped wherever they fall, so a line split
    // between CR and LF still ends cleanly, and a blank first line ends the request with every
    // field empty.
    const ReadCase cases[] = {
        {"simple", {"GET /a HTTP/1.0\r\n\r\n"}, CRequestReader::RequestComplete, "GET", "/a", "HTTP/1.0"},
        {"bare line feeds",
         {"GET /a HTTP/1.0\n\n"},
         CRequestReader::RequestComplete,
         "GET",
         "/a",
         "HTTP/1.0"},
        {"carriage returns vanish mid-line", {"GE\rT /a HT\rTP/1.0\r\n\r\n"}, 4, "GET", "/a", "HTTP/1.0"},
        {"split request line", {"GET /lon", "g HTTP/1.0\r", "\n\r\n"}, 4, "GET", "/long", "HTTP/1.0"},
        {"lower-case method kept", {"get /a HTTP/1.0\r\n\r\n"}, 4, "get", "/a", "HTTP/1.0"},
        {"no version waits for the empty line",
         {"GET /a\r\n"},
         CRequestReader::ReadingHeaders,
         "GET",
         "/a",
         ""},
        {"no version, then empty line", {"GET /a  \r\n\r\n"}, 4, "GET", "/a", ""},
        {"url cut at a space", {"GET /a b HTTP/1.0\r\n\r\n"}, 4, "GET", "/a", "b HTTP/1.0"},
        {"extra spaces before url and version", {"GET   /a   HTTP/1.0\r\n\r\n"}, 4, "GET", "/a", "HTTP/1.0"},
        {"no space: nothing recorded", {"GARBAGE\r\n\r\n"}, 4, "", "", ""},
        {"leading empty line completes at once", {"\r\nGET /a HTTP/1.0\r\n\r\n"}, 4, "", "", ""},
        {"absolute proxy url",
         {"GET http://example.org/x?q=1 HTTP/1.0\r\nHost: example.org\r\n\r\n"},
         4,
         "GET",
         "http://example.org/x?q=1",
         "HTTP/1.0"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = Feed(c.chunks);
        const CRequest& request = *reader->Request();
        EXPECT_EQ(reader->State(), c.state);
        EXPECT_EQ(request.m_method, c.method);
        EXPECT_EQ(request.m_url, c.url);
        EXPECT_EQ(request.m_version, c.version);
        EXPECT_EQ(reader->completions, c.state == CRequestReader::RequestComplete ? 1 : 0);
    }
}

TEST(RequestReading, HeadersAreStoredUnderLowerCaseNames)
{
    // Names are lower-cased when stored and lookup ignores case; spaces after the colon are
    // dropped but trailing ones kept. "Host : x" is stored under "host " with its space, the line
    // without a colon is skipped, and the second X-DUP replaces the first. That leaves four
    // headers: content-type, "host ", x-dup and empty.
    auto reader = Feed({"GET /a HTTP/1.0\r\nContent-Type: text/html  \r\nHost : x\r\nX-Dup: 1\r\n"
                        "no colon here\r\nX-DUP:2\r\nEmpty:\r\n\r\n"});
    const CRequest& request = *reader->Request();
    EXPECT_EQ(request.HeaderValue("CONTENT-TYPE"), "text/html  ") << "trailing white space is kept";
    EXPECT_EQ(request.HeaderValue("Host"), "") << "the space before the colon is part of the name";
    EXPECT_EQ(request.HeaderValue("host "), "x");
    EXPECT_EQ(request.HeaderValue("x-dup"), "2") << "a repeated name replaces the value";
    EXPECT_EQ(request.HeaderValue("empty"), "");
    EXPECT_EQ(request.HeaderCount(), 4u);
}

TEST(RequestReading, BodyFollowsTheDeclaredLength)
{
    struct BodyCase
    {
        const char* name;
        std::vector<std::string> chunks;
        int state;
        int length;
        const char* body;
    };
    // Content-Length is read like atoi: leading spaces and a plus sign are accepted and digits
    // stop at the first letter, so "+3abc" gives 3. Only the declared number of bytes is kept and
    // the surplus is dropped. A negative, overflowing or over-limit length reads no body at all,
    // and the overflow is clamped to INT_MAX.
    const BodyCase cases[] = {
        {"surplus dropped", {"POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\n12345678"}, 4, 5, "12345"},
        {"short body waits",
         {"POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\n123"},
         CRequestReader::ReadingBody,
         5,
         "123"},
        {"body over two reads", {"POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\n123", "45"}, 4, 5, "12345"},
        {"zero length", {"POST /a HTTP/1.0\r\nContent-Length: 0\r\n\r\n"}, 4, 0, ""},
        {"empty value is no body", {"POST /a HTTP/1.0\r\nContent-Length:\r\n\r\nxyz"}, 4, 0, ""},
        {"atoi rules", {"POST /a HTTP/1.0\r\nContent-Length:  +3abc\r\n\r\nxyzw"}, 4, 3, "xyz"},
        {"negative is no body", {"POST /a HTTP/1.0\r\nContent-Length: -5\r\n\r\nxyz"}, 4, -5, ""},
        {"huge is never read",
         {"POST /a HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\nxyz"},
         4,
         2147483647,
         ""},
        {"over the body limit is never read",
         {"POST /a HTTP/1.0\r\nContent-Length: 65537\r\n\r\nxyz"},
         4,
         65537,
         ""},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = Feed(c.chunks);
        EXPECT_EQ(reader->State(), c.state);
        EXPECT_EQ(reader->Request()->m_contentLength, c.length);
        EXPECT_EQ(reader->Request()->m_body, c.body);
    }
}

TEST(RequestReading, BodyUpToTheLimitIsRead)
{
    // A body of exactly MaxBodyBytes, sent in a chunk of its own after the head, is read whole.
    const std::string body(CRequestReader::MaxBodyBytes, 'b');
    auto reader =
        Feed({"POST /a HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body});
    EXPECT_EQ(reader->State(), CRequestReader::RequestComplete);
    EXPECT_EQ(reader->Request()->m_body.size(), body.size());
}

TEST(RequestReading, OversizedHeadIsBad)
{
    // This request line is "GET " (4), "/" and MaxLineBytes letters, then " HTTP/1.0" (9), so
    // MaxLineBytes + 14 characters come before the line ending. The loop below writes
    // MaxHeaderLines + 1 header lines.
    const std::string longLine =
        "GET /" + std::string(CRequestReader::MaxLineBytes, 'a') + " HTTP/1.0\r\n\r\n";
    std::string manyHeaders = "GET /a HTTP/1.0\r\n";
    for (std::size_t i = 0; i <= CRequestReader::MaxHeaderLines; ++i)
        manyHeaders += "X-H: v\r\n";
    manyHeaders += "\r\n";
    for (const std::string& input : {longLine, manyHeaders}) {
        CRequestReader reader;
        EXPECT_EQ(reader.Consume(input.data(), input.size()), CRequestReader::Result::Bad);
        // A bad head leaves the reader in RequestComplete, and it keeps answering Bad instead of
        // reading on.
        EXPECT_EQ(reader.State(), CRequestReader::RequestComplete);
        EXPECT_EQ(reader.Consume("\r\n", 2), CRequestReader::Result::Bad) << "nothing more is read";
    }
}

TEST(RequestReading, LineJustUnderTheLimitIsAccepted)
{
    // 4 + 1 + (MaxLineBytes - 14) + 9 gives exactly MaxLineBytes characters before CR LF, the
    // longest line accepted.
    const std::string url = "/" + std::string(CRequestReader::MaxLineBytes - 14, 'a');
    auto reader = Feed({"GET " + url + " HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reader->Request()->m_url, url);
    EXPECT_EQ(reader->completions, 1);
}

TEST(RequestReading, NothingIsReadAfterCompletion)
{
    // The second request in the same chunk and the later "more" chunk are both ignored; the reader
    // holds one request only.
    auto reader = Feed({"GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", "more"});
    EXPECT_EQ(reader->Request()->m_url, "/a");
    EXPECT_EQ(reader->completions, 1);
}

} // namespace
} // namespace lw
