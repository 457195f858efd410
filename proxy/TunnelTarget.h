// Where a CONNECT tunnel goes, and how the request inside it must name that place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

struct CTunnelTarget
{
    std::string host; // lower case; an IPv6 address without its brackets
    int port = 0;
};

// The authority of a CONNECT request: "host:port" or "[v6]:port". Nothing for anything else.
std::optional<CTunnelTarget> ParseConnectTarget(std::string_view authority);

// "https://host" with ":port" unless it is 443: what the URLs of the tunnel's pages start with.
std::string HttpsOrigin(const CTunnelTarget& target);

// The absolute URL of a request target read inside the tunnel: a path ("/x?y") is put under the
// tunnel's origin; an absolute https URL must name the tunnel's host and port. Nothing when the
// target names another place or is no URL at all.
std::optional<std::string> TunnelledUrl(const CTunnelTarget& target, std::string_view requestTarget);

// TRUE when a Host header names the tunnel's host (and port, where it names one).
bool HostHeaderMatches(const CTunnelTarget& target, std::string_view hostHeader);

} // namespace lw
