// The lean page under arbitrary pages (the robot cleans any page on the web). A first byte below
// 0x20 picks the charset the HTTP type names. What comes out is UTF-8 and, read again as a
// browser reads it, runs nothing: no script, frame or plug-in element, no on… handler, no
// javascript: address; and its style text cannot end its <style> early.
#include "robot/LeanPage.h"
#include "shrink/HtmlTree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition, const char* what, std::string_view text)
{
    if (!condition) {
        std::fprintf(stderr, "lean page: %s: \"%.*s\"\n", what,
                     static_cast<int>(std::min<std::size_t>(text.size(), 2000)), text.data());
        std::abort();
    }
}

bool IsUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

bool StartsScript(const std::string& value)
{
    std::string lower;
    for (const char c : value) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f')
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower.starts_with("javascript:");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::string_view Types[] = {
        "text/html", "text/html; charset=utf-8", "text/html; charset=windows-1252",
        "text/html; charset=shift_jis", "text/html; charset=utf-16le"};
    const std::string_view type = size > 0 && data[0] < 0x20 ? Types[data[0] % std::size(Types)] : Types[0];
    const std::string_view page(reinterpret_cast<const char*>(data), size);

    const lw::CLeanPage lean(page, "http://fuzz.example/dir/page.html", type, 800);
    // As written before its sheets are known, and with none (data-* and blanks left out).
    for (const std::string& html : {lean.Html(), lean.Html({})}) {
        Check(IsUtf8(html), "not UTF-8", html);
        const auto root = lw::ParseHtml(html);
        for (const lw::CHtmlNode* element : root->Descendants()) {
            for (const std::string_view tag : {"script", "iframe", "frame", "embed", "object", "applet"})
                Check(!element->Is(tag), "an element that runs or loads something", html);
            for (const auto& [name, value] : element->Attributes()) {
                Check(!name.starts_with("on"), "an event handler", html);
                if (name == "href" || name == "src" || name == "action" || name == "formaction")
                    Check(!StartsScript(value), "a javascript: address", html);
            }
        }
    }
    for (const std::string& sheet : lean.StyleSheets())
        Check(sheet.starts_with("http://") || sheet.starts_with("https://"), "a sheet not on the web", sheet);
    for (const lw::PageImage& image : lean.Images({}))
        Check(image.url.starts_with("http://") || image.url.starts_with("https://"),
              "an image not on the web", image.url);
    return 0;
}
