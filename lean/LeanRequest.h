// The request mail of the lean road: every URL the gateway waits for, in one signed text that a
// person can read in the sent folder.
//
//   LETTERWEB-REQUEST 1
//   gateway: user@ship.example
//   time: 1765957200
//   nonce: 0f8e...(32 hex digits)
//   max-mail-kb: 1024
//   page: 17 http://example.org/ mode=lean
//   page: 18 https://example.net/a?b=c
//   resend: 5d1c...(bundle id) 2 3
//   signature: 64 hex digits
//
// The signature is HMAC-SHA256 over every line before it, each ended by LF. Unknown field lines
// are signed and kept (a newer gateway may send them); unknown per-page fields too.
#pragma once

#include "lean/LeanKey.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::lean {

inline constexpr std::string_view RequestVersionLine = "LETTERWEB-REQUEST 1";

struct CPageRequest
{
    std::int64_t id = 0; // the gateway's row for this URL; the reply names it
    std::string url{};   // as the gateway's RequestUrl writes it: no blank, no control character
    // Per-page fields, "name=value": names of a-z, 0-9 and '-', values without blanks or
    // controls ("mode", "budget", "have" are the next fields planned).
    std::map<std::string, std::string> fields{};
};

// Parts of an earlier reply that never arrived.
struct CResendRequest
{
    std::string bundle{}; // the bundle's id, as the reply named it
    std::vector<int> parts{};
};

struct CRequest
{
    std::string gateway{}; // the gateway's own address (Gateway/UserAddress): picks the key
    std::int64_t time = 0; // seconds since the epoch when it was signed
    std::string nonce{};   // NewNonce(): the reply names it
    int maxMailKB = 1024;  // the largest reply mail the gateway wants
    std::vector<CPageRequest> pages{};
    std::vector<CResendRequest> resend{};
    // Field lines this version does not know ("name" -> value), signed and kept as read.
    std::map<std::string, std::string> fields{};
};

// The whole mail body, LF line ends, signed with `key`. Throws std::invalid_argument for a URL,
// field or address that the text cannot carry unchanged.
std::string ComposeRequest(const CRequest& request, const CKey& key);

// Reads a request body (CR LF or LF line ends; text before the version line and after the
// signature line, such as a mail program's signature, is ignored). `keyFor` gives the key for
// the gateway address the text names, or nothing for a gateway not known. Nothing when the text
// is no request, names an unknown gateway or its signature fails; `why` says which, in one line.
std::optional<CRequest>
ReadRequest(std::string_view body, const std::function<std::optional<CKey>(std::string_view gateway)>& keyFor,
            std::string& why);

// True when `body` holds the version line: a lean request, whether or not it reads.
bool IsLeanRequest(std::string_view body);

} // namespace lw::lean
