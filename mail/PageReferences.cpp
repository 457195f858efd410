/*
 * Works out which URLs an HTML page or a style sheet refers to, so that the reply parts the page
 * uses can be told from the rest. HtmlReferences walks the start tags with ReadTag, collects src,
 * srcset candidates, stylesheet and icon links and style texts, and hands style texts to
 * StyleUrls. Every reference goes through AddResolved, which resolves it against the page or its
 * first base and normalises it with ComparableWebUrl, so both sides compare as equal strings.
 * PartsThePageUses matches each part's normalised URL against that set and widens the set with the
 * references of every matching style sheet until a pass finds nothing new.
 */
#include "mail/PageReferences.h"

#include "mail/PageType.h"
#include "resources/AsciiCase.h"
#include "shrink/PageImages.h"
#include "shrink/StyleImages.h"

#include <QString>
#include <QUrl>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace lw {
namespace {

bool IsHtmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view TrimHtmlSpace(std::string_view text)
{
    while (!text.empty() && IsHtmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHtmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Encodes one code point as UTF-8 in one to four bytes. For example, 0xE9 gives 0xC3 0xA9. Its
// only caller passes values CharacterReference has already limited to Unicode scalar values.
void AppendUtf8(std::string& out, std::uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Takes the text between "&" and ";" and knows the five named references plus decimal and hex
// numbers. For example, "#x41" and "#65" both give 65 ("A"). Anything else gives nothing, and the
// caller then keeps the text as written.
std::optional<std::uint32_t> CharacterReference(std::string_view name)
{
    static constexpr std::pair<std::string_view, char> Named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : Named) {
        if (name == entity)
            return static_cast<std::uint32_t>(c);
    }
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // At most seven digits keeps the sum below 2^32, so it cannot wrap before the range check
    // below.
    if (digits.empty() || digits.size() > 7)
        return std::nullopt;
    std::uint32_t code = 0;
    for (const char c : digits) {
        // A hex letter counts from 10 after lowering, so "F" gives 15. Any other character,
        // including a hex letter in a decimal reference, rejects the whole reference.
        const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0      ? c - '0'
                          : hex && std::isxdigit(static_cast<unsigned char>(c)) ? AsciiLower(c) - 'a' + 10
                                                                                : -1;
        if (digit < 0)
            return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    // Zero, values above U+10FFFF and UTF-16 surrogates cannot be written as UTF-8 characters.
    if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return std::nullopt;
    return code;
}

// An attribute's value with its character references decoded (those a URL meets).
std::string DecodeCharacterReferences(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Only a ";" within ten characters of the "&" can close a reference, so a stray "&" in a
        // query string does not swallow the text that follows it. For example, "a&amp;b" gives
        // "a&b".
        const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        const auto code = semicolon != std::string_view::npos && semicolon - i <= 10
                              ? CharacterReference(text.substr(i + 1, semicolon - i - 1))
                              : std::nullopt;
        if (code) {
            AppendUtf8(out, *code);
            i = semicolon + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// One start tag, with its attributes in document order. Repeated attributes are all kept, and
// Attribute gives the first one.
struct CTag
{
    std::string name; // lower case
    std::vector<std::pair<std::string, std::string>> attributes;

    // The pointer refers into attributes and is good only while the tag lives unchanged.
    const std::string* Attribute(std::string_view wanted) const
    {
        for (const auto& [attribute, value] : attributes) {
            if (attribute == wanted)
                return &value;
        }
        return nullptr;
    }
};

// Reads the start tag at html[i] ('<' and a letter); gives the position after it.
std::size_t ReadTag(std::string_view html, std::size_t i, CTag& tag)
{
    const auto endsName = [](char c) { return IsHtmlSpace(c) || c == '>' || c == '/'; };
    std::size_t p = i + 1;
    const std::size_t nameStart = p;
    while (p < html.size() && !endsName(html[p]))
        ++p;
    tag.name = AsciiLowered(html.substr(nameStart, p - nameStart));
    // Each pass reads one attribute. Blanks and "/" between attributes are skipped, so a
    // self-closing slash becomes no attribute.
    for (;;) {
        while (p < html.size() && (IsHtmlSpace(html[p]) || html[p] == '/'))
            ++p;
        // A tag cut off by the end of the text ends the scan at the text's end.
        if (p >= html.size())
            return html.size();
        if (html[p] == '>')
            return p + 1;
        // Taking the first character unconditionally always moves p on, and makes a leading "="
        // part of the name.
        const std::size_t attributeStart = p++; // a name may begin with "="
        while (p < html.size() && !endsName(html[p]) && html[p] != '=')
            ++p;
        std::string name = AsciiLowered(html.substr(attributeStart, p - attributeStart));
        while (p < html.size() && IsHtmlSpace(html[p]))
            ++p;
        std::string_view value;
        // An attribute without "=" is stored with an empty value.
        if (p < html.size() && html[p] == '=') {
            ++p;
            while (p < html.size() && IsHtmlSpace(html[p]))
                ++p;
            if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
                const char quote = html[p++];
                // Without a closing quote, the value runs to the end of the text.
                const std::size_t end = std::min(html.find(quote, p), html.size());
                value = html.substr(p, end - p);
                p = std::min(end + 1, html.size());
            } else {
                const std::size_t valueStart = p;
                while (p < html.size() && !IsHtmlSpace(html[p]) && html[p] != '>')
                    ++p;
                value = html.substr(valueStart, p - valueStart);
            }
        }
        tag.attributes.emplace_back(std::move(name), DecodeCharacterReferences(value));
    }
}

// The URLs of a srcset attribute: each candidate's URL, without its descriptors.
void AddSrcsetUrls(std::string_view srcset, std::vector<std::string>& urls)
{
    std::size_t p = 0;
    while (p < srcset.size()) {
        while (p < srcset.size() && (IsHtmlSpace(srcset[p]) || srcset[p] == ','))
            ++p;
        const std::size_t start = p;
        while (p < srcset.size() && !IsHtmlSpace(srcset[p]))
            ++p;
        std::string_view url = srcset.substr(start, p - start);
        // A URL with a trailing comma carries no descriptors, so the scan resumes right after it.
        // For example, "a.jpg, b.jpg 2x" gives a.jpg and then b.jpg, and the " 2x" is skipped up
        // to the next comma or the end.
        if (!url.empty() && url.back() == ',') {
            while (!url.empty() && url.back() == ',')
                url.remove_suffix(1);
        } else {
            p = std::min(srcset.find(',', p), srcset.size()); // the descriptors
        }
        if (!url.empty())
            urls.emplace_back(url);
    }
}

// The URLs of url() and of @import "..." in a style sheet's text, as written.
std::vector<std::string> StyleUrls(std::string_view css)
{
    std::vector<std::string> urls;
    const std::string lower = AsciiLowered(css);
    // The quoted string after p, or (when `unquoted`) the text up to ")"; p ends on the closing
    // quote or ")". Nothing, and p unmoved, when neither is there.
    const auto readValue = [&css](std::size_t& p, bool unquoted) {
        std::size_t q = p;
        while (q < css.size() && IsHtmlSpace(css[q]))
            ++q;
        if (q < css.size() && (css[q] == '"' || css[q] == '\'')) {
            const char quote = css[q++];
            const std::size_t end = std::min(css.find(quote, q), css.size());
            p = end;
            return css.substr(q, end - q);
        }
        if (!unquoted)
            return std::string_view();
        const std::size_t end = std::min(css.find(')', q), css.size());
        p = end;
        return TrimHtmlSpace(css.substr(q, end - q));
    };
    // Assumes the lowered copy has the same offsets as css, since matches found in lower are read
    // from css.
    for (std::size_t i = 0; i < css.size(); ++i) {
        if (lower.compare(i, 2, "/*") == 0) {
            const std::size_t end = lower.find("*/", i + 2);
            // An unclosed comment hides the rest of the sheet.
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else if (lower.compare(i, 4, "url(") == 0) {
            std::size_t p = i + 4;
            if (const std::string_view value = readValue(p, true); !value.empty())
                urls.emplace_back(value);
            // p sits on the closing quote or ")", and the loop's ++i steps past it.
            i = p;
        } else if (lower.compare(i, 7, "@import") == 0) {
            // @import "x.css"; the url() form is met by the branch above in the next steps.
            std::size_t p = i + 7;
            if (const std::string_view value = readValue(p, false); !value.empty())
                urls.emplace_back(value);
            // If no quoted string follows, p is unmoved at i + 7, and i = p - 1 lets ++i resume
            // exactly after "@import".
            i = p - 1;
        }
    }
    return urls;
}

QUrl ParsedUrl(std::string_view text)
{
    // Bytes that are not UTF-8 as the request mail writes them, so that each stays itself.
    const std::string encoded = RequestUrl(text);
    return QUrl(QString::fromUtf8(encoded.data(), static_cast<qsizetype>(encoded.size())),
                QUrl::TolerantMode);
}

void AddResolved(const QUrl& base, std::string_view reference, std::set<std::string>& urls)
{
    reference = TrimHtmlSpace(reference);
    if (reference.empty())
        return;
    const QUrl relative = ParsedUrl(reference);
    if (!relative.isValid())
        return;
    const QByteArray resolved = base.resolved(relative).toEncoded();
    if (std::string url = ComparableWebUrl(std::string_view(resolved.constData(), resolved.size()));
        !url.empty())
        urls.insert(std::move(url));
}

// Checks each space-separated rel token, so "shortcut icon" matches on its "icon" token.
bool IsStyleSheetOrIcon(const std::string& rel)
{
    const std::string lower = AsciiLowered(rel);
    std::size_t p = 0;
    while (p < lower.size()) {
        while (p < lower.size() && IsHtmlSpace(lower[p]))
            ++p;
        const std::size_t start = p;
        while (p < lower.size() && !IsHtmlSpace(lower[p]))
            ++p;
        const std::string_view token = std::string_view(lower).substr(start, p - start);
        // "icon", "shortcut icon", "apple-touch-icon", "mask-icon", ...
        if (token == "stylesheet" || token.find("icon") != std::string_view::npos)
            return true;
    }
    return false;
}

// Compares the media type before any parameters, ignoring case and blanks. For example,
// "Text/HTML; charset=utf-8" matches "text/html".
bool IsType(std::string_view contentType, std::string_view type)
{
    return AsciiLowered(TrimHtmlSpace(contentType.substr(0, contentType.find(';')))) == type;
}

} // namespace

std::string ComparableWebUrl(std::string_view text)
{
    QUrl url = ParsedUrl(text);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) ||
        url.host().isEmpty())
        return {};
    url = url.adjusted(QUrl::RemoveFragment | QUrl::NormalizePathSegments);
    url.setScheme(scheme);
    if (url.port() == (scheme == QStringLiteral("http") ? 80 : 443))
        url.setPort(-1);
    if (url.path().isEmpty())
        url.setPath(QStringLiteral("/"));
    const QByteArray encoded = url.toEncoded();
    return {encoded.constData(), static_cast<std::size_t>(encoded.size())};
}

std::set<std::string> HtmlReferences(std::string_view html, std::string_view pageUrl)
{
    std::vector<std::string> references, styles;
    std::optional<std::string> base;
    const std::string lower = AsciiLowered(html);
    // Offsets found in the lowered copy are used on html itself when a tag is read.
    for (std::size_t i = lower.find('<'); i != std::string::npos; i = lower.find('<', i)) {
        if (lower.compare(i, 4, "<!--") == 0) {
            const std::size_t end = lower.find("-->", i + 4);
            // An unclosed comment ends the scan.
            i = end == std::string::npos ? lower.size() : end + 3;
            continue;
        }
        if (i + 1 >= lower.size() || std::isalpha(static_cast<unsigned char>(lower[i + 1])) == 0) {
            ++i; // an end tag, a declaration, or a "<" in the text
            continue;
        }
        CTag tag;
        i = ReadTag(html, i, tag);
        if (tag.name == "script" || tag.name == "style") {
            // Their text is no markup: a "<img" in a script's string is no image.
            const std::size_t end = std::min(lower.find("</" + tag.name, i), lower.size());
            if (tag.name == "style")
                styles.emplace_back(html.substr(i, end - i));
            i = end;
        }
        if (const std::string* src = tag.Attribute("src"))
            references.push_back(*src);
        // Every candidate, wherever it is written: the robot chooses one by the width it sends
        // for, which the gateway does not know.
        for (const char* name : {"srcset", "data-srcset", "data-lazy-srcset"}) {
            if (const std::string* srcset = tag.Attribute(name))
                AddSrcsetUrls(*srcset, references);
        }
        if (const std::string* style = tag.Attribute("style"))
            styles.push_back(*style);
        const std::string* href = tag.Attribute("href");
        const std::string* rel = tag.Attribute("rel");
        if (tag.name == "link" && href != nullptr && rel != nullptr && IsStyleSheetOrIcon(*rel))
            references.push_back(*href);
        if (tag.name == "base" && href != nullptr && !base)
            base = *href; // the first one is the document's
    }
    const QUrl page = ParsedUrl(pageUrl);
    // A base href may itself be relative, so it is resolved against the page first.
    const QUrl baseUrl = base ? page.resolved(ParsedUrl(TrimHtmlSpace(*base))) : page;
    std::set<std::string> urls;
    for (const std::string& reference : references)
        AddResolved(baseUrl, reference, urls);
    for (const std::string& style : styles) {
        for (const std::string& reference : StyleUrls(style))
            AddResolved(baseUrl, reference, urls);
    }
    // Every image as the robot's own finder names it (lazy attributes, pictures, posters, SVG
    // images, style url()s), so that no image it sends is refused for a form read differently here.
    for (const PageImage& image : FindPageImages(html, pageUrl))
        AddResolved(page, image.url, urls);
    return urls;
}

std::set<std::string> StyleReferences(std::string_view css, std::string_view styleUrl)
{
    // References in a sheet are resolved against the sheet's own URL, not the page that uses it.
    const QUrl base = ParsedUrl(styleUrl);
    std::set<std::string> urls;
    for (const std::string& reference : StyleUrls(css))
        AddResolved(base, reference, urls);
    for (const std::string& image : StyleImageUrls(css, styleUrl))
        AddResolved(base, image, urls);
    return urls;
}

// Gives one flag per part, in the order of parts. A page that is neither HTML nor CSS refers to
// nothing, so every flag stays false.
std::vector<bool> PartsThePageUses(std::string_view pageUrl, std::string_view page, std::string_view pageType,
                                   const std::vector<CReplyPage>& parts)
{
    std::vector<bool> used(parts.size(), false);
    std::set<std::string> references;
    if (IsType(pageType, "text/html"))
        references = HtmlReferences(page, pageUrl);
    else if (IsType(pageType, "text/css"))
        references = StyleReferences(page, pageUrl);
    // A stylesheet the page uses adds what it uses in turn, until nothing more is found.
    for (bool found = true; found;) {
        found = false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const CReplyPage& part = parts[i];
            // Parts already marked are skipped, so each pass either marks a new part or ends the
            // loop. That allows at most parts.size() + 1 passes. Two parts with the same
            // normalised URL are both marked.
            if (used[i] || references.count(ComparableWebUrl(part.url)) == 0)
                continue;
            used[i] = found = true;
            // Whether a part is a style sheet goes by the type PageContentType gives for it, not
            // only by its declared content type.
            if (IsType(PageContentType(part.contentType, part.content, part.url), "text/css")) {
                const std::set<std::string> more = StyleReferences(part.content, part.url);
                references.insert(more.begin(), more.end());
            }
        }
    }
    return used;
}

} // namespace lw
