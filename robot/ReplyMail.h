// The reply mail that carries fetched pages back, in the format the asking router reads:
// agora puts the page in the body behind a four-line header and names the URL as "(URL: ...)"
// in the subject; getweb names it "<URL:...>" and w3mail "get ..." in the subject, and both carry
// the page as an attachment. Every page travels with its own Content-Type, base64-encoded or,
// where that is cheaper and no mail system on the way can change a byte of it, a text page as
// quoted-printable or as it stands (TransferEncoding.h). Resources the page needs travel in the same
// mail as parts of a multipart/related whole, each with its absolute URL in Content-Location.
#pragma once

#include "robot/RequestMail.h"

#include <string>
#include <vector>

namespace lw {

struct CReplyPart
{
    std::string url{};
    std::string contentType{}; // with its charset parameter, as the web server sent it
    std::string bytes{};
};

struct CReplyInput
{
    RobotLanguage language = RobotLanguage::W3mail;
    std::string from{}; // the robot's address
    std::string to{};   // the sender of the request
    // The URL as the request named it: the gateway matches the reply by this, not by where
    // redirects ended.
    std::string requestUrl{};
    CReplyPart page{};
    std::vector<CReplyPart> resources{};
    // A line or two for the person reading the mail; the gateway does not read it.
    std::string note{};
};

// The whole message, CR LF line ends, ready for a sender.
std::string ComposeReply(const CReplyInput& input);

// A mail of plain 7-bit text (`text` with LF or CR LF line ends, lines within 998 characters),
// written as ComposeReply writes its mails: CR LF line ends, ready for a sender.
std::string ComposePlainMail(const std::string& from, const std::string& to, const std::string& subject,
                             const std::string& text);

// The subject each language's gateway parser recognises for `url`.
std::string ReplySubject(RobotLanguage language, const std::string& url);

} // namespace lw
