// HTTP dates: the one form the server writes, and the three forms browsers send.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given UTC time, or for now when none is given.
std::string HttpDateText(std::optional<std::time_t> time = std::nullopt);

// The current time as HttpDateText, formatted at most once per second.
std::string_view CurrentHttpDate();

// Accepts the RFC 1123, RFC 850 and asctime forms, chosen by the character at index 3. Fields
// out of range are normalised as a calendar would, but the minute must survive unchanged; the
// year must lie between 1900 and 9999. Trailing zone text is ignored.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// Leading white space skipped, then value * 10 + (c - '0') for every remaining character.
int DigitsValue(std::string_view text);
// 1 to 12 for "jan" to "dec" in any letter case, 13 for anything else.
int MonthIndex(std::string_view text);

} // namespace lw
