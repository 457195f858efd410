// The reply value: its buffer's growth rule and the exact bytes of status lines.
#include "server/Reply.h"

#include "resources/Strings.h"
#include "server/HttpDate.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

// Copies the reply's queued text into an owned string so that parts of it can be compared.
std::string Output(const CReply& reply)
{
    return std::string(reply.Text());
}

TEST(Reply, QueueTextGrowsInKilobyteSteps)
{
    struct GrowthCase
    {
        std::size_t bufferSize; // reached by queuing bytes that are then forgotten, or kept
        int pending;
        std::size_t queued;
        std::size_t expectedSize;
        int expectedFree;
    };
    // The table expects growth only when pending plus queued bytes exceed the buffer. The new size
    // is then the pending bytes plus (queued / 1024 + 1) kilobytes. For example, 100 pending and
    // 1500 queued in 1024 bytes give 100 + 2048 = 2148, leaving 2148 - 1600 = 548 free. By
    // contrast, 100 plus 924 fills 1024 exactly and leaves 0 free.
    const GrowthCase cases[] = {
        {0, 0, 10, 1024, 1014},    {0, 0, 1024, 2048, 1024}, {1024, 100, 1500, 100 + 2048, 2048 - 1500},
        {1024, 100, 924, 1024, 0}, // fits exactly: no growth
        {1024, 0, 0, 1024, 1024},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bufferSize << "/" << c.pending << "+" << c.queued);
        CReply reply;
        if (c.bufferSize > 0) {
            // Queuing one byte short of the size into an empty reply reaches it exactly, since the
            // growth rule turns 1023 into (0 + 1) kilobytes = 1024.
            reply.QueueText(std::string(c.bufferSize - 1, 'o'));
            reply.Clear(); // forgets the bytes, keeps the buffer
            ASSERT_EQ(reply.Buffer().size(), c.bufferSize);
        }
        reply.QueueText(std::string(static_cast<std::size_t>(c.pending), 'p'));
        const int free = reply.QueueText(std::string(c.queued, 'x'));
        EXPECT_EQ(reply.Buffer().size(), c.expectedSize);
        EXPECT_EQ(free, c.expectedFree);
        EXPECT_EQ(reply.Pending(), static_cast<std::size_t>(c.pending) + c.queued);
    }
}

TEST(Reply, QueuedBytesStayInPlaceWhenTheBufferGrows)
{
    CReply reply;
    reply.QueueText("head;");
    reply.QueueText(std::string(3000, 'b'));
    const std::string out = Output(reply);
    EXPECT_EQ(out.substr(0, 5), "head;");
    EXPECT_EQ(out.size(), 3005u);
}

TEST(Reply, StatusOnlyReplyIsExact)
{
    CReply reply;
    reply.ReplyStatusOnly(404);
    const std::string out = Output(reply);
    const std::string date(CurrentHttpDate());
    // A status-only reply has just the Server and Date headers after the HTTP/1.0 status line,
    // then the blank line.
    EXPECT_EQ(out, "HTTP/1.0 404 Not Found\r\nServer: MURO-Letterweb/0.1.1\r\nDate: " + date + "\r\n\r\n");
    EXPECT_EQ(reply.Status(), 404u);
}

TEST(Reply, HeadersAndUnknownStatus)
{
    CReply reply;
    reply.WriteStatus(299);
    reply.PutHeader("Content-length", 1234LL);
    reply.PutHeader("Content-type", std::string_view("text/html"));
    const std::string out = Output(reply);
    // The status line is built from StatusText alone, which holds the code as well, so a code
    // without text leaves nothing after the version.
    EXPECT_EQ(out.substr(0, 11), "HTTP/1.0 \r\n") << "a code without text gives an empty status text";
    EXPECT_NE(out.find("\r\nContent-length: 1234\r\nContent-type: text/html\r\n"), std::string::npos);
}

TEST(Reply, StatusTable)
{
    // Unlisted codes such as 100 and 418 map to an empty string.
    const std::pair<unsigned, const char*> rows[] = {
        {200, "200 OK"},
        {201, "201 Created"},
        {202, "202 Accepted"},
        {204, "204 No Content"},
        {301, "301 Moved Permanently"},
        {302, "302 Redirection"},
        {304, "304 Not Modified"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {501, "501 Not Implemented"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {100, ""},
        {418, ""},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(StatusText(code), text) << code;
}

} // namespace
} // namespace lw
