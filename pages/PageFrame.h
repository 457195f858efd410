// The frame every generated page shares: head, navigation bar, and the page counter that makes
// each page's links differ from all earlier ones.
#pragma once

#include <string>
#include <string_view>

namespace lw {

std::string PageHead(std::string_view title);
std::string NavigationBar();

// Count of page objects made since start; never reset.
unsigned PageCounter();
void IncrementPageCounter();

// Escapes &, <, >, " and ' for use in HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

} // namespace lw
