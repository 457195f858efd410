// The article of a page, as a reader view shows it: the text a person came for, without the
// site's navigation, ads, comments and scripts, in a page small enough to mail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lw {

// The article of `html` (the page's bytes as served from `pageUrl`, in the charset its
// `contentType` or its own <meta> names) as a small UTF-8 HTML page: a title, then headings,
// paragraphs, lists, tables, quotes and figures, links made absolute, images kept as <img>
// with an absolute src (the robot shrinks them). Nothing when the page has no article (a
// front page of links, a form): the caller sends the page another way.
std::optional<std::string> ExtractArticle(std::string_view html, std::string_view pageUrl,
                                          std::string_view contentType = {});

} // namespace lw
