/*
 * Takes parameter values out of query texts in two ways that share HexDigit. QueryParam finds a
 * name by plain substring search and decodes only the escapes that IsDecodedCharacter allows,
 * through UnescapeUrl. FormValue splits the query at "&", matches whole field names and decodes
 * every escape and "+", as a form does. Both give an empty string when the name is absent.
 */
#include "server/QueryParam.h"

namespace lw {
namespace {

// Gives 0 to 15 for a hex digit of either case, or -1 for any other character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The characters whose escapes are decoded; nothing else is.
bool IsDecodedCharacter(int c)
{
    // The value comes from two hex digits, so it lies in 0..255.
    switch (c) {
    case '/':
    case '\t':
    case ' ':
    case '"':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string UnescapeUrl(std::string_view text)
{
    // One left-to-right pass gives the same result as replacing each escape of the table in
    // turn: no decoded character is "%" or a hex digit, so a replacement never forms an escape.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present; a "%" in the last two places, e.g. "a%2", is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigit(text[i + 1]);
            const int low = HexDigit(text[i + 2]);
            // E.g. "%2F" and "%2f" become "/", but "%41" stays "%41" because "A" is not in the
            // set.
            if (high >= 0 && low >= 0 && IsDecodedCharacter(high * 16 + low)) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string QueryParam(std::string_view query, std::string_view name)
{
    const std::string key = std::string(name) + "=";
    const std::size_t found = query.find(key);
    if (found == std::string_view::npos)
        return {};
    const std::size_t start = found + key.size();
    // The value runs to the next "&" or to the end of the query.
    const std::size_t end = query.find('&', start);
    return UnescapeUrl(
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string FormValue(std::string_view url, std::string_view name)
{
    // A text without "?" has no query, even if it looks like one.
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos)
        return {};
    std::string_view query = url.substr(question + 1);
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view field = query.substr(0, end);
        // The rest of the query is taken before the field is checked, so `continue` moves on to
        // the next field.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        // The field must be the exact name followed by "=": "id" matches neither "rid=" nor
        // "idx=", and a bare "id" with no "=" is skipped.
        if (field.size() <= name.size() || field[name.size()] != '=' || field.substr(0, name.size()) != name)
            continue;
        const std::string_view value = field.substr(name.size() + 1);
        std::string out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '+') {
                out += ' ';
                continue;
            }
            if (value[i] == '%' && i + 2 < value.size()) {
                const int high = HexDigit(value[i + 1]);
                const int low = HexDigit(value[i + 2]);
                if (high >= 0 && low >= 0) {
                    // Any byte is decoded here, e.g. "%26" becomes "&" and "%00" a NUL byte.
                    out += static_cast<char>(high * 16 + low);
                    i += 2;
                    continue;
                }
            }
            out += value[i];
        }
        // The first matching field wins, even if the name appears again later.
        return out;
    }
    return {};
}

} // namespace lw
