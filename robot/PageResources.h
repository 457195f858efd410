// The images and style sheets an HTML page needs to show whole, so that the robot can send them
// with the page instead of costing the user one request mail each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Absolute http/https URLs of the page's <img src> and <link rel="stylesheet" href>, resolved
// against <base href> or else `pageUrl`, each once, in the order the page names them.
std::vector<std::string> ReferencedResources(std::string_view html, const std::string& pageUrl);

// `reference` resolved against `base`; empty when either is not a valid URL.
std::string ResolveUrl(const std::string& base, const std::string& reference);

} // namespace lw
