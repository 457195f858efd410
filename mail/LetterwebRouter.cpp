/*
 * Marks mails from the router's returned address as this robot's and declines the one-URL paths.
 * ComposeRequest returns 1 with nothing filled. The reply methods answer by sender alone:
 * ReplyUnusable or ReplyOk for that address, else ReplyNotOurs.
 */
#include "mail/LetterwebRouter.h"

#include "lean/LeanReply.h"

namespace lw {

int CLetterwebRouter::ComposeRequest(std::string_view /*url*/, std::string& /*recipient*/,
                                     std::string& /*subject*/, std::string& /*body*/) const
{
    return 1;
}

ReplyCode CLetterwebRouter::GetReplyContent(const CMailMessage& message, std::string& /*url*/,
                                            CReplyContent& /*reply*/) const
{
    return IsFrom(message.senderAddress, ReturnAddress()) ? ReplyUnusable : ReplyNotOurs;
}

ReplyCode CLetterwebRouter::ParseReply(const CMailMessage& message, std::string& /*url*/) const
{
    return IsFrom(message.senderAddress, ReturnAddress()) ? ReplyOk : ReplyNotOurs;
}

// Both checks must hold: a mail from the robot whose note text is not a lean reply stays with the
// ordinary reply handling.
bool CLetterwebRouter::IsLeanReply(const CMailMessage& message) const
{
    return IsFrom(message.senderAddress, ReturnAddress()) && lean::IsLeanReply(message.noteText);
}

} // namespace lw
