#include "pages/LocalPages.h"

#include "pages/ActionToken.h"
#include "pages/LocalActions.h"
#include "pages/LocalBrowse.h"
#include "pages/PageFrame.h"
#include "resources/AsciiCase.h"
#include "resources/Strings.h"
#include "server/QueryParam.h"
#include "server/Reply.h"
#include "server/Request.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace lw {
namespace {

// The host and the path of an absolute http(s) URL, read as a browser reads them.
struct CUrlParts
{
    std::string_view host; // without user information and port
    std::string_view path; // up to the query or fragment
};

std::optional<CUrlParts> SplitHttpUrl(std::string_view url)
{
    std::size_t start = 0;
    if (url.size() >= 7 && EqualsIgnoreAsciiCase(url.substr(0, 7), "http://"))
        start = 7;
    else if (url.size() >= 8 && EqualsIgnoreAsciiCase(url.substr(0, 8), "https://"))
        start = 8;
    else
        return std::nullopt;
    // A browser ends the host at a backslash too.
    const std::size_t authorityEnd = std::min(url.find_first_of("/\\?#", start), url.size());
    std::string_view hostPort = url.substr(start, authorityEnd - start);
    if (const std::size_t at = hostPort.rfind('@'); at != std::string_view::npos)
        hostPort.remove_prefix(at + 1); // "user@host": the host is what follows the last "@"
    const std::size_t bracket = hostPort.rfind(']');
    const std::size_t colon = hostPort.find(':', bracket == std::string_view::npos ? 0 : bracket);
    CUrlParts parts;
    parts.host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos &&
        hostPort.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt; // a port that is not a number: no URL a browser sends
    const std::string_view rest = url.substr(authorityEnd);
    parts.path = rest.substr(0, rest.find_first_of("?#"));
    return parts;
}

bool IsLocalServerHost(std::string_view host)
{
    return EqualsIgnoreAsciiCase(host, "localserver");
}

// An action link (delete, refresh, another mode) followed from a page of another host (a stored page can hold
// any link) must not change the cache, token or not. Without a Referer the address was typed, bookmarked or
// hidden; the token tells those apart.
bool RefererAllowed(const CRequest& request)
{
    const std::string referer = request.HeaderValue("Referer");
    return referer.empty() || IsLocalServerUrl(referer);
}

struct ErrorReply
{
    std::string_view title;
    std::string_view text;
};

ErrorReply ErrorReplyFor(int index)
{
    switch (index) {
    case AboutPage:
        return {"Internal server Error.", "Error creating About page </body></html>"};
    case DeletePage:
        return {StatusText(500), LoadString(IdsDeleteFailed)};
    case RefreshPage:
        return {StatusText(500), LoadString(IdsRefreshFailed)};
    case ModeRequestPage:
        return {StatusText(500), LoadString(IdsModeFailed)};
    default:
        return {"Internal server Error.", "Error browsing the cache </body></html>"};
    }
}

// The page object for `index`; none for an index without a page. An action whose link lacks
// this run's token gets the page that asks the user to confirm it instead.
std::unique_ptr<CLocalPage> MakePage(CPageHost& host, int index, std::string_view url,
                                     RetrievalOutcome retrieval)
{
    if (LocalPageMayWrite(index) && !IsRunActionToken(QueryParam(url, "token")))
        return std::make_unique<CLocalConfirmation>(host, index == DeletePage ? CLocalConfirmation::Delete
                                                          : index == RefreshPage
                                                              ? CLocalConfirmation::Refresh
                                                              : CLocalConfirmation::AskInMode);
    switch (index) {
    case AboutPage:
        return std::make_unique<CLocalAbout>(host);
    case NewPagesPage:
    case BrowsePage: {
        auto browse = std::make_unique<CLocalBrowse>(host, index == NewPagesPage);
        browse->SetRetrievalStillRunning(retrieval == RetrievalOutcome::StillRunning);
        return browse;
    }
    case DeletePage:
        return std::make_unique<CLocalDelete>(host);
    case RefreshPage:
        return std::make_unique<CLocalRefresh>(host);
    case ModeRequestPage:
        return std::make_unique<CLocalModeRequest>(host);
    default:
        return nullptr;
    }
}

} // namespace

int FindLocalPage(std::string_view url)
{
    struct CPagePath
    {
        std::string_view path;
        LocalPageIndex page;
    };
    static constexpr std::array<CPagePath, 6> Paths = {{
        {"/about.lwx", AboutPage},
        {"/new.lwx", NewPagesPage},
        {"/browse.lwx", BrowsePage},
        {"/delete.lwx", DeletePage},
        {"/refresh.lwx", RefreshPage},
        {"/mode.lwx", ModeRequestPage},
    }};
    const std::optional<CUrlParts> parts = SplitHttpUrl(url);
    if (!parts || !IsLocalServerHost(parts->host))
        return NoLocalPage;
    for (const CPagePath& entry : Paths)
        if (parts->path == entry.path)
            return entry.page;
    return NoLocalPage;
}

bool IsLocalServerUrl(std::string_view url)
{
    const std::optional<CUrlParts> parts = SplitHttpUrl(url);
    return parts && IsLocalServerHost(parts->host);
}

void WriteNoSuchLocalPage(CReply& reply, std::string_view url)
{
    reply.ReplyStatusOnly(404);
    reply.QueueText(PageHead(StatusText(404)));
    reply.QueueText(NavigationBar());
    reply.QueueText(FormatText(LoadString(IdsNoSuchLocalPage), {HtmlText(url)}));
}

bool LocalPageMayWrite(int index)
{
    // Pages that change the cache or spend the user's mail. Each new one belongs here.
    return index == DeletePage || index == RefreshPage || index == ModeRequestPage;
}

std::optional<std::string> RunLocalPage(CPageHost& host, const CRequest& request, CReply& reply, int index,
                                        std::string_view url, RetrievalOutcome retrieval)
{
    if (LocalPageMayWrite(index) && !RefererAllowed(request)) {
        reply.ReplyStatusOnly(403);
        reply.QueueText(PageHead(StatusText(403)));
        reply.QueueText(NavigationBar());
        reply.QueueText(LoadString(IdsForeignReferer));
        return std::nullopt;
    }
    const std::unique_ptr<CLocalPage> page = MakePage(host, index, url, retrieval);
    if (!page) {
        WriteNoSuchLocalPage(reply, url);
        return std::nullopt;
    }
    try {
        return page->Generate(url);
    } catch (const std::exception&) {
        WriteLocalPageFailure(reply, index);
        return std::nullopt;
    }
}

bool LocalPageBuiltAside(int index)
{
    return index == BrowsePage || index == NewPagesPage;
}

std::optional<std::string> BuildReadingPage(CPageHost& host, int index, std::string_view url,
                                            RetrievalOutcome retrieval)
{
    if (LocalPageMayWrite(index))
        return std::nullopt; // an action belongs to the serving thread's connection
    try {
        const std::unique_ptr<CLocalPage> page = MakePage(host, index, url, retrieval);
        if (page)
            return page->Generate(url);
    } catch (const std::exception&) {
        // The caller writes the page's error reply.
    }
    return std::nullopt;
}

void WriteLocalPageFailure(CReply& reply, int index)
{
    const ErrorReply error = ErrorReplyFor(index);
    reply.ReplyStatusOnly(500);
    reply.QueueText(PageHead(error.title));
    reply.QueueText(NavigationBar());
    reply.QueueText(error.text);
}

} // namespace lw
