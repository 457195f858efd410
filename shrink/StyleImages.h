// Images a style sheet draws (backgrounds, list markers, borders): url() references, fonts and
// in-document references left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The url() references of `css` resolved against `baseUrl` (the sheet's own URL, or the page's
// base for a <style> element or a style attribute), in order, each once; those inside
// @font-face rules, font files, @import and in-document references (#id) are left out.
std::vector<std::string> StyleImageUrls(std::string_view css, std::string_view baseUrl);

// True when the URL's path names a web font file (.woff2, .woff, .ttf, .otf, .eot).
bool IsFontFile(std::string_view url);

} // namespace lw
