#include "mail/LeftOutPlaceholders.h"

#include "resources/AsciiCase.h"

namespace lw {
namespace {

// Small enough to cost nothing. No size of its own: an image drawn with the page's size (an
// <img> with its width, a background covering a banner) is a grey box of that size whose words
// keep their size and never grow over the page's own text; without one, browsers draw 300x150.
constexpr std::string_view NotFetchedImage =
    "<svg xmlns=\"http://www.w3.org/2000/svg\">"
    "<rect width=\"100%\" height=\"100%\" fill=\"#eeeeee\" stroke=\"#999999\"/>"
    "<text x=\"50%\" y=\"50%\" dy=\"0.35em\" font-family=\"sans-serif\" font-size=\"13\" "
    "fill=\"#555555\" text-anchor=\"middle\">not fetched</text></svg>\n";

constexpr std::string_view NotFetchedText =
    "Not fetched: the mail robot left this out to keep the page within its budget. Ask for the "
    "full page to fetch it.\n";

std::string MediaType(std::string_view contentType)
{
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    return AsciiLowered(type);
}

} // namespace

CPlaceholder PlaceholderFor(std::string_view contentType)
{
    const std::string type = MediaType(contentType);
    if (type.rfind("image/", 0) == 0)
        return {std::string(NotFetchedImage), "image/svg+xml"};
    if (type == "text/css")
        return {"/* not fetched: left out for the page's budget */\n", "text/css"};
    if (type.find("javascript") != std::string::npos || type.find("ecmascript") != std::string::npos)
        return {"/* not fetched: left out for the page's budget */\n", type};
    return {std::string(NotFetchedText), "text/plain; charset=utf-8"};
}

} // namespace lw
