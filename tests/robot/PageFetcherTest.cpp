/*
 * Tests FetchPage against a web server on loopback, and IsInternalAddress against a table of
 * literal addresses. The fixture initialises fetching once for the whole suite. Opened() builds
 * settings that let loopback through with short timeouts, since every page served here lives on
 * 127.0.0.1. The first test checks that bodies, content types, redirects and error statuses come
 * back as the server sent them. The second runs a table of refused requests, each with the
 * settings it needs and a fragment that the error text must contain.
 */
#include "robot/PageFetcher.h"

#include "tests/robot/TinyWebServer.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using test::CTinyWebServer;
using test::Reply;

class PageFetcherTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite, not before each test.
    static void SetUpTestSuite() { InitialiseFetching(); }
    CFetchSettings Opened() const
    {
        CFetchSettings settings;
        // Lists both an address and a name, so the server can be reached by either form. Without
        // an entry here the loopback server would be refused as an internal address.
        settings.openHosts = {"127.0.0.1", "LocalHost"};
        // The two-second limits keep the "silent server" case in the refusal table short.
        settings.connectTimeoutSeconds = 2;
        settings.totalTimeoutSeconds = 2;
        return settings;
    }
};

TEST_F(PageFetcherTest, BytesAndTypeArriveAsTheServerSentThem)
{
    // The length is given explicitly because the bytes contain NULs, and the C-string constructor
    // would stop at the first one.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // Paths map to complete replies. Reply() builds one from a status line with headers and a
    // body, while a plain string is sent as written.
    CTinyWebServer web({
        {"/image.png", Reply("200 OK\r\nContent-Type: image/png", png)},
        {"/latin1", Reply("200 OK\r\nContent-Type: text/html; charset=ISO-8859-1", "Caf\xe9")},
        {"/missing", Reply("404 Not Found\r\nContent-Type: text/html", "<p>gone</p>")},
        {"/moved", "HTTP/1.0 302 Found\r\nLocation: /latin1\r\n\r\n"},
    });
    const CFetchSettings settings = Opened();
    CFetchResult image = FetchPage(web.Url("/image.png"), settings);
    ASSERT_TRUE(image.ok) << image.error;
    // The body must match byte for byte, NULs included.
    EXPECT_EQ(image.body, png);
    EXPECT_EQ(image.contentType, "image/png");

    CFetchResult moved = FetchPage(web.Url("/moved"), settings);
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.body, "Caf\xe9");
    EXPECT_EQ(moved.contentType, "text/html; charset=ISO-8859-1");
    // finalUrl holds the URL after the relative Location is resolved against the server, not the
    // URL that was asked for.
    EXPECT_EQ(moved.finalUrl, web.Url("/latin1"));

    // The site's own error page is still the page the user asked for.
    CFetchResult missing = FetchPage(web.Url("/missing"), settings);
    // A 404 still counts as ok: the fetch succeeded, and the status and body are passed through.
    ASSERT_TRUE(missing.ok) << missing.error;
    EXPECT_EQ(missing.httpStatus, 404);
    EXPECT_EQ(missing.body, "<p>gone</p>");
}

TEST_F(PageFetcherTest, WhatIsRefusedAndWhy)
{
    CTinyWebServer web({
        {"/page", Reply("200 OK\r\nContent-Type: text/html", "secret")},
        {"/big", Reply("200 OK", std::string(5000, 'x'))},
        {"/loop", "HTTP/1.0 302 Found\r\nLocation: /loop\r\n\r\n"},
        {"/to-file", "HTTP/1.0 302 Found\r\nLocation: file:///etc/passwd\r\n\r\n"},
        {"/hang", "hang"},
    });
    // Has no openHosts, so any loopback target is refused.
    CFetchSettings closed;
    closed.connectTimeoutSeconds = 2;
    CFetchSettings small = Opened();
    small.maxBytes = 1000;
    const CFetchSettings opened = Opened();
    // An opened name does not open the addresses behind other names.
    CFetchSettings otherOpened = Opened();
    otherOpened.openHosts = {"127.0.0.2"};

    struct Case
    {
        const char* name;
        std::string url;
        // Held by reference to the settings objects above, which outlive the cases array.
        const CFetchSettings& settings;
        // A fragment rather than the whole message. "imed out" matches the error text whether it
        // starts with "Timed" or "timed".
        const char* errorHas;
    };
    // Covers loopback reached by address, by name, under another opened host and through an
    // IPv4-mapped IPv6 literal. It also covers a body over maxBytes, a self-redirect, a redirect
    // to file:, non-http schemes, a URL with a space and a server that never answers.
    const Case cases[] = {
        {"loopback by address", web.Url("/page"), closed, "internal address"},
        {"loopback by name", web.Url("/page", "localhost"), closed, "internal address"},
        {"other host opened", web.Url("/page"), otherOpened, "internal address"},
        {"ipv4 mapped", "http://[::ffff:127.0.0.1]:" + std::to_string(web.Port()) + "/page", closed,
         "internal address"},
        {"too large", web.Url("/big"), small, "larger than"},
        {"redirect loop", web.Url("/loop"), opened, "redirects"},
        {"redirect to a file", web.Url("/to-file"), opened, "only http and https"},
        {"file", "file:///etc/passwd", opened, "only http and https"},
        {"gopher", "gopher://example.org/", opened, "only http and https"},
        {"garbage", "http://exa mple.org/", opened, "not a valid URL"},
        {"silent server", web.Url("/hang"), opened, "imed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CFetchResult result = FetchPage(c.url, c.settings);
        EXPECT_FALSE(result.ok);
        // Every refusal, "too large" included, returns an empty body, never the bytes read so far.
        EXPECT_TRUE(result.body.empty());
        EXPECT_NE(result.error.find(c.errorHas), std::string::npos) << result.error;
    }
}

TEST(InternalAddressTest, Table)
{
    struct Case
    {
        const char* address;
        bool internal;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"100.64.0.1", true},
        {"0.0.0.0", true},
        {"224.0.0.1", true},
        {"8.8.8.8", false},
        {"93.184.216.34", false},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"fd00::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"2001:db8::1", false},
        {"64:ff9b::a00:1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Value-initialised storage, so the port and the other unset fields are zero. A colon in
        // the literal picks IPv6 over IPv4.
        sockaddr_storage storage{};
        if (std::string(c.address).find(':') != std::string::npos) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
        }
        // IsInternalAddress reads the family from the generic sockaddr to know which layout
        // follows.
        EXPECT_EQ(IsInternalAddress(reinterpret_cast<sockaddr*>(&storage)), c.internal);
    }
}

} // namespace
} // namespace lw
