// A router is one configured web-by-mail robot: the address requests are mailed to, the address
// its replies come from, and the rules of that robot's request and reply formats. Each robot
// type is one subclass; the router list (RouterList.h) owns them.
#pragma once

#include "mail/MailMessage.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The values are stored and compared as numbers elsewhere; 2 is not used.
enum ReplyCode : int
{
    ReplyOk = 0,       // the reply is this router's, and its URL (and content) were found
    ReplyUnusable = 1, // the reply is this router's, but it names no URL or its content is unreadable
    ReplyNotOurs = 3,  // the reply does not come from this router's robot
};

// A page a reply carries for a URL of its own: a resource bundled with the requested page.
struct CReplyPage
{
    std::string url{};
    std::string content{};
    std::string contentType{}; // as the reply declares it; empty when it declares none
};

// What a reply carries: the requested page, exactly as the robot sent it, and the resources
// that came with it.
struct CReplyContent
{
    std::string content{};
    std::string contentType{}; // as the reply declares it; empty when it declares none
    std::vector<CReplyPage> resources{};
};

class CRouter
{
public:
    // Both addresses are kept in lower case (A to Z only); the name is kept as given.
    CRouter(std::string_view address, std::string_view returnAddress, std::string_view name);
    CRouter(const CRouter&) = delete;
    CRouter& operator=(const CRouter&) = delete;
    virtual ~CRouter() = default;

    // "agora", "getweb" or "w3mail": the type is the class, not a field.
    virtual std::string_view GetType() const = 0;
    // The request mail for `url`: the recipient is this router's address, the body ends with
    // CR LF. Returns 0.
    virtual int ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                               std::string& body) const = 0;
    // Recognises a whole reply and extracts its URL and page. `url` is written when the URL was
    // found, `reply` only on ReplyOk.
    virtual ReplyCode GetReplyContent(const CMailMessage& message, std::string& url,
                                      CReplyContent& reply) const = 0;
    // The page alone.
    ReplyCode GetReplyContent(const CMailMessage& message, std::string& url, std::string& content) const;
    // Recognises a reply by its envelope (sender's address and subject) and extracts its URL;
    // `url` is written only on ReplyOk.
    virtual ReplyCode ParseReply(const CMailMessage& message, std::string& url) const = 0;
    // Every URL the subject of a recognised reply may name, longest first, when its format
    // leaves that open (a closing mark that may also stand inside the URL); empty otherwise.
    virtual std::vector<std::string> UrlCandidates(const CMailMessage& /*message*/) const { return {}; }

    const std::string& Address() const { return m_address; }
    const std::string& ReturnAddress() const { return m_returnAddress; }
    const std::string& Name() const { return m_name; }

protected:
    // True when the sender's address is `ownAddress`, compared whole as mailboxes (a look-alike
    // that merely contains it is someone else). An own address that is no address matches
    // no sender.
    static bool IsFrom(std::string_view senderAddress, std::string_view ownAddress);
    // Adds every attachment but `page` that names an absolute web URL in its Content-Location
    // to reply's resources (the retrieval pass decides which of them it stores). False when one
    // of them cannot be read: the reply is then not whole, and its mail must stay.
    static bool AddResources(const CMailMessage& message, std::optional<std::size_t> page,
                             CReplyContent& reply);

private:
    std::string m_address;
    std::string m_returnAddress;
    std::string m_name;
};

// "Letterweb Gateway|Router " and the router's name: the subject of every request mail.
std::string RequestSubject(const CRouter& router);

// Breaks a request body into lines for the robots, which read lines of limited length: a
// `separator` is inserted every `step` characters of the growing body, so the first line holds
// `step` characters and every further one `step` less the separator's length. Then appends CR LF.
void BreakRequestLines(std::string& body, std::size_t step, std::string_view separator);

// Of the URLs a subject may name (longest first), the first that `wasRequested`; else `url`, the
// one the router's own rule found.
std::string ChooseReplyUrl(const std::vector<std::string>& candidates, const std::string& url,
                           const std::function<bool(const std::string&)>& wasRequested);

// The URL as a request mail carries it: each byte that is not part of valid UTF-8 (a browser may
// send a Latin-1 "caf\xe9.html" raw) percent-encoded, so that the mail's text is the UTF-8 it
// says it is; the web server gets the same bytes from either form.
std::string RequestUrl(std::string_view url);
// The URL a Cache row holds for a reply that names `replyUrl`, when the request mail carried it
// encoded by RequestUrl: the escapes of such bytes decoded. `replyUrl` itself when it holds none.
std::string UrlOfRequest(std::string_view replyUrl);

// An absolute http:// or https:// URL of a host on the web (not the proxy's own pages), with
// nothing in it that a URL cannot hold.
bool IsWebUrl(std::string_view url);

} // namespace lw
