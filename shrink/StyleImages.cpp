/*
 * Finds the url() references of a style sheet that name images and resolves them against a base
 * address. StyleImageUrls walks the text once and matches keywords on an ASCII-lowered copy, so
 * any case matches. UrlArgument reads each reference from the original text, so the reference
 * keeps its own case. The walk skips comments, url() inside @font-face rules or an @import
 * statement, empty and '#' references and font files. It resolves the rest with FetchableWebUrl
 * and keeps the first of each address, in order.
 */
#include "shrink/StyleImages.h"

#include "resources/AsciiCase.h"
#include "shrink/HtmlTree.h"
#include "shrink/WebUrl.h"

#include <algorithm>

namespace lw {
namespace {

// The reference of the url( whose '(' is at `open`; `end` is set past its ')'.
std::string UrlArgument(std::string_view css, std::size_t open, std::size_t& end)
{
    std::size_t i = open + 1;
    while (i < css.size() && IsHtmlSpace(css[i]))
        ++i;
    std::string value;
    if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
        const char quote = css[i++];
        // A quoted value ends at its quote or at a newline; a backslash is dropped and the next
        // character kept as it is, so \" stays inside the value.
        while (i < css.size() && css[i] != quote && css[i] != '\n') {
            if (css[i] == '\\' && i + 1 < css.size())
                ++i;
            value += css[i++];
        }
        end = css.find(')', i);
    } else {
        while (i < css.size() && css[i] != ')') {
            if (css[i] == '\\' && i + 1 < css.size())
                ++i;
            value += css[i++];
        }
        end = i;
        while (!value.empty() && IsHtmlSpace(value.back()))
            value.pop_back();
    }
    end = end == std::string_view::npos ? css.size() : end + 1;
    return value;
}

} // namespace

bool IsFontFile(std::string_view url)
{
    // Query and fragment are cut before the test and case is ignored, so "A.WOFF?v=2" counts as a
    // font and "a.png#x.ttf" does not.
    const std::string path = AsciiLowered(url.substr(0, url.find_first_of("?#")));
    for (const std::string_view extension : {".woff2", ".woff", ".ttf", ".otf", ".eot"}) {
        if (path.ends_with(extension))
            return true;
    }
    return false;
}

std::vector<std::string> StyleImageUrls(std::string_view css, std::string_view baseUrl)
{
    const std::string lower = AsciiLowered(css);
    std::vector<std::string> urls;
    int fontFaceDepth = 0; // brace depth inside an @font-face rule, 0 outside
    bool inFontFace = false;
    bool inImport = false;
    for (std::size_t i = 0; i < css.size();) {
        if (lower.compare(i, 2, "/*") == 0) {
            const std::size_t close = lower.find("*/", i + 2);
            i = close == std::string::npos ? css.size() : close + 2;
        } else if (lower.compare(i, 10, "@font-face") == 0) {
            inFontFace = true;
            i += 10;
        } else if (lower.compare(i, 7, "@import") == 0) {
            inImport = true;
            i += 7;
        } else if (css[i] == '{') {
            if (inFontFace)
                ++fontFaceDepth;
            ++i;
        } else if (css[i] == '}') {
            // A '}' that closes the rule's outermost brace, or one seen before its '{', ends the
            // rule, and depth goes back to 0.
            if (inFontFace && --fontFaceDepth <= 0) {
                inFontFace = false;
                fontFaceDepth = 0;
            }
            ++i;
        } else if (css[i] == ';') {
            inImport = false;
            ++i;
        } else if (lower.compare(i, 4, "url(") == 0) {
            std::size_t end = i;
            // i + 3 is the '(' of "url("; scanning resumes past its ')'.
            const std::string reference = UrlArgument(css, i + 3, end);
            i = end;
            if (inFontFace || inImport || reference.empty() || reference.front() == '#' ||
                IsFontFile(reference))
                continue;
            std::string url = FetchableWebUrl(baseUrl, reference);
            if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end())
                urls.push_back(std::move(url));
        } else {
            ++i;
        }
    }
    return urls;
}

} // namespace lw
