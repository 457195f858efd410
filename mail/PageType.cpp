/*
 * Picks the content type a stored page is served with. A declared type that names something
 * specific is kept exactly as given. A missing or generic one gives way first to the type the
 * leading bytes show, then to the type the URL path's extension names. If neither helps, the
 * declared generic type is returned, or an empty string when none was declared. Case is folded for
 * ASCII letters only.
 */
#include "mail/PageType.h"

#include <algorithm>
#include <array>
#include <utility>

namespace lw {
namespace {

std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view TypeFromBytes(std::string_view bytes)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> Signatures{{
        {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"%PDF-", "application/pdf"},
    }};
    // The first signature the bytes start with decides the type.
    for (const auto& [signature, type] : Signatures) {
        if (StartsWith(bytes, signature))
            return type;
    }
    // HTML: its first tag, after blanks and a byte order mark.
    std::string_view text = bytes;
    if (StartsWith(text, "\xef\xbb\xbf"))
        text.remove_prefix(3);
    const std::size_t first = text.find_first_not_of(" \t\r\n\f");
    if (first == std::string_view::npos)
        return {};
    // Sixteen characters hold the longest tag, "<!doctype html" (14), so case need not be folded
    // past that.
    const std::string head = Lower(text.substr(first, 16));
    // A text that opens with a comment counts as HTML too.
    for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<!--", "<title"}) {
        if (StartsWith(head, tag))
            return "text/html";
    }
    return {};
}

std::string_view TypeFromExtension(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = url.find("://");
    const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (path == std::string_view::npos)
        return {};
    // A URL ending in "/" gives an empty name, which has no dot, so the result is empty.
    const std::string_view name = url.substr(url.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> Extensions{{
        {"htm", "text/html"},
        {"html", "text/html"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"pdf", "application/pdf"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"txt", "text/plain"},
        {"json", "application/json"},
        {"xml", "application/xml"},
        {"zip", "application/zip"},
    }};
    // Compared in lower case: "A.PNG" matches "png".
    const std::string extension = Lower(name.substr(dot + 1));
    for (const auto& [known, type] : Extensions) {
        if (extension == known)
            return type;
    }
    return {};
}

} // namespace

std::string PageContentType(std::string_view declared, std::string_view bytes, std::string_view url)
{
    // Parameters after ';' are ignored for the test, but a specific type comes back whole,
    // parameters included.
    const std::string lower = Lower(declared.substr(0, declared.find(';')));
    const bool generic = lower.empty() || lower == "application/octet-stream" ||
                         lower == "binary/octet-stream" || lower == "application/unknown";
    if (!generic)
        return std::string(declared);
    if (const std::string_view type = TypeFromBytes(bytes); !type.empty())
        return std::string(type);
    if (const std::string_view type = TypeFromExtension(url); !type.empty())
        return std::string(type);
    // A declared type that is only parameters (";charset=x") lowers to empty, so nothing is
    // returned.
    return lower.empty() ? std::string() : std::string(declared);
}

} // namespace lw
