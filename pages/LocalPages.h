// The pseudo host's page names and the running of a local page for one request.
#pragma once

#include "pages/PageHost.h"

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
};

// The page a URL names: its host is "localserver" (any letter case, any port) and its path is
// exactly the page's name (case-sensitive). A name anywhere else in a URL is no local page.
int FindLocalPage(std::string_view url);

// Builds page `index` into the cache under `url` and gives the ID of the row it wrote. When the
// page fails, its error reply (500, or 403 for an action asked for from a foreign page) is
// written into `reply` and the result is 0. -1 when no page exists for the index (the URL is
// then handled as any other). `retrieval` tells the new-pages page how its mail retrieval stood.
// An action (delete, refresh) runs only when its URL carries this run's token; without it the
// page written is one that asks the user to confirm, and nothing changes.
int RunLocalPage(CPageHost& host, const CRequest& request, CReply& reply, int index, std::string_view url,
                 RetrievalOutcome retrieval = RetrievalOutcome::Finished);

// TRUE when the URL's host is the pseudo host "localserver" (any letter case, any port).
bool IsLocalServerUrl(std::string_view url);

// Writes the 404 reply for a URL under the pseudo host that names no page.
void WriteNoSuchLocalPage(CReply& reply, std::string_view url);

} // namespace lw
