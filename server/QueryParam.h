// Form fields and link parameters of the local pages: taking one out of a query text, and
// decoding the few escapes that browsers put into such values.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// The text with the escapes of / tab space " < > [ \ ] ^ ` { | } ~ decoded (both letter cases of
// a hex digit). Every other escape, "%26" or "%25" included, stays as it is, and "+" stays "+".
std::string UnescapeUrl(std::string_view text);

// The unescaped value after the first occurrence of `name` followed by "=" anywhere in `query`,
// up to the next "&"; empty when absent. The name is matched as a plain substring, so "id"
// also matches inside "rid=".
std::string QueryParam(std::string_view query, std::string_view name);

} // namespace lw
