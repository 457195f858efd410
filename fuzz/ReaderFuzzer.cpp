// Reader extraction and the image finder under arbitrary pages (the robot reads any page on the
// web). A first byte below 0x20 picks the charset the HTTP type names (pages start otherwise). An article,
// when one is found, is a whole UTF-8 page that says so, with no script, and links and images only to web
// addresses; every image found is an absolute web address.
#include "shrink/ArticleExtractor.h"
#include "shrink/PageImages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool condition, const char* what, std::string_view text)
{
    if (!condition) {
        std::fprintf(stderr, "reader: %s: \"%.*s\"\n", what,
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

// Each value of href="..." and src="..." in the article's tags (text and attribute values
// carry '<' and '>' only escaped, so a tag runs from '<' to the next '>').
void CheckAddresses(const std::string& article)
{
    for (std::size_t open = article.find('<'); open != std::string::npos;
         open = article.find('<', open + 1)) {
        const std::size_t close = article.find('>', open);
        Check(close != std::string::npos, "a tag never closed", std::string_view(article).substr(open));
        const std::string_view tag = std::string_view(article).substr(open, close - open);
        for (const std::string_view attribute : {" href=\"", " src=\""}) {
            for (std::size_t at = tag.find(attribute); at != std::string_view::npos;
                 at = tag.find(attribute, at + 1)) {
                const std::string_view value = tag.substr(at + attribute.size());
                Check(value.starts_with("http://") || value.starts_with("https://"),
                      "an address that is not a web address", tag);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::string_view Types[] = {"text/html",
                                                 "text/html; charset=utf-8",
                                                 "text/html; charset=windows-1252",
                                                 "text/html; charset=shift_jis",
                                                 "text/html; charset=utf-16le",
                                                 "text/html; charset=koi8-r",
                                                 "text/html; charset=no-such-charset",
                                                 "text/html; charset=\"gb18030\""};
    const std::string_view type = size > 0 && data[0] < 0x20 ? Types[data[0] % std::size(Types)] : Types[0];
    const std::string_view page(reinterpret_cast<const char*>(data), size);

    if (const auto article = lw::ExtractArticle(page, "http://fuzz.example/dir/page.html", type)) {
        Check(article->starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"), "article head",
              *article);
        Check(IsUtf8(*article), "article not UTF-8", *article);
        Check(article->find("<script") == std::string::npos, "script in the article", *article);
        CheckAddresses(*article);
    }
    for (const lw::PageImage& image : lw::FindPageImages(page, "http://fuzz.example/dir/page.html", type)) {
        Check(image.url.starts_with("http://") || image.url.starts_with("https://"),
              "image not a web address", image.url);
        Check(image.url.find('#') == std::string::npos, "image address with a fragment", image.url);
    }
    return 0;
}
