#include "mail/W3mailRouter.h"

#include "resources/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

int CW3mailRouter::ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                                  std::string& body) const
{
    recipient = Address();
    subject = RequestSubject(*this);
    body = "GET " + RequestUrl(url);
    BreakRequestLines(body, 73, "\\\r\n");
    return 0;
}

ReplyCode CW3mailRouter::ParseReply(const CMailMessage& message, std::string& url) const
{
    if (!IsFrom(message.senderAddress, ReturnAddress()))
        return ReplyNotOurs;
    constexpr std::string_view Marker = "get ";
    const std::size_t marker = message.subject.find(Marker);
    if (marker == std::string::npos)
        return ReplyUnusable;
    url = message.subject.substr(marker + Marker.size());
    return ReplyOk;
}

namespace {

// The last segment of the URL's path: the name a robot gives the file it attaches.
std::string_view LastSegment(std::string_view url)
{
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = url.find("://");
    const std::size_t pathStart = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (pathStart == std::string_view::npos)
        return {};
    return url.substr(url.rfind('/') + 1);
}

bool IsHtml(const CMailPartInfo& info)
{
    return info.contentType == "text/html" || info.contentType.rfind("text/html;", 0) == 0;
}

// Which attachment is the page; none when only the body can be. The other versions of the note
// (its HTML version, say) are the page only when the reply has nothing else.
std::optional<std::size_t> PageAttachment(const CMailMessage& message, std::string_view url)
{
    const std::size_t count = message.attachmentPaths.size();
    bool hasAttachment = false;
    for (std::size_t i = 0; i < count; ++i)
        hasAttachment = hasAttachment || !message.AttachmentInfo(i).noteVersion;
    const auto candidate = [&message, hasAttachment](std::size_t i) -> const CMailPartInfo* {
        const CMailPartInfo& info = message.AttachmentInfo(i);
        return hasAttachment && info.noteVersion ? nullptr : &info;
    };
    const std::string_view name = LastSegment(url);
    for (std::size_t i = 0; i < count; ++i) {
        const CMailPartInfo* info = candidate(i);
        if (info != nullptr &&
            ((!name.empty() && info->fileName == name) || (!info->location.empty() && info->location == url)))
            return i;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (const CMailPartInfo* info = candidate(i); info != nullptr && IsHtml(*info))
            return i;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (const CMailPartInfo* info = candidate(i); info != nullptr && !info->resource)
            return i;
    }
    return std::nullopt;
}

} // namespace

ReplyCode CW3mailRouter::GetReplyContent(const CMailMessage& message, std::string& url,
                                         CReplyContent& reply) const
{
    const ReplyCode result = ParseReply(message, url);
    if (result != ReplyOk)
        return result;
    CReplyContent found;
    const std::optional<std::size_t> page = PageAttachment(message, url);
    if (page) {
        std::optional<std::string> content = ReadWholeFile(message.attachmentPaths[*page]);
        if (!content)
            return ReplyUnusable;
        found.content = std::move(*content);
        found.contentType = message.AttachmentInfo(*page).contentType;
    } else if (IsHtml(message.note) && !message.attachmentPaths.empty()) {
        // (All attachments are resources here, so the body is the root of a related whole.)
        // A page sent as the body of a multipart/related whole, its images beside it.
        found.content = message.noteText;
        found.contentType = message.note.contentType;
    } else {
        return ReplyUnusable;
    }
    if (!AddResources(message, page, found))
        return ReplyUnusable;
    reply = std::move(found);
    return ReplyOk;
}

} // namespace lw
