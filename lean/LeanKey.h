// The secret a gateway shares with its robot: 256 random bits, written as 64 lower-case hex
// digits wherever a person copies it (the gateway's key file, `--router-key`, the robot's keys
// file). Everything on the road is signed with it (HMAC-SHA256).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::lean {

struct CKey
{
    std::array<std::uint8_t, 32> bytes{};
};

// A new key from the kernel's random source; throws std::runtime_error when it gives none.
CKey NewKey();
// 64 lower-case hex digits.
std::string KeyText(const CKey& key);
// The key `text` writes (64 hex digits in either case, surrounding blanks ignored); nothing else is one.
std::optional<CKey> ParseKey(std::string_view text);

// HMAC-SHA256 of `text` under `key`, as 64 lower-case hex digits.
std::string Signature(const CKey& key, std::string_view text);
// True when `signature` is Signature(key, text); compared in constant time.
bool SignatureMatches(const CKey& key, std::string_view text, std::string_view signature);

// A fresh nonce: 128 random bits as 32 lower-case hex digits.
std::string NewNonce();
// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Digest(std::string_view bytes);

// The name both ends give a body they hold (a stored page, a resource, a patch's result): the
// first 8 bytes of its SHA-256, as 16 lower-case hex digits. Short, because a request lists
// hundreds of them; long enough that two bodies of one site never share one by chance.
inline constexpr std::size_t ShortHashDigits = 16;
std::string ShortHash(std::string_view bytes);
// True for ShortHashDigits lower-case hex digits and nothing else.
bool IsShortHash(std::string_view text);

} // namespace lw::lean
