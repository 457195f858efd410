/*
 * Splits a mail URL at its first "://" into a lower-cased scheme and the rest, then fills a
 * CMailUrl one of two ways: maildir and sendmail keep an absolute path, and any other scheme is
 * read as a host with an optional port. Every refusal writes its reason through PutMailError and
 * returns no value. IsLoopbackHost stands apart and tells whether a host names the local machine,
 * by name or as an IPv4 or IPv6 literal.
 */
#include "mail/MailUrl.h"

#include "mail/MailCommon.h"
#include "resources/AsciiCase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace lw {
namespace {

bool IsHostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

} // namespace

std::optional<CMailUrl> ParseMailUrl(const std::string& text, std::string* error)
{
    const auto separator = text.find("://");
    // A separator at position 0, as in "://x", would leave the scheme empty.
    if (separator == std::string::npos || separator == 0) {
        PutMailError(error, "not a mail URL: \"" + text + "\"");
        return std::nullopt;
    }
    CMailUrl url;
    url.scheme = AsciiLowered(text.substr(0, separator));
    const std::string rest = text.substr(separator + 3);
    if (url.scheme == "maildir" || url.scheme == "sendmail") {
        if (rest.size() < 2 || rest[0] != '/') {
            PutMailError(error, url.scheme + " URL needs an absolute path: \"" + text + "\"");
            return std::nullopt;
        }
        url.path = rest;
        // Stops at one character, so "/mail//" becomes "/mail" while "/" alone could never be
        // emptied.
        while (url.path.size() > 1 && url.path.back() == '/')
            url.path.pop_back();
        return url;
    }
    std::string authority = rest;
    if (!authority.empty() && authority.back() == '/')
        authority.pop_back();
    // Checked before any parsing, so the text before '@' never reaches an error message.
    if (authority.find('@') != std::string::npos) {
        PutMailError(error,
                     url.scheme +
                         " URL with a user name: the account comes from the log-on settings, not the URL");
        return std::nullopt;
    }
    // Every malformed case returns through this lambda, which writes the message and yields
    // nullopt.
    const auto malformed = [&](const char* what) {
        PutMailError(error, std::string("malformed ") + what + " in \"" + text + "\"");
        return std::nullopt;
    };
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return malformed("host");
        // The brackets are stripped: "[::1]:993" gives host "::1" and port text "993".
        url.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return malformed("host");
        hasPort = !after.empty();
        if (hasPort)
            portText = after.substr(1);
        in6_addr address{};
        if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1)
            return malformed("IPv6 address");
    } else {
        const auto colon = authority.find(':');
        // Without a colon, substr(0, npos) takes the whole authority as the host.
        url.host = authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort)
            portText = authority.substr(colon + 1);
        if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), IsHostChar))
            return malformed("host");
    }
    if (hasPort) {
        // The length and digit tests come before stoi, so stoi never meets a sign, a blank or more
        // than five digits; "0" and "70000" still fail the range test.
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(portText) < 1 || std::stoi(portText) > 65535)
            return malformed("port");
        url.port = std::stoi(portText);
    }
    return url;
}

bool IsLoopbackHost(const std::string& host)
{
    if (AsciiLowered(host) == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

} // namespace lw
