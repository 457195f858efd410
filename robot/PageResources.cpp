/*
 * Parses a page once in the constructor and collects its style sheet links. Images then runs the
 * shrink image finder over the same tree. AddOnce keeps each list free of empty and repeated URLs,
 * in first-seen order. ResolveUrl stands apart and resolves one reference with curl's URL parser.
 */
#include "robot/PageResources.h"

#include "resources/AsciiCase.h"
#include "shrink/PageCharset.h"
#include "shrink/WebUrl.h"

#include <algorithm>
#include <curl/curl.h>

namespace lw {
namespace {

// rel is padded with spaces and its HTML whitespace turned into spaces, so "stylesheet" matches
// only as a whole word: "Alternate\tStylesheet" matches, "stylesheets" does not.
bool IsStyleSheetLink(const CHtmlNode& link)
{
    // Appended, not " " + text: GCC 12 at -O3 warns wrongly (-Wrestrict) about that form.
    std::string words = " ";
    words.append(AsciiLowered(link.Attribute("rel"))).append(" ");
    for (char& c : words)
        if (IsHtmlSpace(c))
            c = ' ';
    return words.find(" stylesheet ") != std::string::npos;
}

void AddOnce(std::vector<std::string>& urls, std::string url)
{
    if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end())
        urls.push_back(std::move(url));
}

} // namespace

CPageResources::CPageResources(std::string_view page, const std::string& pageUrl,
                               std::string_view contentType)
    : m_root(ParseHtml(PageToUtf8(page, contentType))), m_pageUrl(pageUrl)
{
    const std::string base = DocumentBaseUrl(*m_root, pageUrl);
    for (const CHtmlNode* link : m_root->Descendants("link"))
        if (IsStyleSheetLink(*link))
            AddOnce(m_styleSheets, FetchableWebUrl(base, link->Attribute("href")));
}

std::vector<std::string> CPageResources::Images(const std::vector<StyleSheetText>& sheets) const
{
    std::vector<std::string> urls;
    for (PageImage& image : FindPageImages(*m_root, m_pageUrl, sheets))
        AddOnce(urls, std::move(image.url));
    return urls;
}

std::vector<std::string> ReferencedResources(std::string_view html, const std::string& pageUrl,
                                             std::string_view contentType)
{
    const CPageResources resources(html, pageUrl, contentType);
    std::vector<std::string> urls = resources.StyleSheets();
    // Called without sheets, so images that only the style sheets use are not listed; an image URL
    // already listed as a sheet is skipped.
    for (std::string& image : resources.Images())
        AddOnce(urls, std::move(image));
    return urls;
}

std::string ResolveUrl(const std::string& base, const std::string& reference)
{
    CURLU* url = curl_url();
    if (url == nullptr)
        return {};
    std::string resolved;
    char* text = nullptr;
    // The reference is set onto the handle that already holds base, so curl resolves it against
    // base; CURLU_URLENCODE encodes characters such as spaces in it.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(url, CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
        resolved = text;
        curl_free(text);
    }
    curl_url_cleanup(url);
    return resolved;
}

} // namespace lw
