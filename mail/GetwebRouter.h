// Robots of type getweb: the request is a "GET SOURCE" command, the reply names the URL in its
// subject as "<URL:...>" and, as with w3mail, carries the page as its first attachment.
#pragma once

#include "mail/W3mailRouter.h"

namespace lw {

class CGetwebRouter : public CW3mailRouter
{
public:
    using CW3mailRouter::CW3mailRouter;

    std::string_view GetType() const override { return "getweb"; }
    // Body "GET SOURCE <url>", broken every 73 characters with a backslash and CR LF.
    int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                       std::string& body) const override;
    // The robot answers from the address requests go to, so the sender is recognised by the
    // router's address; the returned address plays no part.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const override;
};

} // namespace lw
