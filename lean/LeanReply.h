// The reply mail of the lean road: a packed bundle (LeanBundle.h) cut into parts that each fit
// in one mail, every part signed. The body of each mail is plain 7-bit text:
//
//   LETTERWEB-REPLY 1
//   robot: robot@example.org
//   gateway: user@ship.example
//   request: (the request's nonce)
//   reply: (a nonce of this mail's own: a mail seen twice is a replay)
//   time: 1765957260
//   bundle: (bundle id, 32 hex digits) (the whole packed bundle's SHA-256) (its size in bytes)
//   part: 2 3
//   answers: 17 18
//   bytes: (SHA-256 of this part's bytes)
//   signature: (HMAC-SHA256 over the lines above, each ended by LF)
//
//   (this part's bytes in base64, lines of 76 characters)
//
// `answers` lists the rows the whole bundle answers, in every part, so a gateway that lost a
// part knows which rows wait for it.
#pragma once

#include "lean/LeanKey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::lean {

inline constexpr std::string_view ReplyVersionLine = "LETTERWEB-REPLY 1";
// The smallest Mail/MaxMailKB either end accepts.
inline constexpr int MinMailKB = 32;

struct CReplyPart
{
    std::string robot{};
    std::string gateway{};
    std::string requestNonce{};
    std::string replyNonce{}; // NewNonce() for each mail
    std::int64_t time = 0;
    std::string bundle{};       // the bundle's id
    std::string bundleDigest{}; // Digest() of the whole packed bundle
    std::uint64_t bundleSize = 0;
    int part = 1; // 1-based
    int parts = 1;
    std::vector<std::int64_t> answers{};
    std::string bytes{}; // this part's slice of the packed bundle
};

// How many bytes of packed bundle one part may carry so that its whole mail (headers, the text
// above, base64 and line ends) stays within `maxMailKB` KiB (at least MinMailKB). 4 KiB are kept
// for the mail's headers and the signed block, whose answers line fits some hundred rows.
std::size_t PartCapacity(int maxMailKB);

// The packed bundle cut into parts of at most `capacity` bytes, each filled in from `header`
// (its part, parts, bundleDigest, bundleSize and bytes set here; replyNonce left for the caller).
std::vector<CReplyPart> CutIntoParts(const std::string& packed, std::size_t capacity,
                                     const CReplyPart& header);

// The mail body of one part, LF line ends, signed with `key`.
std::string ComposeReplyPart(const CReplyPart& part, const CKey& key);

// Reads one part's body (CR LF or LF; text outside the signed block and the base64 ignored),
// checked with `key`, the key of the router whose robot sent the mail. Nothing when it is no
// reply, or its signature or its bytes' digest fails; `why` says which, in one line.
std::optional<CReplyPart> ReadReplyPart(std::string_view body, const CKey& key, std::string& why);

// The subject of each reply mail: "Letterweb reply BUNDLE part N/M" (a person sees what it is;
// the gateway recognises the mail by its sender and its body, not by this).
std::string ReplySubject(const CReplyPart& part);

// True when `body` holds the reply version line.
bool IsLeanReply(std::string_view body);

// Joins the parts of one bundle (any order, each once); nothing when one is missing, they
// disagree, or the joined bytes do not match the bundle's digest and size.
std::optional<std::string> JoinParts(const std::vector<CReplyPart>& parts, std::string& why);

} // namespace lw::lean
