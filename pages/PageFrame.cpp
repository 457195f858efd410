#include "PageFrame.h"

#include "Strings.h"

#include <cstdio>

namespace lw {
namespace {
unsigned g_pageCounter = 0;
}

unsigned PageCounter()
{
    return g_pageCounter;
}

void IncrementPageCounter()
{
    ++g_pageCounter;
}

std::string PageHead(std::string_view title)
{
    return FormatText(LoadString(IdsPageHead), {title});
}

std::string NavigationBar()
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", g_pageCounter);
    const std::string_view counter = hex;
    return FormatText(LoadString(IdsNavigationBar), {counter, counter, counter});
}

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace lw
