// Robots of type w3mail: the request is a "GET" command, the reply carries the URL in its
// subject after a lower-case "get " and the page as its first attachment.
#pragma once

#include "mail/Router.h"

namespace lw {

class CW3mailRouter : public CRouter
{
public:
    using CRouter::CRouter;

    std::string_view GetType() const override { return "w3mail"; }
    // Body "GET <url>", broken every 73 characters with a backslash and CR LF.
    int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                       std::string& body) const override;
    using CRouter::GetReplyContent;
    // Recognises the reply with this object's ParseReply (a getweb router's own included), then
    // reads the page: the attachment named after the URL, else the first HTML attachment, else
    // the first attachment that is not a resource of another part, else an HTML body that the
    // attachments are resources of. The note's other versions (the HTML one of a text note) take
    // part only when the reply has no other attachment. ReplyUnusable when there is none or it
    // cannot be read as a regular file. Attachments with a URL of their own come along as
    // resources.
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url,
                              CReplyContent& reply) const override;
    // Sender recognised by the returned address; the URL is the rest of the subject after the
    // first "get ", and may be empty.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const override;
};

} // namespace lw
