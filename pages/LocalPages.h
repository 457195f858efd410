// The pseudo host's page names and the running of a local page for one request.
#pragma once

#include <string_view>

namespace lw {

class CPageHost;
class CRequestSocket;

enum LocalPageIndex
{
    NoLocalPage = 0,
    AboutPage = 1,
    NewPagesPage = 2,
    BrowsePage = 3,
    AdminPage = 4,
    DeletePage = 5,
    RefreshPage = 6,
};

// The first page name that occurs anywhere in the URL (case-sensitive), or NoLocalPage.
int FindLocalPage(std::string_view url);

// Builds page `index` into the cache under `url`, or writes the 500 reply on `connection` when
// it fails. FALSE when no page exists for the index (the URL is then handled as any other).
bool RunLocalPage(CPageHost& host, CRequestSocket& connection, int index, std::string_view url);

} // namespace lw
