// Addresses found in a page, made absolute so that they still lead somewhere once the page is
// read away from its site.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// `reference` (an attribute's value, HTML white space around it allowed) resolved against
// `base`: an absolute http:// or https:// URL, or empty for anything else (javascript:,
// data:, mailto:, a broken address).
std::string AbsoluteWebUrl(std::string_view base, std::string_view reference);

// The same without its #fragment: the address of what is fetched.
std::string FetchableWebUrl(std::string_view base, std::string_view reference);

} // namespace lw
