/*
 * Picks how a reply page's body is written in a mail. Types that are not textual stay Base64. Text
 * already in safe CR LF lines goes as it stands; otherwise quoted-printable is used when its
 * output is shorter than EncodedSize gives for the raw bytes. QuotedPrintable and
 * TravelsAsItStands share the rules on risky line starts and blanks at line ends, so a body either
 * passes unchanged or is escaped at exactly those places.
 */
#include "robot/TransferEncoding.h"

#include "resources/AsciiCase.h"
#include "robot/BoundedReply.h"

namespace lw {
namespace {

constexpr std::size_t MaxQpLine = 76;
constexpr std::size_t MaxLine = 998;

bool StartsRiskyLine(std::string_view rest)
{
    return rest.substr(0, 1) == "." || rest.substr(0, 5) == "From ";
}

bool IsLineBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

// Only the media type before any ';' counts, trimmed and lowered: "Text/HTML; charset=utf-8" is
// textual, as is any "application/...+xml" or "...+json" such as "application/vnd.api+json".
bool IsTextualType(std::string_view contentType)
{
    std::string type = AsciiLowered(std::string(contentType.substr(0, contentType.find(';'))));
    while (!type.empty() && IsLineBlank(type.back()))
        type.pop_back();
    while (!type.empty() && IsLineBlank(type.front()))
        type.erase(0, 1);
    if (type.rfind("text/", 0) == 0)
        return true;
    static constexpr std::string_view Textual[] = {
        "application/javascript", "application/x-javascript", "application/ecmascript",
        "application/json",       "application/xml",          "application/xhtml+xml",
        "image/svg+xml",          "application/rss+xml",      "application/atom+xml",
        "application/ld+json",    "application/manifest+json"};
    for (const std::string_view known : Textual) {
        if (type == known)
            return true;
    }
    const auto endsWith = [&type](std::string_view suffix) {
        return type.size() > suffix.size() &&
               type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return type.rfind("application/", 0) == 0 && (endsWith("+xml") || endsWith("+json"));
}

std::string QuotedPrintable(std::string_view bytes)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    std::size_t lineLength = 0;
    // Walks the bytes once, tracking the length of the current output line; a CR LF pair is copied
    // as a hard line end and resets that length.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += "\r\n";
            lineLength = 0;
            ++i;
            continue;
        }
        const bool endsLine = i + 1 == bytes.size() || bytes.substr(i + 1, 2) == "\r\n";
        // A blank is literal only when another byte follows on its line; one just before CR LF or
        // at the very end becomes =20 or =09.
        bool literal = (byte >= 33 && byte <= 126 && c != '=') || (IsLineBlank(c) && !endsLine);
        // Room for the "=" of a soft line break after the byte.
        const auto breaksBefore = [&](std::size_t size) { return lineLength + size > MaxQpLine - 1; };
        // A literal byte starts a line when the line is empty or a soft break is about to precede
        // it. If the rest there starts with "." or "From ", that byte is escaped, so ".x" at a
        // line start becomes "=2Ex".
        if (literal && (lineLength == 0 || breaksBefore(1)) && StartsRiskyLine(bytes.substr(i)))
            literal = false;
        const std::size_t size = literal ? 1 : 3;
        // Breaks before a byte that would take the line past 75 characters, leaving room for the
        // '=': at length 73 an escape moves to a new line, while a literal still fits at length
        // 74.
        if (breaksBefore(size)) {
            out += "=\r\n";
            lineLength = 0;
        }
        if (literal) {
            out += c;
        } else {
            out += '=';
            out += Hex[byte >> 4];
            out += Hex[byte & 0x0f];
        }
        lineLength += size;
    }
    // The last line of a mail gains a line end on the way: a soft one here makes it decode to nothing.
    if (!(bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") && !bytes.empty())
        out += "=\r\n";
    return out;
}

// An empty body passes; any other must end with CR LF. lineStart marks where the current line
// begins, and each CR must be followed by LF and must end a line that has no blank before the CR
// and no risky start.
bool TravelsAsItStands(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    if (bytes.size() < 2 || bytes.substr(bytes.size() - 2) != "\r\n")
        return false;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            if (i + 1 >= bytes.size() || bytes[i + 1] != '\n')
                return false;
            if (i > lineStart && IsLineBlank(bytes[i - 1]))
                return false;
            if (StartsRiskyLine(bytes.substr(lineStart, i - lineStart)))
                return false;
            ++i;
            lineStart = i + 1;
            continue;
        }
        // i - lineStart is the position within the line, so a line of 998 characters passes and
        // one of 999 fails. A lone LF, a control other than tab, or a byte above 126 also fails
        // the check.
        if (c == '\n' || (byte < 32 && c != '\t') || byte > 126 || i - lineStart >= MaxLine)
            return false;
    }
    return true;
}

// Tries the cheapest first: the bytes unchanged, then quoted-printable. It falls back to Base64
// with an empty text when the type is not textual or quoted-printable is not strictly smaller.
CEncodedBody EncodeBody(std::string_view contentType, std::string_view bytes)
{
    if (!IsTextualType(contentType))
        return {};
    if (TravelsAsItStands(bytes))
        return {TransferEncoding::SevenBit, std::string(bytes)};
    std::string quoted = QuotedPrintable(bytes);
    if (quoted.size() < EncodedSize(bytes.size()))
        return {TransferEncoding::QuotedPrintable, std::move(quoted)};
    return {};
}

} // namespace lw

namespace lw {

// For Base64 the body's text is empty, so the size comes from EncodedSize of the raw length
// instead.
std::size_t EncodedBodySize(std::string_view contentType, std::string_view bytes)
{
    const CEncodedBody body = EncodeBody(contentType, bytes);
    return body.encoding == TransferEncoding::Base64 ? EncodedSize(bytes.size()) : body.text.size();
}

} // namespace lw
