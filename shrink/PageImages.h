// Every image a page shows, in every form pages name them today, as the URLs a browser would
// fetch: what the robot must send (and may shrink) so that the page shows whole.
#pragma once

#include "shrink/HtmlTree.h"

#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct PageImage
{
    std::string url;  // absolute http(s), no fragment
    int shownWidth{}; // CSS pixels the page shows it at, when the page says; 0 when unknown
};

struct StyleSheetText
{
    std::string url; // where it was served from: its url() references resolve against it
    std::string text;
};

// The images of the page `html` served from `pageUrl`, each once, in document order, then
// those of `sheets` (the page's style sheets, already fetched). <img> src, srcset and sizes
// (one candidate: the smallest that fills the width shown, on a screen `widthBound` pixels
// wide), <picture> and its <source>s, lazy-loading attributes (data-src, data-srcset,
// data-lazy-src, data-original), video posters, image inputs, icons, SVG <image>, and url()
// in <style> and style="" — with <base href> honoured.
std::vector<PageImage> FindPageImages(std::string_view html, std::string_view pageUrl,
                                      std::string_view contentType = {},
                                      const std::vector<StyleSheetText>& sheets = {}, int widthBound = 800);
std::vector<PageImage> FindPageImages(const CHtmlNode& root, std::string_view pageUrl,
                                      const std::vector<StyleSheetText>& sheets = {}, int widthBound = 800);

// The one image an <img> or <picture> shows, chosen as above; empty when it names none.
PageImage ChosenImage(const CHtmlNode& element, std::string_view baseUrl, int widthBound = 800);

// The page's <base href> resolved against `pageUrl`, else `pageUrl`.
std::string DocumentBaseUrl(const CHtmlNode& root, std::string_view pageUrl);

} // namespace lw
