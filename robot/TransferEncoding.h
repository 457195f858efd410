// How a page travels in a legacy reply. Base64 carries any bytes but costs a third more; a text
// page is usually cheaper as quoted-printable, or as it stands. Either is chosen only where the
// gateway's reader gives back the very bytes sent whatever the road did on the way: mail is read
// in its canonical form (every line end becomes CR LF, so a lone CR or LF cannot travel as it
// stands), a mail ends with a line end, servers and programs may strip blanks at line ends,
// refuse long lines, or mangle lines that start with "." or "From ".
#pragma once

#include <string>
#include <string_view>

namespace lw {

enum class TransferEncoding
{
    Base64,
    QuotedPrintable,
    SevenBit, // the bytes as they stand: ASCII lines that any road carries unchanged
};

struct CEncodedBody
{
    TransferEncoding encoding = TransferEncoding::Base64;
    // The encoded body for QuotedPrintable and SevenBit; empty for Base64, which the mail
    // writer encodes itself.
    std::string text{};
};

// Text, HTML, style sheets, scripts, JSON, XML and SVG: the types worth a look for a cheaper road.
bool IsTextualType(std::string_view contentType);

// The cheapest of the three that carries `bytes` exactly; Base64 for types not textual.
CEncodedBody EncodeBody(std::string_view contentType, std::string_view bytes);

// Bytes the body takes in the encoding EncodeBody chooses, its line ends included.
std::size_t EncodedBodySize(std::string_view contentType, std::string_view bytes);

// Quoted-printable that decodes to exactly `bytes`: only their CR LF pairs become line ends,
// lone CRs and LFs, NUL, bytes above 126, '=', blanks before a line end and the first character
// of a line that starts with "." or "From " are written =XX, lines are at most 76 characters,
// and a text that does not end with CR LF ends with a soft line break.
std::string QuotedPrintable(std::string_view bytes);

// True when `bytes` may travel as they stand: printable ASCII and tabs in CR LF lines of at most
// 998 characters, no blank at a line end, no line that starts with "." or "From ", and the last
// line ended.
bool TravelsAsItStands(std::string_view bytes);

} // namespace lw
