// Style sheets as a lean page sends them: what a browser never reads or never uses there costs
// mail bytes and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace lw {

// `css` with its comments (source-map notes too) gone, white space cut to what separates
// tokens, @font-face rules (web fonts are not sent) and @media print rules (the reader's screen
// is no printer) left out. Strings, url() references and escapes are kept byte for byte.
// Safe on any bytes: a sheet cut short stays cut where it was.
std::string MinifyCss(std::string_view css);

} // namespace lw
