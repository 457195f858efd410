// Fetches one URL for a request mail, as a careful public-facing fetcher must: http and https
// only, redirects followed within a bound, a size cap, timeouts, and no connection to loopback,
// private or link-local addresses unless the host was opened on purpose. Nothing fetched is
// ever run; it is only carried back by mail.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct sockaddr;

namespace lw {

struct CFetchSettings
{
    long connectTimeoutSeconds = 20;
    long totalTimeoutSeconds = 120;
    int maxRedirects = 5;
    std::size_t maxBytes = 10 * 1024 * 1024;
    // Host names (compared without case) that may resolve to loopback or private addresses.
    std::vector<std::string> openHosts{};
    std::string userAgent = "Letterweb-robot";
};

struct CFetchResult
{
    bool ok = false;
    long httpStatus = 0;
    std::string finalUrl{};
    // As the server sent it, with its charset parameter; empty when it sent none.
    std::string contentType{};
    std::string body{};
    // What failed, in words for the user; empty when ok.
    std::string error{};
    // Not fetched for its size: a Content-Length above maxBytes, or more bytes than that arrived.
    bool tooLarge = false;
};

// Call once before any thread fetches.
void InitialiseFetching();

CFetchResult FetchPage(const std::string& url, const CFetchSettings& settings);

// TRUE for addresses a public fetcher must not reach: loopback, private, link-local, unique
// local, carrier-grade NAT, multicast, unspecified, and IPv4 of those mapped into IPv6.
bool IsInternalAddress(const sockaddr* address);

} // namespace lw
