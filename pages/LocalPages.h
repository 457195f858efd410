// The pseudo host's page names and the running of a local page for one request.
#pragma once

#include "pages/PageHost.h"

#include <optional>
#include <string>
#include <string_view>

namespace lw {

class CReply;
class CRequest;

enum LocalPageIndex
{
    NoLocalPage = 0,
    AboutPage = 1,
    NewPagesPage = 2,
    BrowsePage = 3,
    DeletePage = 4,
    RefreshPage = 5,
    ModeRequestPage = 6,
};

// The page a URL names: its host is "localserver" (any letter case, any port) and its path is
// exactly the page's name (case-sensitive). A name anywhere else in a URL is no local page.
int FindLocalPage(std::string_view url);

// Builds page `index` for `url` in memory and gives its text; the caller sends it as the page.
// When the page fails, its error reply (500, or 403 for an action asked for from a foreign page)
// is written into `reply` instead and the result is empty; an index without a page gets the 404
// of WriteNoSuchLocalPage. `retrieval` tells the new-pages page how its mail retrieval stood.
// An action (delete, refresh) runs only when its URL carries this run's token; without it the
// page given asks the user to confirm, and nothing changes.
std::optional<std::string> RunLocalPage(CPageHost& host, const CRequest& request, CReply& reply, int index,
                                        std::string_view url,
                                        RetrievalOutcome retrieval = RetrievalOutcome::Finished);

// TRUE for the pages that may change the cache (the actions): they are answered only once their
// write is committed. The other pages only read it.
bool LocalPageMayWrite(int index);

// TRUE for the pages built away from the serving thread (CLocalPageBuilder): the listings, whose
// cost grows with the cache.
bool LocalPageBuiltAside(int index);

// Builds page `index`, one that only reads the cache, from `host`'s database: its text, or none
// when it failed (WriteLocalPageFailure then answers). Runs on the thread that uses that
// database.
std::optional<std::string> BuildReadingPage(CPageHost& host, int index, std::string_view url,
                                            RetrievalOutcome retrieval);

// Writes the error reply (500) of page `index` that failed.
void WriteLocalPageFailure(CReply& reply, int index);

// TRUE when the URL's host is the pseudo host "localserver" (any letter case, any port).
bool IsLocalServerUrl(std::string_view url);

// Writes the 404 reply for a URL under the pseudo host that names no page.
void WriteNoSuchLocalPage(CReply& reply, std::string_view url);

} // namespace lw
