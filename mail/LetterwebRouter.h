// Robots of type letterweb: our own robot, which speaks the lean road's language (lean/). Its
// requests go out batched and signed (LeanSending.h) and its replies are checked and joined
// (LeanReception.h), so the one-URL request and reply of the other router types do not apply:
// this class only says which mails are its robot's.
#pragma once

#include "mail/Router.h"

namespace lw {

// What the lean road needs from the profile besides the routers.
struct CLeanRoad
{
    // Gateway/UserAddress: names this gateway in every request and picks its key on the robot.
    std::string gateway{};
    // Mail/MaxMailKB: the largest mail either side sends; never below lean::MinMailKB.
    int maxMailKB = 1024;
    // Gateway/PageBudgetKB: sent as each text or lean page's budget.
    int pageBudgetKB = 100;
};

class CLetterwebRouter : public CRouter
{
public:
    using CRouter::CRouter;

    static constexpr std::string_view Type = "letterweb";

    std::string_view GetType() const override { return Type; }
    // Never one URL alone: returns 1 and leaves the outputs empty (see SendLeanRequests).
    int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                       std::string& body) const override;
    using CRouter::GetReplyContent;
    // ReplyUnusable for a mail of its robot: a lean reply is read by the lean reception, not here.
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url,
                              CReplyContent& reply) const override;
    // ReplyOk, with no URL, for a mail from the returned address: the body tells the rest.
    ReplyCode ParseReply(const CMailMessage& message, std::string& url) const override;
    // A whole mail from the returned address whose body is a lean reply (signed or not).
    bool IsLeanReply(const CMailMessage& message) const;
};

} // namespace lw
