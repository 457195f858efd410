/*
 * Finds the images a page shows and the URL a browser would fetch for each. FindPageImages decodes
 * and parses the page and resolves <base href>. Collect then walks the tree depth first and hands
 * each image to a CImageList, which drops empty and repeated URLs, so the result keeps document
 * order. The url()s of the style sheets are appended last. For <img> and <picture>, the srcset is
 * parsed into candidates and the width shown is taken from sizes, width or the screen. Choose then
 * takes the smallest candidate that fills that width.
 */
#include "shrink/PageImages.h"

#include "resources/AsciiCase.h"
#include "shrink/PageCharset.h"
#include "shrink/StyleImages.h"
#include "shrink/WebUrl.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace lw {
namespace {

// A CSS pixel per em, as browsers default.
constexpr double EmPixels = 16;

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsHtmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsHtmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// Only a whole string is accepted: from_chars stops at the first byte it cannot read, so "480w" or
// "10 " fail rather than giving 480 or 10. A leading '+' is refused too.
std::optional<double> Number(std::string_view text)
{
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Choose ranks a candidate by width or by density, never both, depending on whether any entry in
// its list has a w descriptor.
struct Candidate
{
    std::string url;
    double width = 0;   // w descriptor, 0 when none
    double density = 1; // x descriptor
};

// A srcset attribute's candidates, read as browsers read it: URLs may hold commas, and a
// descriptor list ends at a comma outside parentheses.
std::vector<Candidate> SrcsetCandidates(std::string_view srcset)
{
    // Example: "a.jpg 480w, b,c.jpg 2x" gives a.jpg with width 480, then b,c.jpg with density 2.
    // The URL runs to the next white space, so its comma stays, while the descriptors run to the
    // next comma outside parentheses.
    std::vector<Candidate> candidates;
    std::size_t i = 0;
    while (i < srcset.size()) {
        while (i < srcset.size() && (IsHtmlSpace(srcset[i]) || srcset[i] == ','))
            ++i;
        const std::size_t start = i;
        while (i < srcset.size() && !IsHtmlSpace(srcset[i]))
            ++i;
        std::string_view url = srcset.substr(start, i - start);
        Candidate candidate;
        // Commas ending the URL are separators. The candidate then has no descriptors and keeps
        // width 0 and density 1.
        if (url.ends_with(',')) {
            while (url.ends_with(','))
                url.remove_suffix(1);
        } else {
            const std::size_t descriptorsStart = i;
            int depth = 0;
            while (i < srcset.size() && (srcset[i] != ',' || depth > 0)) {
                depth += srcset[i] == '(' ? 1 : srcset[i] == ')' ? -1 : 0;
                ++i;
            }
            const std::string descriptors(Trim(srcset.substr(descriptorsStart, i - descriptorsStart)));
            // Descriptors are split on single spaces, and each word is read as a number followed
            // by one unit letter. Other units and numbers that are unreadable or not positive are
            // ignored, so "0w" or "1.5q" leave the defaults.
            for (std::size_t d = 0; d < descriptors.size();) {
                const std::size_t end = std::min(descriptors.find(' ', d), descriptors.size());
                const std::string_view word = std::string_view(descriptors).substr(d, end - d);
                if (word.size() > 1) {
                    const auto value = Number(word.substr(0, word.size() - 1));
                    if (value && *value > 0 && word.back() == 'w')
                        candidate.width = *value;
                    else if (value && *value > 0 && word.back() == 'x')
                        candidate.density = *value;
                }
                // After the last word `end` equals the size, so `d` passes it and the loop ends.
                d = end + 1;
            }
        }
        if (!url.empty())
            candidates.push_back({std::string(url), candidate.width, candidate.density});
    }
    return candidates;
}

// A CSS length in pixels on a screen `viewport` pixels wide; nothing for what cannot be known
// without layout (calc, percentages).
std::optional<double> LengthPixels(std::string_view length, double viewport)
{
    // Example on a screen 800 wide: "50vw" gives 400, "2em" and "2rem" give 32, and "120px" gives
    // 120; "50%" and "calc(...)" give nothing.
    length = Trim(length);
    const std::string lower = AsciiLowered(length);
    const auto unit = [&lower](std::string_view suffix) -> std::optional<double> {
        if (!lower.ends_with(suffix))
            return std::nullopt;
        return Number(std::string_view(lower).substr(0, lower.size() - suffix.size()));
    };
    if (const auto px = unit("px"))
        return *px;
    if (const auto vw = unit("vw"))
        return *vw * viewport / 100;
    if (const auto rem = unit("rem"))
        return *rem * EmPixels;
    if (const auto em = unit("em"))
        return *em * EmPixels;
    // A bare zero is the one unitless length CSS allows.
    if (lower == "0")
        return 0.0;
    return std::nullopt;
}

// Whether a media condition holds on a screen `viewport` wide. Only width conditions (and
// "and" of them) are judged; anything else is taken not to hold.
bool MediaMatches(std::string_view condition, double viewport)
{
    // Example on a screen 800 wide: "(max-width: 600px)" fails because 800 > 600, and "screen and
    // (min-width: 40em)" holds because 40em is 640. Words outside the parentheses, such as "screen
    // and", are not checked.
    const std::string lower = AsciiLowered(Trim(condition));
    if (lower.empty() || lower == "all" || lower == "screen")
        return true;
    std::size_t i = 0;
    bool any = false;
    while ((i = lower.find('(', i)) != std::string::npos) {
        const std::size_t close = lower.find(')', i);
        if (close == std::string::npos)
            return false;
        const std::string feature = lower.substr(i + 1, close - i - 1);
        const std::size_t colon = feature.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string name(Trim(std::string_view(feature).substr(0, colon)));
        const auto value = LengthPixels(std::string_view(feature).substr(colon + 1), viewport);
        if (!value)
            return false;
        if (name == "max-width" && viewport > *value)
            return false;
        if (name == "min-width" && viewport < *value)
            return false;
        // Any feature other than a width fails the whole condition, even after width features that
        // held.
        if (name != "max-width" && name != "min-width")
            return false;
        any = true;
        i = close + 1;
    }
    // A condition with no parenthesised feature, or with "or" or a comma between queries, is not
    // judged and counts as not holding.
    return any && lower.find(" or ") == std::string::npos && lower.find(',') == std::string::npos;
}

// The width the sizes attribute gives on a screen `viewport` wide.
std::optional<double> SizesWidth(std::string_view sizes, double viewport)
{
    // Entries are split at commas outside parentheses, and the pass with `i` equal to the size
    // closes the last entry. Example on a screen 800 wide: "(max-width: 600px) 100vw, 50vw" skips
    // the first entry because its media fails and returns 400 from the second.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i <= sizes.size(); ++i) {
        if (i < sizes.size() && sizes[i] != ',') {
            depth += sizes[i] == '(' ? 1 : sizes[i] == ')' ? -1 : 0;
            continue;
        }
        if (i < sizes.size() && depth > 0)
            continue;
        const std::string_view entry = Trim(sizes.substr(start, i - start));
        start = i + 1;
        if (entry.empty())
            continue;
        // The length is whatever follows the last white space or ')', so "(max-width:600px)50vw"
        // still splits into media and length.
        const std::size_t lastSpace = entry.find_last_of(" \t\n)");
        const std::string_view length =
            lastSpace == std::string_view::npos ? entry : entry.substr(lastSpace + 1);
        const std::string_view media =
            lastSpace == std::string_view::npos ? std::string_view() : entry.substr(0, lastSpace + 1);
        if (!media.empty() && !MediaMatches(media, viewport))
            continue;
        // "auto" gives nothing, so ShownWidth falls back to the width attribute.
        if (AsciiLowered(length) == "auto")
            return std::nullopt;
        if (const auto pixels = LengthPixels(length, viewport))
            return pixels;
        return viewport; // calc() and the like: as wide as the screen
    }
    return std::nullopt;
}

// Blank values and data: URLs are passed over, so a data: value in an earlier-listed attribute
// does not hide a real URL in a later one. The empty string returned otherwise is a static, so the
// returned reference stays valid.
const std::string& FirstOf(const CHtmlNode& node, std::initializer_list<std::string_view> names)
{
    for (const std::string_view name : names) {
        const std::string& value = node.Attribute(name);
        if (!Trim(value).empty() && !AsciiLowered(Trim(value)).starts_with("data:"))
            return value;
    }
    static const std::string None;
    return None;
}

const std::string& Srcset(const CHtmlNode& node)
{
    return FirstOf(node, {"data-srcset", "data-lazy-srcset", "srcset"});
}

// The candidate a browser would fetch to fill `shown` pixels.
PageImage Choose(std::vector<Candidate> candidates, const std::string& fallback, double shown,
                 std::string_view baseUrl)
{
    // Width mode applies when any candidate has a w descriptor; then density candidates are
    // dropped and the fallback is not added. Otherwise the fallback joins as a 1x candidate, and
    // the first candidate at or above 1x is taken.
    const bool byWidth =
        std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.width > 0; });
    if (!byWidth && !Trim(fallback).empty())
        candidates.push_back({fallback, 0, 1});
    std::erase_if(candidates, [byWidth](const Candidate& c) { return byWidth != (c.width > 0); });
    if (candidates.empty())
        return {};
    const auto size = [byWidth](const Candidate& c) { return byWidth ? c.width : c.density; };
    const double wanted = byWidth ? shown : 1.0;
    // Example: 400w, 1600w and 800w with shown 600 sort to 400, 800 and 1600, and 800w is the
    // first to fill it. With shown 2000 none fills, so the largest, 1600w, is taken. The stable
    // sort keeps the earlier of two equal candidates.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&size](const Candidate& a, const Candidate& b) { return size(a) < size(b); });
    const auto fills = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) { return size(c) >= wanted; });
    const Candidate& chosen = fills != candidates.end() ? *fills : candidates.back();
    // The shown width is truncated to whole pixels.
    return {FetchableWebUrl(baseUrl, chosen.url), static_cast<int>(shown)};
}

