// Robots of type agora: the request is a "SOURCE" command, the reply names the URL in its
// subject as "(URL: ...)" and carries the page in its body, behind a header that opens with a
// line of dashes.
#pragma once

#include "mail/Router.h"

namespace lw {

class CAgoraRouter : public CRouter
{
public:
    using CRouter::CRouter;

    std::string_view GetType() const override { return "agora"; }
    // Body "SOURCE <url>", broken every 72 characters with CR LF.
    int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                       std::string& body) const override;
    using CRouter::GetReplyContent;
    // The page is the body behind the robot's header, HTML in the body's charset; attachments
    // count only as resources, by their Content-Location.
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url,
                              CReplyContent& reply) const override;
    // Sender recognised by the returned address; the URL ends at the first ")" after the marker.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const override;
    // A URL may hold ")" itself: every ")" after the marker may be the one that closes it.
    std::vector<std::string> UrlCandidates(const CMailMessage& message) const override;
    static std::vector<std::string> UrlCandidates(std::string_view subject);

    // Where the page starts in a reply's note text (see the .cpp for the header's shape).
    static std::size_t PageStart(std::string_view noteText);
};

} // namespace lw
