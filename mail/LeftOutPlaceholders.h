// What the gateway stores under the URL of a resource that the robot left out for the page's
// budget: something small of the right kind, so that the page shows whole and the browser asks
// nothing more of the mail road for it. Asking for the full page replaces it.
#pragma once

#include <string>
#include <string_view>

namespace lw {

struct CPlaceholder
{
    std::string bytes{};
    std::string contentType{};
};

// By the type the robot gave (from the element that uses the resource): an SVG image saying
// "not fetched" for image/*, an empty style sheet for text/css, an empty script for a script
// type, else a short text saying why it is not there.
CPlaceholder PlaceholderFor(std::string_view contentType);

} // namespace lw
