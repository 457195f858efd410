// What a reader reads off a block to judge whether it is article or page furniture: its text,
// how much of that is links, and what its class and id say.
#pragma once

#include "shrink/HtmlTree.h"

#include <string>
#include <string_view>

namespace lw {

// The node's text with white space runs made one space and trimmed.
std::string InnerText(const CHtmlNode& node);
// Its length in characters (UTF-8 sequences counted once).
std::size_t TextLength(std::string_view text);

// Share of the node's text that sits in links (in-page links count less: tables of contents).
double LinkDensity(const CHtmlNode& node);

// class and id, lower case, joined by a space.
std::string ClassAndId(const CHtmlNode& node);
// Names that mark furniture (comments, sidebars, footers, menus, ads).
bool LooksUnlikely(std::string_view classAndId);
// Names that may also mark the article, which outweigh LooksUnlikely.
bool MayBeArticle(std::string_view classAndId);
// Names that mark a byline (the author and date, shown apart by readers).
bool LooksLikeByline(std::string_view classAndId);
// -25 for each of class and id that marks furniture, +25 for each that marks content.
int ClassWeight(const CHtmlNode& node);

// Hidden by its style or attributes: readers drop what the page does not show.
bool IsHidden(const CHtmlNode& node);
bool HasAncestor(const CHtmlNode& node, std::string_view tag);
bool IsWhitespaceText(const CHtmlNode& node);

} // namespace lw