double ShownWidth(const CHtmlNode& image, std::string_view sizes, double viewport)
{
    // Both results are capped at the screen width. Example: width="1200" on a screen 800 wide
    // gives 800; with neither sizes nor width, the result is the whole screen.
    if (const auto fromSizes = SizesWidth(sizes, viewport))
        return std::min(*fromSizes, viewport);
    if (const auto width = Number(Trim(image.Attribute("width"))); width && *width > 0)
        return std::min(*width, viewport);
    return viewport;
}

PageImage ChosenForImg(const CHtmlNode& img, std::string_view baseUrl, double viewport)
{
    const std::string& sizes = FirstOf(img, {"data-sizes", "sizes"});
    const double shown = ShownWidth(img, sizes, viewport);
    return Choose(SrcsetCandidates(Srcset(img)),
                  FirstOf(img, {"data-src", "data-lazy-src", "data-original", "src"}), shown, baseUrl);
}

PageImage ChosenForPicture(const CHtmlNode& picture, std::string_view baseUrl, double viewport)
{
    // Only the first <img> descendant counts. It gives the fallback and, when a <source> has no
    // sizes of its own, the sizes and width used for that source.
    const CHtmlNode* img = nullptr;
    for (const CHtmlNode* child : picture.Descendants("img")) {
        img = child;
        break;
    }
    // Sources are tried in child order, and the first that passes its media and type checks and
    // yields a URL wins. A type outside image/ is skipped, and any image type is accepted.
    for (const auto& child : picture.Children()) {
        if (!child->Is("source") || Srcset(*child).empty())
            continue;
        if (child->HasAttribute("media") && !MediaMatches(child->Attribute("media"), viewport))
            continue;
        const std::string type = AsciiLowered(Trim(child->Attribute("type")));
        if (!type.empty() && !type.starts_with("image/"))
            continue;
        const std::string& sizes = child->HasAttribute("sizes") || img == nullptr ? child->Attribute("sizes")
                                                                                  : img->Attribute("sizes");
        const double shown = ShownWidth(img != nullptr ? *img : *child, sizes, viewport);
        PageImage chosen = Choose(SrcsetCandidates(Srcset(*child)), {}, shown, baseUrl);
        if (!chosen.url.empty())
            return chosen;
    }
    // When no source gives a URL, the <img> is chosen as an ordinary image, or nothing when there
    // is none.
    return img != nullptr ? ChosenForImg(*img, baseUrl, viewport) : PageImage{};
}

