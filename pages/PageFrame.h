// The frame every generated page shares: head, navigation bar, and the page counter that makes
// each page's links differ from all earlier ones.
#pragma once

#include "resources/Strings.h" // HtmlEscape

#include <string>
#include <string_view>

namespace lw {

std::string PageHead(std::string_view title);
std::string NavigationBar();

// Count of page objects made since start; never reset.
unsigned PageCounter();
void IncrementPageCounter();

// A value from the web, the mail or the form, ready to insert into a generated page: bytes that
// are not UTF-8 are read as Latin-1 (the pages declare UTF-8), then the text is escaped.
std::string HtmlText(std::string_view text);

} // namespace lw
