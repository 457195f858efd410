// The content type a stored page is served with.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// `declared` as the reply gave it, unless it is missing or says nothing (application/
// octet-stream): then the type the bytes' signature shows (PNG, JPEG, GIF, PDF, HTML), else the
// one the URL's extension names, else `declared` itself. Empty when nothing is known.
std::string PageContentType(std::string_view declared, std::string_view bytes, std::string_view url);

} // namespace lw
