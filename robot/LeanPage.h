// A page without what only costs bytes on the mail road: scripts (and the handlers and
// javascript: addresses that call them), frames, embedded objects, web fonts and known trackers.
// Its style sheets stay, and every image is named by the one URL a browser would fetch, so that
// the robot can send exactly the images the page asks for.
#pragma once

#include "shrink/HtmlTree.h"
#include "shrink/PageImages.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class CLeanPage
{
public:
    // `html` as served from `pageUrl` as `contentType`, cleaned; images no wider than
    // `widthBound` pixels are chosen where the page offers several.
    CLeanPage(std::string_view html, std::string_view pageUrl, std::string_view contentType, int widthBound);

    // Absolute URLs of the page's style sheets, in order.
    const std::vector<std::string>& StyleSheets() const { return m_styleSheets; }
    // Every image of the cleaned page and of its (fetched) `sheets`, in document order.
    std::vector<PageImage> Images(const std::vector<StyleSheetText>& sheets) const;
    // The cleaned page as UTF-8 HTML: its type is "text/html; charset=utf-8". Given the page's
    // style sheets as fetched (one not fetched is not sent: what it styles does not matter), the
    // data-* attributes no style names and runs of blanks are left out as well.
    std::string Html(const std::vector<StyleSheetText>& sheets) const;
    // As above, before the sheets are known: all attributes and blanks kept if the page links any.
    std::string Html() const;

private:
    std::unique_ptr<CHtmlNode> m_root;
    std::string m_pageUrl;
    std::string m_baseUrl;
    int m_widthBound;
    std::vector<std::string> m_styleSheets;
};

// TRUE when `url` is served by a known tracker (analytics, ad and social pixels).
bool IsTrackerUrl(std::string_view url);

} // namespace lw
