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

// The links that ask for row `id` again as text only or as the full page. `token` is this run's
// action token, or empty on a page that other sites' pages could read (the links then go through
// the confirmation page).
std::string ModeLinks(int id, std::string_view token);
// `page` with `html` put before its last "</body>" (at its end when it has none).
std::string InsertBeforeBodyEnd(std::string page, std::string_view html);

} // namespace lw
