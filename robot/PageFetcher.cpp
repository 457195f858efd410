/*
 * Fetches a URL with libcurl one hop at a time. FetchPage checks each hop's scheme and host, then
 * gives curl a fresh handle and a Transfer. Through that Transfer, curl calls OnData for the body
 * and OpenSocket for each connection. The callbacks only set flags, which FetchPage reads after
 * curl_easy_perform to choose its error. OpenSocket judges each resolved address with
 * IsInternalAddress, which is built on InNetwork and IsInternalIpv4.
 */
#include "robot/PageFetcher.h"

#include "resources/AsciiCase.h"

#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lw {
namespace {

struct CurlHandle
{
    CURL* handle = curl_easy_init();
    ~CurlHandle() { curl_easy_cleanup(handle); }
};

struct CurlUrl
{
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
};

// What one transfer learns while it runs.
struct Transfer
{
    const CFetchSettings* settings = nullptr;
    bool allowInternal = false;
    // Set by the callbacks. Either flag also makes curl_easy_perform fail, so FetchPage checks
    // refusedAddress first, then tooLarge, and only then curl's own error.
    bool refusedAddress = false;
    bool tooLarge = false;
    std::string body;
};

// Returning fewer bytes than given aborts the transfer. The bound is checked before appending, so
// body never exceeds maxBytes: with maxBytes 10 and 6 bytes held, a 5-byte chunk is refused.
std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->settings->maxBytes) {
        transfer->tooLarge = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Checked for every connection the transfer makes, after name resolution: a host name that
// resolves to an internal address cannot slip through, whatever the URL says.
curl_socket_t OpenSocket(void* user, curlsocktype /*purpose*/, struct curl_sockaddr* address)
{
    auto* transfer = static_cast<Transfer*>(user);
    // Returning CURL_SOCKET_BAD fails the connection; refusedAddress lets FetchPage report an
    // internal address instead of curl's connect error.
    if (!transfer->allowInternal && IsInternalAddress(&address->addr)) {
        transfer->refusedAddress = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The URL's scheme and host, or FALSE when curl cannot parse it.
bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host)
{
    CurlUrl parsed;
    if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* part = nullptr;
    if (curl_url_get(parsed.handle, CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        return false;
    scheme = AsciiLowered(part);
    curl_free(part);
    // A file: URL has no host; it is refused for its scheme.
    if (curl_url_get(parsed.handle, CURLUPART_HOST, &part, 0) != CURLUE_OK)
        return scheme != "http" && scheme != "https";
    host = AsciiLowered(part);
    curl_free(part);
    // An IPv6 literal comes back as [::1]; the brackets are dropped so that it matches an
    // openHosts entry written without them. The length check needs at least one character between
    // them.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

// host arrives lowered from SchemeAndHost and each entry is lowered here, so Example.COM matches
// example.com.
bool IsOpenHost(const CFetchSettings& settings, const std::string& host)
{
    for (const std::string& open : settings.openHosts)
        if (AsciiLowered(open) == host)
            return true;
    return false;
}

bool InNetwork(const unsigned char* address, const unsigned char* network, int bits)
{
    const int bytes = bits / 8;
    if (std::memcmp(address, network, static_cast<std::size_t>(bytes)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (address[bytes] & mask) == (network[bytes] & mask);
}

// a is four bytes in network order, most significant first, as sin_addr holds them; a match with
// any entry makes the address internal.
bool IsInternalIpv4(const unsigned char* a)
{
    struct Network
    {
        unsigned char bytes[4];
        int bits;
    };
    static constexpr Network Internal[] = {
        {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
        {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},  {{192, 168, 0, 0}, 16},
        {{198, 18, 0, 0}, 15},  {{224, 0, 0, 0}, 4},   {{240, 0, 0, 0}, 4},
    };
    for (const Network& network : Internal)
        if (InNetwork(a, network.bytes, network.bits))
            return true;
    return false;
}

} // namespace

bool IsInternalAddress(const struct sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return IsInternalIpv4(reinterpret_cast<const unsigned char*>(&v4->sin_addr));
    }
    // Any family other than IPv4 and IPv6 counts as internal, so OpenSocket refuses it.
    if (address->sa_family != AF_INET6)
        return true; // nothing but IP is fetched
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* a = v6->sin6_addr.s6_addr;
    static constexpr unsigned char Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped as ::ffff:a.b.c.d is judged by the IPv4 table, so it cannot pass as a
    // public IPv6 address.
    if (std::memcmp(a, Mapped, 12) == 0)
        return IsInternalIpv4(a + 12);
    static constexpr unsigned char Zero[16] = {};
    if (std::memcmp(a, Zero, 15) == 0)
        return true; // :: and ::1
    static constexpr unsigned char UniqueLocal[16] = {0xfc};
    static constexpr unsigned char LinkLocal[16] = {0xfe, 0x80};
    static constexpr unsigned char Multicast[16] = {0xff};
    static constexpr unsigned char Nat64[16] = {0, 0x64, 0xff, 0x9b};
    return InNetwork(a, UniqueLocal, 7) || InNetwork(a, LinkLocal, 10) || InNetwork(a, Multicast, 8) ||
           InNetwork(a, Nat64, 96);
}

void InitialiseFetching()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

CFetchResult FetchPage(const std::string& url, const CFetchSettings& settings)
{
    CFetchResult result;
    std::string current = url;
    // Redirects are followed here, not by curl, so that every hop's scheme and host are checked.
    for (int hop = 0; hop <= settings.maxRedirects; ++hop) {
        std::string scheme, host;
        if (!SchemeAndHost(current, scheme, host)) {
            result.error = "not a valid URL: " + current;
            return result;
        }
        // Checked on every hop before any connection, so a redirect to a file: or ftp: URL is
        // refused as well.
        if (scheme != "http" && scheme != "https") {
            result.error = "only http and https URLs are fetched, not " + scheme + ":";
            return result;
        }
        CurlHandle curl;
        if (curl.handle == nullptr) {
            result.error = "cannot start a transfer";
            return result;
        }
        Transfer transfer;
        transfer.settings = &settings;
        // Decided per hop from that hop's host: a redirect from an open host to another host loses
        // the exemption.
        transfer.allowInternal = IsOpenHost(settings, host);
        CURL* h = curl.handle;
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A proxy from the environment would make the address check meaningless.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, settings.totalTimeoutSeconds);
        // Refuses a response whose announced length is already too large; OnData bounds a body
        // that arrives without one.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxBytes));
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // the page's own bytes, decoded
        curl_easy_setopt(h, CURLOPT_USERAGENT, settings.userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
        char curlError[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);

        const CURLcode rc = curl_easy_perform(h);
        if (transfer.refusedAddress) {
            result.error = host + " is an internal address, which this robot does not fetch";
            return result;
        }
        if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
            result.error = "the page is larger than " + std::to_string(settings.maxBytes / 1024) + " KB";
            result.tooLarge = true;
            return result;
        }
        if (rc != CURLE_OK) {
            result.error = curlError[0] != 0 ? curlError : curl_easy_strerror(rc);
            return result;
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        // A 3xx response without Location falls through and is returned as the page, with its
        // status.
        if (status >= 300 && status < 400 && location != nullptr) {
            // Copied before curl.handle is cleaned up at the end of this hop, since location
            // points into memory the handle owns.
            current = location;
            continue;
        }
        char* type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type);
        result.ok = true;
        result.httpStatus = status;
        result.finalUrl = current;
        // type is copied now for the same reason as location; a response with no Content-Type
        // header gives an empty string.
        result.contentType = type != nullptr ? type : "";
        result.body = std::move(transfer.body);
        return result;
    }
    // Reached when all maxRedirects+1 responses redirected: with 5, the sixth response was still a
    // redirect.
    result.error = "more than " + std::to_string(settings.maxRedirects) + " redirects";
    return result;
}

} // namespace lw
