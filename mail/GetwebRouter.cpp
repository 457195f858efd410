/*
 * Builds a getweb robot's request mail for a URL and reads a reply's subject back into the URL it
 * answers, judging the reply first by its sender.
 */
#include "mail/GetwebRouter.h"

namespace lw {

int CGetwebRouter::ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                                  std::string& body) const
{
    recipient = Address();
    subject = RequestSubject(*this);
    body = "GET SOURCE " + RequestUrl(url);
    BreakRequestLines(body, 73, "\\\r\n");
    return 0;
}

ReplyCode CGetwebRouter::ParseReply(const CMailMessage& message, std::string& url) const
{
    if (!IsFrom(message.senderAddress, Address()))
        return ReplyNotOurs;
    constexpr std::string_view Marker = "<URL:";
    const std::string_view subject = message.subject;
    const std::size_t marker = subject.find(Marker);
    if (marker == std::string_view::npos)
        return ReplyUnusable;
    const std::size_t start = marker + Marker.size();
    // The first ">" of the whole subject closes the URL, even one that stands before the marker.
    const std::size_t end = subject.find('>');
    // An empty URL, or a '>' before the marker, is refused: for "<URL:>" start and end are both 5.
    if (end == std::string_view::npos || end < start + 1)
        return ReplyUnusable;
    // The URL is taken as it stands between marker and '>', with no trimming.
    url = subject.substr(start, end - start);
    return ReplyOk;
}

} // namespace lw
