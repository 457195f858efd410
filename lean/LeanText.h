// What the request and reply texts share: hex, numbers, field lines and the signed block that
// starts at a version line and ends at a signature line. Internal to the lean road's language.
#pragma once

#include "lean/LeanKey.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::lean {

// Nonces and bundle ids are 32 hex digits, digests 64.
inline constexpr std::size_t NonceDigits = 32;
inline constexpr std::size_t DigestDigits = 64;
// The most parts one bundle is cut into.
inline constexpr std::int64_t MostParts = 100000;

std::string HexText(const std::uint8_t* bytes, std::size_t size);
// 0-15 for a hex digit of either case, else -1.
int HexValue(char c);
// `size` lower-case hex digits and nothing else.
bool IsLowerHex(std::string_view text, std::size_t size);
std::string_view TrimBlanks(std::string_view text);
// A decimal number of digits only, at most `max`.
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t max);
// Field names: a-z, 0-9 and '-', not empty.
bool IsFieldName(std::string_view name);
// Printable, no blank: what a URL, an address or a field value may hold (bytes above 0x7f too).
bool IsWord(std::string_view text);
// `text` as a log line may show it: control bytes as '?', at most 80 bytes.
std::string Shown(std::string_view text);
// The words of `text`, split at runs of spaces.
std::vector<std::string_view> Words(std::string_view text);

struct CFieldLine
{
    std::string_view name{};
    std::string_view value{};
};
// "name: value"; nothing for a line of another shape.
std::optional<CFieldLine> ParseFieldLine(std::string_view line);

// The block from `versionLine` to its "signature:" line, lines as read (CR and trailing blanks
// dropped), and what follows it.
struct CSignedBlock
{
    std::vector<std::string_view> fields{}; // the lines between the version and signature lines
    std::string signedText{};               // the version line and the fields, each ended by LF
    std::string_view signature{};
    std::vector<std::string_view> after{}; // the lines after the signature line
};

// Splits into lines at LF, each without its CR and trailing blanks.
std::vector<std::string_view> TextLines(std::string_view body);
bool HoldsVersionLine(std::string_view body, std::string_view versionLine);
// Nothing when `body` has no version line or no signature line after it; `why` says which.
std::optional<CSignedBlock> FindSignedBlock(std::string_view body, std::string_view versionLine,
                                            std::string& why);

// "name: value\n" appended to `text`, or "name:\n" for an empty value.
void AppendField(std::string& text, std::string_view name, std::string_view value);
// The signature line closing `text`, signed with `key`.
void AppendSignature(std::string& text, const CKey& key);

} // namespace lw::lean