bool IsIconLink(const CHtmlNode& link)
{
    // Appended, not " " + text: GCC 12 at -O3 warns wrongly (-Wrestrict) about that form.
    std::string rel = " ";
    // Spaces pad rel on both sides so only a whole "icon" token matches: "shortcut icon" does, and
    // "apple-touch-icon" does not.
    rel.append(AsciiLowered(link.Attribute("rel"))).append(" ");
    return rel.find(" icon ") != std::string::npos;
}

// Adds to a vector owned by the caller, which must outlive the list. Empty URLs are dropped. A URL
// already present is not added again, so its first occurrence and that occurrence's shownWidth are
// kept; the check is a linear scan.
class CImageList
{
public:
    explicit CImageList(std::vector<PageImage>& images) : m_images(images) {}

    void Add(PageImage image)
    {
        if (image.url.empty())
            return;
        if (std::any_of(m_images.begin(), m_images.end(),
                        [&image](const PageImage& i) { return i.url == image.url; }))
            return;
        m_images.push_back(std::move(image));
    }

    void AddUrls(const std::vector<std::string>& urls)
    {
        for (const std::string& url : urls)
            Add({url, 0});
    }

private:
    std::vector<PageImage>& m_images;
};

// Children are visited depth first, and each image is added before its descendants, which keeps
// document order. The style attribute is read on every element, <style> and <picture> included.
void Collect(const CHtmlNode& node, std::string_view baseUrl, double viewport, CImageList& list)
{
    for (const auto& child : node.Children()) {
        const CHtmlNode& element = *child;
        if (!element.IsElement())
            continue;
        if (element.HasAttribute("style"))
            list.AddUrls(StyleImageUrls(element.Attribute("style"), baseUrl));
        // The content of <style> is CSS, not markup, so its children are not walked.
        if (element.Is("style")) {
            list.AddUrls(StyleImageUrls(element.TextContent(), baseUrl));
            continue;
        }
        if (element.Is("picture")) {
            list.Add(ChosenForPicture(element, baseUrl, viewport));
            continue; // its <img> is one of its choices, not another image
        }
        if (element.Is("img"))
            list.Add(ChosenForImg(element, baseUrl, viewport));
        else if (element.Is("video"))
            list.Add({FetchableWebUrl(baseUrl, element.Attribute("poster")), 0});
        else if (element.Is("input") && AsciiLowered(element.Attribute("type")) == "image")
            list.Add({FetchableWebUrl(baseUrl, element.Attribute("src")), 0});
        else if (element.Is("link") && IsIconLink(element))
            list.Add({FetchableWebUrl(baseUrl, element.Attribute("href")), 0});
        else if (element.Is("image"))
            list.Add({FetchableWebUrl(baseUrl, FirstOf(element, {"href", "xlink:href"})), 0});
        else if (element.HasAttribute("background") && element.IsElement())
            list.Add({FetchableWebUrl(baseUrl, element.Attribute("background")), 0});
        Collect(element, baseUrl, viewport, list);
    }
}

} // namespace

