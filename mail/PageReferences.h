// What a stored page points at. A reply may carry parts besides the page, each naming a URL of its
// own; only those the page itself uses are stored, so that a reply cannot put content under an
// address the page has nothing to do with.
#pragma once

#include "mail/Router.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// A web URL in the one form that URLs are compared in: scheme and host in lower case, no default
// port, no fragment, an empty path as "/", dot segments resolved, percent-encoding uniform.
// Empty for anything that is not an absolute http:// or https:// URL.
std::string ComparableWebUrl(std::string_view url);

// The URLs (comparable) that an HTML page served from `pageUrl` takes parts from: src and srcset
// of every element, href of <link> elements that are stylesheets or icons, and url() and @import
// in its <style> elements and style attributes. Relative references are resolved against the
// document's <base href>, else against `pageUrl`.
std::set<std::string> HtmlReferences(std::string_view html, std::string_view pageUrl);

// The URLs (comparable) of url() and @import in a stylesheet served from `styleUrl`.
std::set<std::string> StyleReferences(std::string_view css, std::string_view styleUrl);

// For each of `parts`: whether the page (content served as `pageType` from `pageUrl`) uses it,
// itself or through a stylesheet among the parts that it uses (stylesheets' own references
// resolve against the stylesheet's URL). A page that is not HTML or a stylesheet uses none.
std::vector<bool> PartsThePageUses(std::string_view pageUrl, std::string_view page, std::string_view pageType,
                                   const std::vector<CReplyPage>& parts);

} // namespace lw
