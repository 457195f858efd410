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

// The value of the field `name` in the query of `url` as an HTML form sends it
// (application/x-www-form-urlencoded): the field is found by its whole name after "?" or "&"
// (the first one wins), "+" is a space and every "%XX" escape is decoded; an escape that is not
// one stays as it is. Empty when the field is absent.
std::string FormValue(std::string_view url, std::string_view name);

} // namespace lw