std::string DocumentBaseUrl(const CHtmlNode& root, std::string_view pageUrl)
{
    // Only the first <base> with an href counts. When it does not resolve, the page URL is used
    // and later <base> tags are not tried.
    for (const CHtmlNode* base : root.Descendants("base")) {
        if (!base->HasAttribute("href"))
            continue;
        std::string resolved = AbsoluteWebUrl(pageUrl, base->Attribute("href"));
        if (!resolved.empty())
            return resolved;
        break;
    }
    return std::string(pageUrl);
}

PageImage ChosenImage(const CHtmlNode& element, std::string_view baseUrl, int widthBound)
{
    // A bound of zero or less is taken as a screen 1 pixel wide.
    const double viewport = std::max(1, widthBound);
    if (element.Is("picture"))
        return ChosenForPicture(element, baseUrl, viewport);
    return ChosenForImg(element, baseUrl, viewport);
}

std::vector<PageImage> FindPageImages(const CHtmlNode& root, std::string_view pageUrl,
                                      const std::vector<StyleSheetText>& sheets, int widthBound)
{
    std::vector<PageImage> images;
    CImageList list(images);
    const std::string base = DocumentBaseUrl(root, pageUrl);
    Collect(root, base, std::max(1, widthBound), list);
    // Style sheet url()s resolve against each sheet's own URL, not the page's base.
    for (const StyleSheetText& sheet : sheets)
        list.AddUrls(StyleImageUrls(sheet.text, sheet.url));
    return images;
}

std::vector<PageImage> FindPageImages(std::string_view html, std::string_view pageUrl,
                                      std::string_view contentType, const std::vector<StyleSheetText>& sheets,
                                      int widthBound)
{
    // The parsed tree is held only for this call; the returned images own copies of their URLs.
    const auto root = ParseHtml(PageToUtf8(html, contentType));
    return FindPageImages(*root, pageUrl, sheets, widthBound);
}

} // namespace lw
