/*
 * Reads the authority of a CONNECT request and of requests inside the tunnel into a CTunnelTarget:
 * a lowercased host and a port. It also builds the tunnel's https origin and checks that an
 * absolute URL or a Host header names the same place. All three readers share SplitAuthority,
 * where port 0 means none was given. CONNECT requires a port, while the URL and Host checks take a
 * missing port as 443.
 */
#include "proxy/TunnelTarget.h"

#include "resources/AsciiCase.h"

namespace lw {
namespace {

// Letters, digits, '-', '.' and '_' only, so text with '@', '%' or '/' is refused as a host.
bool IsHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// "host[:port]" or "[v6][:port]" into its parts; port 0 when not given.
std::optional<CTunnelTarget> SplitAuthority(std::string_view authority)
{
    CTunnelTarget target;
    std::string_view port;
    // A bracketed IPv6 host may hold only hex digits, colons and dots once lowered. Anything after
    // ']' must be ":port".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        target.host = AsciiLowered(authority.substr(1, close - 1));
        for (char c : target.host)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
                return std::nullopt;
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        // The last colon splits host from port. An unbracketed "::1" gives the host ":", which the
        // character test refuses.
        const std::size_t colon = authority.rfind(':');
        target.host = AsciiLowered(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
        for (char c : target.host)
            if (!IsHostCharacter(c))
                return std::nullopt;
    }
    // 253 is the longest textual DNS name.
    if (target.host.empty() || target.host.size() > 253)
        return std::nullopt;
    // A port view left default-constructed has no data and means no port was given. "host:" gives
    // an empty view with data, which is refused.
    if (port.data() != nullptr) {
        if (port.empty() || port.size() > 5)
            return std::nullopt;
        for (char c : port) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // At most five digits cannot overflow an int, and the range check below then refuses
            // "0" and "70000".
            target.port = target.port * 10 + (c - '0');
        }
        if (target.port < 1 || target.port > 65535)
            return std::nullopt;
    }
    return target;
}

} // namespace

std::optional<CTunnelTarget> ParseConnectTarget(std::string_view authority)
{
    auto target = SplitAuthority(authority);
    // A given port of 0 was already refused, so 0 here means no port was written.
    if (!target || target->port == 0)
        return std::nullopt; // a tunnel names its port
    return target;
}

std::string HttpsOrigin(const CTunnelTarget& target)
{
    // Named hosts cannot contain ':', so a colon marks an IPv6 address, which gets its brackets
    // back.
    const bool v6 = target.host.find(':') != std::string::npos;
    // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about "literal" + string.
    std::string origin = "https://";
    if (v6)
        origin.append("[").append(target.host).append("]");
    else
        origin += target.host;
    if (target.port != 443)
        origin.append(":").append(std::to_string(target.port));
    return origin;
}

std::optional<std::string> TunnelledUrl(const CTunnelTarget& target, std::string_view requestTarget)
{
    // An origin-form target such as "/x?y" goes straight under the origin.
    if (!requestTarget.empty() && requestTarget.front() == '/')
        return HttpsOrigin(target) + std::string(requestTarget);
    constexpr std::string_view Scheme = "https://";
    if (AsciiLowered(requestTarget.substr(0, Scheme.size())) != Scheme)
        return std::nullopt;
    const std::string_view rest = requestTarget.substr(Scheme.size());
    // The authority ends at the first '/', '?' or '#', or at the end of the text.
    const std::size_t end = rest.find_first_of("/?#");
    const auto named = SplitAuthority(rest.substr(0, end));
    if (!named || named->host != target.host || (named->port == 0 ? 443 : named->port) != target.port)
        return std::nullopt;
    const std::string_view path = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    std::string url = HttpsOrigin(target);
    if (path.front() != '/')
        url += '/';
    return url.append(path);
}

bool HostHeaderMatches(const CTunnelTarget& target, std::string_view hostHeader)
{
    const auto named = SplitAuthority(hostHeader);
    return named && named->host == target.host && (named->port == 0 ? 443 : named->port) == target.port;
}

} // namespace lw
