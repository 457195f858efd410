// The request mail of the lean road: every URL the gateway waits for, in one signed text that a
// person can read in the sent folder.
//
//   LETTERWEB-REQUEST 1
//   gateway: user@ship.example
//   time: 1765957200
//   nonce: 0f8e...(32 hex digits)
//   max-mail-kb: 1024
//   page: 17 http://example.org/ mode=lean budget=100
//   page: 18 https://example.net/a?b=c base=3f9a0c1d5e7b2a44
//   resend: 5d1c...(bundle id) 2 3
//   have: 8c1e04a9b2d3f570 http://example.org/site.css
//   signature: 64 hex digits
//
// The signature is HMAC-SHA256 over every line before it, each ended by LF. Unknown field lines
// are signed and kept (a newer gateway may send them); unknown per-page fields too.
//
// Per-page fields the robot reads:
//   mode=text|lean|full   how the page is shrunk (robot/PageMode.h)
//   budget=KB             1-1000000: the bytes as sent (after shrinking) the page and its
//                         resources may take together, in KB of 1024 bytes; what does not fit is
//                         named in the reply as left out. Without it the robot's own limits hold.
//   base=HASH             a refresh: the ShortHash of the page the gateway holds for the row,
//                         so that the robot may answer "unchanged" or a patch against it.
// A "have: HASH URL" line says the gateway holds the bytes of URL whose ShortHash is HASH: the
// robot does not send that resource again while its bytes as sent still have that hash. At most
// MostHeldLines of them and MostHeldBytes of their lines in one request.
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
    // controls ("mode", "budget", "base" are read; see above).
    std::map<std::string, std::string> fields{};
};

inline constexpr std::string_view BudgetField = "budget";
inline constexpr std::string_view BaseField = "base";
inline constexpr std::int64_t MostBudgetKB = 1000000;
inline constexpr std::size_t MostHeldLines = 300;
inline constexpr std::size_t MostHeldBytes = 24 * 1024; // of the "have:" lines as written, LF included

// The page's budget in bytes; nothing when the request gives none.
std::optional<std::size_t> PageBudget(const CPageRequest& page);
// The ShortHash of the page the gateway holds for the row; nothing when it gives none.
std::optional<std::string> PageBase(const CPageRequest& page);

// A body the gateway holds: a resource of one of the request's sites.
struct CHeld
{
    std::string url{};  // absolute, as the gateway stored it
    std::string hash{}; // ShortHash of its bytes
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
    std::vector<CHeld> have{};
    // Field lines this version does not know ("name" -> value), signed and kept as read.
    std::map<std::string, std::string> fields{};
};

// The whole mail body, LF line ends, signed with `key`. Throws std::invalid_argument for a URL,
// field or address that the text cannot carry unchanged, a budget or base that reads wrong, or
// more held bodies than the bounds above.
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
