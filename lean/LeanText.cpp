/*
 * Gives the lean request and reply texts their shared pieces: hex encoding, bounded decimal
 * numbers, checks for words and field names, and the line splitting that both reading and signing
 * rest on. TextLines turns a body into lines, ParseFieldLine reads each "name: value", and
 * FindSignedBlock rebuilds from those lines the exact LF-ended text that was signed. The composing
 * side makes that same text with AppendField calls closed by AppendSignature. Both sides work on
 * lines stripped of CR and trailing blanks, so a mail program that adds CR LF or trailing spaces
 * leaves the signed text unchanged.
 */
#include "lean/LeanText.h"

#include <limits>

namespace lw::lean {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr std::string_view SignatureField = "signature";

} // namespace

std::string HexText(const std::uint8_t* bytes, std::size_t size)
{
    // Each byte becomes two digits, high nibble first, so 0x3f gives "3f". The string is sized up
    // front, so each index is written exactly once.
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = Digits[bytes[i] >> 4];
        text[2 * i + 1] = Digits[bytes[i] & 0x0f];
    }
    return text;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsLowerHex(std::string_view text, std::size_t size)
{
    if (text.size() != size)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string_view TrimBlanks(std::string_view text)
{
    const auto isSpace = [](char c) { return IsBlank(c) || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t max)
{
    // At most 18 digits keeps the value below 10^18, so the multiply-add can never pass the int64
    // limit before the max check.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

bool IsFieldName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool IsWord(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Space, controls and DEL end a word, so a value can never split a line or a field. Bytes
        // above 0x7f pass.
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

std::string Shown(std::string_view text)
{
    constexpr std::size_t Most = 80;
    std::string shown;
    // Only the first 80 bytes are looked at. Controls become '?' so a value cannot start a new log
    // line, and "..." marks a cut.
    for (char c : text.substr(0, Most)) {
        const auto byte = static_cast<unsigned char>(c);
        shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
    if (text.size() > Most)
        shown += "...";
    return shown;
}

std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        // Only spaces separate words; a tab stays inside one.
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos)
            end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::optional<CFieldLine> ParseFieldLine(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // A value must follow the colon after a space, or be empty. "a:b" is rejected, while "page: 17
    // x" gives name "page" and value "17 x" once the leading spaces are dropped.
    if (!IsFieldName(name) || (!value.empty() && value.front() != ' '))
        return std::nullopt;
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    return CFieldLine{name, value};
}

std::vector<std::string_view> TextLines(std::string_view body)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last)
            end = body.size();
        std::string_view line = body.substr(at, end - at);
        // CR and trailing blanks are cut so that CR LF and LF bodies yield the same lines, and so
        // the same signed text.
        while (!line.empty() && (line.back() == '\r' || IsBlank(line.back())))
            line.remove_suffix(1);
        // The piece after a final LF is empty and dropped: "a\nb\n" gives "a" and "b". An empty
        // line in the middle is kept.
        if (!last || !line.empty())
            lines.push_back(line);
        if (last)
            break;
        at = end + 1;
    }
    return lines;
}

bool HoldsVersionLine(std::string_view body, std::string_view versionLine)
{
    for (std::string_view line : TextLines(body))
        if (line == versionLine)
            return true;
    return false;
}

std::optional<CSignedBlock> FindSignedBlock(std::string_view body, std::string_view versionLine,
                                            std::string& why)
{
    const std::vector<std::string_view> lines = TextLines(body);
    std::size_t at = 0;
    // Lines before the version line, such as a mail program's preamble, are skipped.
    while (at < lines.size() && lines[at] != versionLine)
        ++at;
    if (at == lines.size()) {
        why = "no \"" + std::string(versionLine) + "\" line";
        return std::nullopt;
    }
    CSignedBlock block;
    // The signed text is rebuilt from the trimmed lines with LF ends, matching what the composing
    // side signed, whatever line ends the mail now has.
    block.signedText.append(versionLine).push_back('\n');
    for (++at; at < lines.size(); ++at) {
        const std::string_view line = lines[at];
        const auto field = ParseFieldLine(line);
        // The first signature field line closes the block. Every other line, even one that is not
        // a field line, is signed and kept in fields.
        if (field && field->name == SignatureField) {
            block.signature = field->value;
            block.after.assign(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines.end());
            return block;
        }
        block.fields.push_back(line);
        block.signedText.append(line).push_back('\n');
    }
    why = "no signature line";
    return std::nullopt;
}

void AppendField(std::string& text, std::string_view name, std::string_view value)
{
    text.append(name).push_back(':');
    // An empty value is written as "name:" with no blank, which ParseFieldLine reads back as an
    // empty value.
    if (!value.empty())
        text.append(" ").append(value);
    text.push_back('\n');
}

void AppendSignature(std::string& text, const CKey& key)
{
    // The signature covers all of text so far, so this must be the last line appended; anything
    // added after it falls outside the signed block.
    AppendField(text, SignatureField, Signature(key, text));
}

} // namespace lw::lean
