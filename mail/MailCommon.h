// Small helpers every part of the mail layer shares: error returns, text and line ends.
#pragma once

#include <cstddef>
#include <string>

namespace lw {

// Ids travel through the session in 512-byte buffers, as Simple MAPI's long identifiers did.
inline constexpr std::size_t MaxMailIdLength = 511;

// Puts text into *error when given: for the helpers that answer with a value or nothing.
void PutMailError(std::string* error, const std::string& text);

// Without leading and trailing blanks and line ends.
std::string TrimBlanks(const std::string& text);

// Lone LF becomes CR LF; CR LF and lone CR stay.
std::string ToCrLf(const std::string& text);
// CR LF becomes LF: the convention of Maildir files and of sendmail's standard input.
std::string ToLf(const std::string& text);
std::size_t LongestLine(const std::string& text);

} // namespace lw
