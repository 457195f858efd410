#include "mail/AgoraRouter.h"

#include "mail/W3mailRouter.h"
#include "resources/FileIo.h"

namespace lw {
namespace {

constexpr std::string_view DashLine = "--------------------";
constexpr std::string_view Marker = "(URL: ";
constexpr std::string_view LineEnd = "\r\n";
// The robot's header: a dash line, three lines, and on the fourth line below it another dash line.
constexpr int HeaderLines = 4;

} // namespace

int CAgoraRouter::ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                                 std::string& body) const
{
    recipient = Address();
    subject = RequestSubject(*this);
    body = "SOURCE " + RequestUrl(url);
    BreakRequestLines(body, 72, LineEnd);
    return 0;
}

ReplyCode CAgoraRouter::ParseReply(const CMailMessage& message, std::string& url) const
{
    if (!IsFrom(message.senderAddress, ReturnAddress()))
        return ReplyNotOurs;
    const std::string_view subject = message.subject;
    const std::size_t marker = subject.find(Marker);
    if (marker == std::string_view::npos)
        return ReplyUnusable;
    const std::size_t start = marker + Marker.size();
    const std::size_t end = subject.find(')', start);
    if (end == std::string_view::npos || end == start)
        return ReplyUnusable;
    url = subject.substr(start, end - start);
    return ReplyOk;
}

std::vector<std::string> CAgoraRouter::UrlCandidates(const CMailMessage& message) const
{
    return UrlCandidates(message.subject);
}

std::vector<std::string> CAgoraRouter::UrlCandidates(std::string_view subject)
{
    std::vector<std::string> candidates;
    const std::size_t marker = subject.find(Marker);
    if (marker == std::string_view::npos)
        return candidates;
    const std::size_t start = marker + Marker.size();
    for (std::size_t end = subject.rfind(')'); end != std::string_view::npos && end > start;
         end = subject.rfind(')', end - 1))
        candidates.emplace_back(subject.substr(start, end - start));
    return candidates;
}

std::size_t CAgoraRouter::PageStart(std::string_view noteText)
{
    const std::size_t dashes = noteText.find(DashLine);
    if (dashes == std::string_view::npos)
        return 0;
    std::size_t current = dashes;
    for (int line = 0; line < HeaderLines; ++line) {
        const std::size_t lineEnd = noteText.find(LineEnd, current);
        if (lineEnd == std::string_view::npos)
            return current; // a short header: the page is what follows its last line end
        current = lineEnd + LineEnd.size();
    }
    // The closing dash line belongs to the header, its line end to the page. The dash line may
    // be longer than the 20 dashes searched for, so the page starts at the line's own end.
    if (noteText.substr(current, DashLine.size()) == DashLine) {
        const std::size_t lineEnd = noteText.find(LineEnd, current);
        if (lineEnd != std::string_view::npos)
            return lineEnd;
    }
    return current;
}

namespace {

// The body is the page's HTML in the body's own charset, whatever text type the mail gave it.
std::string AgoraPageType(const std::string& bodyType)
{
    if (bodyType.empty() || bodyType.rfind("text/", 0) == 0) {
        const std::size_t parameters = bodyType.find(';');
        return "text/html" + (parameters == std::string::npos ? std::string() : bodyType.substr(parameters));
    }
    return bodyType;
}

} // namespace

ReplyCode CAgoraRouter::GetReplyContent(const CMailMessage& message, std::string& url,
                                        CReplyContent& reply) const
{
    const ReplyCode result = ParseReply(message, url);
    if (result != ReplyOk)
        return result;
    CReplyContent found;
    std::optional<std::size_t> bodyPart;
    const std::string* body = &message.noteText;
    std::string bodyType = message.note.contentType;
    std::optional<std::string> bytes;
    if (message.noteText.empty() && message.note.contentType.empty()) {
        // No text body: a page that is not text comes as the body part itself.
        for (std::size_t i = 0; i < message.attachmentPaths.size() && !bodyPart; ++i) {
            const CMailPartInfo& info = message.AttachmentInfo(i);
            if (info.attached || info.resource || info.contentType.empty())
                continue;
            if ((bytes = ReadWholeFile(message.attachmentPaths[i]))) {
                bodyPart = i;
                body = &*bytes;
                bodyType = info.contentType;
            }
        }
    }
    found.content = body->substr(PageStart(*body));
    found.contentType = AgoraPageType(bodyType);
    if (!AddResources(message, bodyPart, found))
        return ReplyUnusable;
    reply = std::move(found);
    return ReplyOk;
}

} // namespace lw
