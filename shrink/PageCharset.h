// A page's bytes as UTF-8, whatever charset its site wrote it in: the parser and everything
// after it read UTF-8 only.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// The charset the page declares: a byte order mark, else the charset parameter of the HTTP
// `contentType`, else a <meta charset> or <meta http-equiv content-type> near the start.
// Lower case; empty when none is declared.
std::string DeclaredCharset(std::string_view bytes, std::string_view contentType);

// The page decoded to UTF-8 from its declared charset. Undeclared pages are taken as UTF-8 when
// they are valid UTF-8 and as windows-1252 otherwise, as browsers guess; an unknown charset is
// read as windows-1252 too. Never fails: undecodable bytes become U+FFFD.
std::string PageToUtf8(std::string_view bytes, std::string_view contentType);

} // namespace lw
