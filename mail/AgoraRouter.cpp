#include "AgoraRouter.h"

namespace lw {
namespace {

constexpr std::string_view DashLine = "--------------------";
constexpr std::string_view LineEnd = "\r\n";
// The robot's header: a dash line, three lines, and on the fourth line below it another dash line.
constexpr int HeaderLines = 4;

} // namespace

int CAgoraRouter::ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                                 std::string& body) const
{
    recipient = Address();
    subject = RequestSubject(*this);
    body = "SOURCE ";
    body += url;
    BreakRequestLines(body, 72, LineEnd);
    return 0;
}

ReplyCode CAgoraRouter::ParseReply(const CMailMessage& message, std::string& url) const
{
    if (!IsFrom(message.senderAddress, ReturnAddress()))
        return ReplyNotOurs;
    constexpr std::string_view Marker = "(URL: ";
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

ReplyCode CAgoraRouter::GetReplyContent(const CMailMessage& message, std::string& url,
                                        std::string& content) const
{
    const ReplyCode result = ParseReply(message, url);
    if (result != ReplyOk)
        return result;
    content = message.noteText.substr(PageStart(message.noteText));
    return ReplyOk;
}

} // namespace lw
