// The article written out as the page the user gets: only the elements and attributes that
// carry its text and structure, links and images absolute, white space folded.
#pragma once

#include "shrink/HtmlTree.h"

#include <string>
#include <string_view>

namespace lw {

std::string WriteArticle(CHtmlNode& article, std::string_view title, std::string_view baseUrl);

} // namespace lw
