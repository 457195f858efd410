// The images and style sheets an HTML page needs to show whole, so that the robot can send them
// with the page instead of costing the user one request mail each.
#pragma once

#include "shrink/HtmlTree.h"
#include "shrink/PageImages.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The page parsed once (as browsers read it, from its declared charset), asked for what it uses.
class CPageResources
{
public:
    CPageResources(std::string_view page, const std::string& pageUrl, std::string_view contentType = {});

    // Absolute http/https URLs of its <link rel="stylesheet" href>, each once, in order.
    const std::vector<std::string>& StyleSheets() const { return m_styleSheets; }
    // Every image it shows (shrink/PageImages.h: srcset, <picture>, lazy attributes, url() in
    // its styles), then those of its fetched `sheets`: each once, in document order.
    std::vector<std::string> Images(const std::vector<StyleSheetText>& sheets = {}) const;

private:
    std::unique_ptr<CHtmlNode> m_root;
    std::string m_pageUrl;
    std::vector<std::string> m_styleSheets;
};

// The style sheets, then the images of the page (none of its sheets' images), each once,
// resolved against <base href> or else `pageUrl`.
std::vector<std::string> ReferencedResources(std::string_view html, const std::string& pageUrl,
                                             std::string_view contentType = {});

// `reference` resolved against `base`; empty when either is not a valid URL.
std::string ResolveUrl(const std::string& base, const std::string& reference);

} // namespace lw
