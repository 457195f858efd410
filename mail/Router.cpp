/*
 * Holds the router helpers that do not depend on a robot's format. RequestUrl percent-encodes each
 * byte that is not part of valid UTF-8. UrlOfRequest undoes this only when re-encoding its result
 * gives back the reply's URL. The file also checks senders, gathers attached resources, picks a
 * reply URL among candidates, tests web URLs, and builds request subjects and line breaks.
 */
#include "mail/Router.h"

#include "mail/MailAddress.h"
#include "mail/W3mailRouter.h"
#include "resources/AsciiCase.h"
#include "resources/FileIo.h"

#include <algorithm>

namespace lw {

CRouter::CRouter(std::string_view address, std::string_view returnAddress, std::string_view name)
    : m_address(AsciiLowered(address)), m_returnAddress(AsciiLowered(returnAddress)), m_name(name)
{}

bool CRouter::IsFrom(std::string_view senderAddress, std::string_view ownAddress)
{
    return IsSameMailbox(senderAddress, ownAddress);
}

ReplyCode CRouter::GetReplyContent(const CMailMessage& message, std::string& url, std::string& content) const
{
    CReplyContent reply;
    // The URL may be written even when the result is not ReplyOk; the content is moved out only on
    // ReplyOk.
    const ReplyCode result = GetReplyContent(message, url, reply);
    if (result == ReplyOk)
        content = std::move(reply.content);
    return result;
}

bool CRouter::AddResources(const CMailMessage& message, std::optional<std::size_t> page, CReplyContent& reply)
{
    for (std::size_t i = 0; i < message.attachmentPaths.size(); ++i) {
        const CMailPartInfo& info = message.AttachmentInfo(i);
        // When page is empty the comparison is always false, so every attachment is considered.
        if (i == page || !IsWebUrl(info.location))
            continue;
        // One unreadable attachment stops the loop; resources already added stay in `reply`.
        std::optional<std::string> content = ReadWholeFile(message.attachmentPaths[i]);
        if (!content)
            return false;
        reply.resources.push_back({info.location, std::move(*content), info.contentType});
    }
    return true;
}

std::string ChooseReplyUrl(const std::vector<std::string>& candidates, const std::string& url,
                           const std::function<bool(const std::string&)>& wasRequested)
{
    for (const std::string& candidate : candidates) {
        if (wasRequested(candidate))
            return candidate;
    }
    return url;
}

bool IsWebUrl(std::string_view url)
{
    const std::string lower = AsciiLowered(url.substr(0, std::min<std::size_t>(url.size(), 300)));
    std::size_t hostStart = 0;
    if (lower.rfind("http://", 0) == 0)
        hostStart = 7;
    else if (lower.rfind("https://", 0) == 0)
        hostStart = 8;
    else
        return false;
    // The whole URL is scanned, not just its first 300 characters: any control byte, space or DEL
    // rejects it.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    const std::size_t hostEnd = std::min(lower.find_first_of(":/?#", hostStart), lower.size());
    const std::string host = lower.substr(hostStart, hostEnd - hostStart);
    return !host.empty() && host != "localserver";
}

namespace {

// The length of the valid UTF-8 sequence that starts at text[i]; 0 when none does.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the second byte's range, narrower after some leads
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : low;   // no overlong forms
        high = lead == 0xed ? 0x9f : high; // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : low;
        high = lead == 0xf4 ? 0x8f : high; // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // The bounds check comes before any read, so a sequence cut off at the end gives 0 and its
    // bytes are encoded one by one.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf)
            return 0;
    }
    return length;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = AsciiLower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

} // namespace

std::string RequestUrl(std::string_view url)
{
    static constexpr std::string_view Hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size();) {
        if (const std::size_t length = Utf8SequenceLength(url, i); length > 0) {
            out += url.substr(i, length);
            i += length;
            continue;
        }
        // With "caf\xe9.html", 0xe9 leads a three-byte sequence, but '.' is no continuation byte,
        // so it becomes "%E9".
        const auto c = static_cast<unsigned char>(url[i++]);
        out += '%';
        out += Hex[c >> 4];
        out += Hex[c & 0xf];
    }
    return out;
}

std::string UrlOfRequest(std::string_view replyUrl)
{
    std::string raw;
    raw.reserve(replyUrl.size());
    for (std::size_t i = 0; i < replyUrl.size();) {
        // `i + 2 < size` ensures both hex digits exist before they are read.
        const int high = replyUrl[i] == '%' && i + 2 < replyUrl.size() ? HexValue(replyUrl[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(replyUrl[i + 2]) : -1;
        // Only escapes of bytes 0x80 and above are decoded, because RequestUrl never encodes
        // ASCII; "%20" stays as it is.
        if (high >= 8 && low >= 0) {
            raw += static_cast<char>(high * 16 + low);
            i += 3;
        } else {
            raw += replyUrl[i++];
        }
    }
    // Only escapes that RequestUrl writes: a "%C3%A9" the browser itself wrote stays as it is.
    return EqualsIgnoreAsciiCase(RequestUrl(raw), replyUrl) ? raw : std::string(replyUrl);
}

std::string RequestSubject(const CRouter& router)
{
    return "Letterweb Gateway|Router " + router.Name();
}

void BreakRequestLines(std::string& body, std::size_t step, std::string_view separator)
{
    // Each insertion lengthens the body, and positions count in the grown body. With step 4 and
    // "\r\n", "abcdefgh" becomes "abcd\r\nef\r\ngh": later lines hold 4 − 2 characters.
    for (std::size_t position = step; position < body.size(); position += step)
        body.insert(position, separator);
    body += "\r\n";
}

} // namespace lw
