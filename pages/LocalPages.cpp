#include "pages/LocalPages.h"

#include "pages/LocalActions.h"
#include "pages/LocalBrowse.h"
#include "pages/PageFrame.h"
#include "resources/Strings.h"
#include "server/RequestSocket.h"

#include <array>
#include <memory>

namespace lw {
namespace {

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The host of an absolute http(s) URL as written (without port); empty for anything else.
std::string_view HostOf(std::string_view url)
{
    std::size_t start = 0;
    if (StartsWithIgnoreCase(url, "http://"))
        start = 7;
    else if (StartsWithIgnoreCase(url, "https://"))
        start = 8;
    else
        return {};
    const std::size_t end = url.find_first_of("/?#:", start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool IsLocalServerHost(std::string_view host)
{
    return host.size() == 11 && StartsWithIgnoreCase(host, "localserver");
}

// A delete or refresh link followed from a page of another host (a stored page can hold any
// link) must not change the cache. Without a Referer the user typed or bookmarked the address.
bool RefererAllowed(const CRequest* request)
{
    if (request == nullptr)
        return true;
    const std::string referer = request->HeaderValue("Referer");
    return referer.empty() || IsLocalServerHost(HostOf(referer));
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
    default:
        return {"Internal server Error.", "Error browsing the cache </body></html>"};
    }
}

} // namespace

int FindLocalPage(std::string_view url)
{
    static constexpr std::array<std::string_view, 6> Names = {
        "localserver/about.lwx", "localserver/new.lwx",    "localserver/browse.lwx",
        "localserver/admin.lwx", "localserver/delete.lwx", "localserver/refresh.lwx",
    };
    for (std::size_t i = 0; i < Names.size(); ++i)
        if (url.find(Names[i]) != std::string_view::npos)
            return static_cast<int>(i) + 1;
    return NoLocalPage;
}

bool IsLocalServerUrl(std::string_view url)
{
    return IsLocalServerHost(HostOf(url));
}

void WriteNoSuchLocalPage(CRequestSocket& connection, std::string_view url)
{
    connection.ReplyStatusOnly(404);
    connection.QueueText(PageHead(StatusText(404)));
    connection.QueueText(NavigationBar());
    connection.QueueText(FormatText(LoadString(IdsNoSuchLocalPage), {HtmlText(url)}));
}

int RunLocalPage(CPageHost& host, CRequestSocket& connection, int index, std::string_view url,
                 RetrievalOutcome retrieval)
{
    if ((index == DeletePage || index == RefreshPage) && !RefererAllowed(connection.Request())) {
        connection.ReplyStatusOnly(403);
        connection.QueueText(PageHead(StatusText(403)));
        connection.QueueText(NavigationBar());
        connection.QueueText(LoadString(IdsForeignReferer));
        return 0;
    }
    std::unique_ptr<CLocalPage> page;
    switch (index) {
    case AboutPage:
        page = std::make_unique<CLocalAbout>(host);
        break;
    case NewPagesPage:
    case BrowsePage: {
        auto browse = std::make_unique<CLocalBrowse>(host, index == NewPagesPage);
        browse->SetRetrievalStillRunning(retrieval == RetrievalOutcome::StillRunning);
        page = std::move(browse);
        break;
    }
    case DeletePage:
        page = std::make_unique<CLocalDelete>(host);
        break;
    case RefreshPage:
        page = std::make_unique<CLocalRefresh>(host);
        break;
    default:
        return -1;
    }
    try {
        page->Generate(url);
        return page->RowId();
    } catch (const std::exception&) {
        const ErrorReply error = ErrorReplyFor(index);
        connection.ReplyStatusOnly(500);
        connection.QueueText(PageHead(error.title));
        connection.QueueText(NavigationBar());
        connection.QueueText(error.text);
        return 0;
    }
}

} // namespace lw
