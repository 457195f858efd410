/*
 * Turns a page's bytes into UTF-8 text. DeclaredCharset looks for a label in a fixed order: a byte
 * order mark, then the HTTP content type's charset parameter, then a charset inside a <meta> tag
 * within the first MetaScanBytes bytes. PageToUtf8 maps that label to the one browsers use and
 * guesses when there is none. It copies UTF-8 through unchanged when it can and otherwise decodes
 * with a Qt QStringDecoder. Labels are compared in lower case, so the helpers lower what they
 * scan.
 */
#include "shrink/PageCharset.h"

#include "resources/AsciiCase.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringEncoder>

namespace lw {
namespace {

// Browsers look for <meta charset> in the first 1024 bytes; pages put it a little later often
// enough (after a long comment or <title>) that a wider look pays.
constexpr std::size_t MetaScanBytes = 4096;

bool IsCharsetByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

// The charset named after "charset" at `at` in `text`: `charset=NAME`, quoted or not.
std::string CharsetAfter(std::string_view text, std::size_t at)
{
    // 7 is the length of "charset", and `at` points at its first letter. Example: in "text/html;
    // charset=\"Shift_JIS\"" the quote after '=' is skipped and the name stops at the closing
    // quote, giving "shift_jis".
    std::size_t i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // Without '=' the word is not a charset parameter, and the empty result tells the caller to
    // look further.
    if (i >= text.size() || text[i] != '=')
        return {};
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '"' || text[i] == '\''))
        ++i;
    std::size_t end = i;
    while (end < text.size() && IsCharsetByte(text[end]))
        ++end;
    return AsciiLowered(text.substr(i, end - i));
}

std::string MetaCharset(std::string_view bytes)
{
    const std::string head = AsciiLowered(bytes.substr(0, MetaScanBytes));
    for (std::size_t meta = head.find("<meta"); meta != std::string::npos;
         meta = head.find("<meta", meta + 5)) {
        const std::size_t end = head.find('>', meta);
        // An unclosed last tag runs to the end of the scanned head. The first "charset" in a tag
        // covers both <meta charset=...> and content="text/html; charset=..." because CharsetAfter
        // skips the quote after '='.
        const std::string_view tag =
            std::string_view(head).substr(meta, end == std::string::npos ? end : end - meta);
        const std::size_t charset = tag.find("charset");
        if (charset == std::string_view::npos)
            continue;
        std::string name = CharsetAfter(tag, charset);
        if (!name.empty())
            return name;
    }
    return {};
}

bool IsValidUtf8(std::string_view text)
{
    // Stateless makes the whole input one chunk, so an incomplete sequence at its end counts as an
    // error. Empty input is valid.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    return !decoder.hasError();
}

std::string Utf8Of(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return {utf8.constData(), static_cast<std::size_t>(utf8.size())};
}

} // namespace

std::string DeclaredCharset(std::string_view bytes, std::string_view contentType)
{
    // A byte order mark outranks any header or meta label.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return "utf-8";
    if (bytes.starts_with("\xFF\xFE"))
        return "utf-16le";
    if (bytes.starts_with("\xFE\xFF"))
        return "utf-16be";
    const std::string type = AsciiLowered(contentType);
    if (const std::size_t at = type.find("charset"); at != std::string::npos) {
        std::string name = CharsetAfter(type, at);
        if (!name.empty())
            return name;
    }
    return MetaCharset(bytes);
}

std::string PageToUtf8(std::string_view bytes, std::string_view contentType)
{
    std::string charset = DeclaredCharset(bytes, contentType);
    // A page that says UTF-16 in its own ASCII bytes cannot be UTF-16: browsers read it as UTF-8.
    if ((charset == "utf-16" || charset.starts_with("utf-16")) && !bytes.starts_with("\xFF\xFE") &&
        !bytes.starts_with("\xFE\xFF"))
        charset = "utf-8";
    // Latin-1 and ASCII labels mean windows-1252 on the web.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii")
        charset = "windows-1252";
    // When nothing is declared, valid UTF-8 (empty input included) is UTF-8 and anything else is
    // windows-1252.
    if (charset.empty())
        charset = IsValidUtf8(bytes) ? "utf-8" : "windows-1252";
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // UTF-8 that needs no decoding is copied, with any BOM dropped and the rest kept as it is.
    // Invalid UTF-8 without a BOM goes on to the decoder below.
    if (charset == "utf-8" || charset == "utf8") {
        if (bytes.starts_with("\xEF\xBB\xBF"))
            return std::string(bytes.substr(3));
        if (IsValidUtf8(bytes))
            return std::string(bytes);
    }
    // Qt looks the label up by name, and an unknown label leaves the decoder invalid. Windows-1252
    // is tried next, and the built-in Latin-1 last.
    QStringDecoder decoder(charset.c_str());
    if (!decoder.isValid())
        decoder = QStringDecoder("windows-1252");
    if (!decoder.isValid())
        decoder = QStringDecoder(QStringDecoder::Latin1);
    return Utf8Of(decoder.decode(view));
}

} // namespace lw
