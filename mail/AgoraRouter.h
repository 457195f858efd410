// Robots of type agora: the request is a "SOURCE" command, the reply names the URL in its
// subject as "(URL: ...)" and carries the page in its body, behind a header that opens with a
// line of dashes.
#pragma once

#include "Router.h"

namespace lw {

class CAgoraRouter : public CRouter
{
public:
    using CRouter::CRouter;

    std::string_view GetType() const override { return "agora"; }
    // Body "SOURCE <url>", broken every 72 characters with CR LF.
    int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                       std::string& body) const override;
    // The attachments are not looked at.
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url,
                              std::string& content) const override;
    // Sender recognised by the returned address.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const override;

    // Where the page starts in a reply's note text (see the .cpp for the header's shape).
    static std::size_t PageStart(std::string_view noteText);
};

} // namespace lw
