/*
 * Text helpers shared by the mail layer: an optional error out-parameter, trimming of blanks and
 * line ends, conversion between LF and CR LF line ends, and the length of the longest line.
 */
#include "mail/MailCommon.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <unistd.h>

namespace lw {

void PutMailError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

std::string TrimBlanks(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string ToCrLf(const std::string& text)
{
    std::string out;
    // One spare byte per 32 is room for the CRs that get inserted.
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only an LF with no CR just before it gets one, so "a\r\nb\nc" becomes "a\r\nb\r\nc".
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

std::string ToLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR is dropped only when an LF follows, so a lone CR stays.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::size_t LongestLine(const std::string& text)
{
    std::size_t longest = 0, current = 0;
    for (const char c : text) {
        // Bytes since the last LF are counted, so the CR of a CR LF end counts too.
        current = c == '\n' ? 0 : current + 1;
        longest = std::max(longest, current);
    }
    return longest;
}

} // namespace lw
