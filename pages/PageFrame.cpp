/*
 * Builds the pieces every generated page shares: the head, the navigation bar, escaped text, mode
 * links and insertion before the body's end. The navigation bar shows a process-wide page counter,
 * kept atomic because pages are built on more than one thread. HtmlText checks the bytes as UTF-8
 * first and reads them as Latin-1 only when that check fails.
 */
#include "pages/PageFrame.h"

#include "resources/Strings.h"

#include <atomic>
#include <cstdio>

namespace lw {
namespace {
// The listings are built on a thread of their own (LocalPageBuilder.h), the other pages on the
// serving thread.
std::atomic<unsigned> g_pageCounter = 0;
} // namespace

unsigned PageCounter()
{
    // Relaxed order is enough: only the counter's own value is read, and no other memory is
    // ordered by it.
    return g_pageCounter.load(std::memory_order_relaxed);
}

void IncrementPageCounter()
{
    g_pageCounter.fetch_add(1, std::memory_order_relaxed);
}

std::string PageHead(std::string_view title)
{
    return FormatText(LoadString(IdsPageHead), {title});
}

std::string NavigationBar()
{
    char hex[16];
    // The counter goes in as lowercase hex, used three times by the bar; 26 gives "1a".
    std::snprintf(hex, sizeof hex, "%x", PageCounter());
    const std::string_view counter = hex;
    return FormatText(LoadString(IdsNavigationBar), {counter, counter, counter});
}

namespace {

bool IsUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // The lead byte fixes the sequence length; C0, C1 and bytes above F4 start none, so they
        // fail at once.
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        else
            return false;
        // A sequence cut off by the end of the text is not UTF-8.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace

std::string HtmlText(std::string_view text)
{
    if (IsUtf8(text))
        return HtmlEscape(text);
    std::string utf8;
    // Each byte becomes at most two, hence the reserve.
    utf8.reserve(text.size() * 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            // A Latin-1 byte as two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
            utf8 += static_cast<char>(0xC0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return HtmlEscape(utf8);
}

std::string ModeLinks(int id, std::string_view token)
{
    const std::string rid = std::to_string(id);
    // With no token the parameter is left out entirely, so the links lead to the confirmation
    // page.
    const std::string tokenPart = token.empty() ? std::string() : "&amp;token=" + std::string(token);
    return FormatText(LoadString(IdsModeLinks), {rid, tokenPart, rid, tokenPart});
}

std::string InsertBeforeBodyEnd(std::string page, std::string_view html)
{
    const std::size_t end = page.rfind("</body>");
    page.insert(end == std::string::npos ? page.size() : end, html);
    return page;
}

} // namespace lw
