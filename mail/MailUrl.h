// The URLs of a mail profile: scheme://host[:port][/] for servers, scheme:///absolute/path for
// local stores (Maildirs, the sendmail program).
#pragma once

#include <optional>
#include <string>

namespace lw {

struct CMailUrl
{
    std::string scheme{}; // lower case
    std::string host{};
    int port = 0; // 0: the protocol's default
    std::string path{};
};

// The path is taken as it is written (the embedded profile pastes a plain path behind
// "maildir://"), without trailing slashes. A user name in the URL is refused and not echoed:
// the account comes from the log-on settings, and what stands before the @ may be a password.
std::optional<CMailUrl> ParseMailUrl(const std::string& text, std::string* error = nullptr);

// localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackHost(const std::string& host);

} // namespace lw
