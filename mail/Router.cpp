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
    const ReplyCode result = GetReplyContent(message, url, reply);
    if (result == ReplyOk)
        content = std::move(reply.content);
    return result;
}

bool CRouter::AddResources(const CMailMessage& message, std::optional<std::size_t> page, std::string_view url,
                           CReplyContent& reply)
{
    for (std::size_t i = 0; i < message.attachmentPaths.size(); ++i) {
        const CMailPartInfo& info = message.AttachmentInfo(i);
        if (i == page || !IsWebUrl(info.location) || info.location == url)
            continue;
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
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    const std::size_t hostEnd = std::min(lower.find_first_of(":/?#", hostStart), lower.size());
    const std::string host = lower.substr(hostStart, hostEnd - hostStart);
    return !host.empty() && host != "localserver";
}

std::string RequestSubject(const CRouter& router)
{
    return "Letterweb Gateway|Router " + router.Name();
}

void BreakRequestLines(std::string& body, std::size_t step, std::string_view separator)
{
    for (std::size_t position = step; position < body.size(); position += step)
        body.insert(position, separator);
    body += "\r\n";
}

} // namespace lw
