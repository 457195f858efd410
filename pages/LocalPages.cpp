#include "LocalPages.h"

#include <array>

namespace lw {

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

bool RunLocalPage(CPageHost& /*host*/, CRequestSocket& /*connection*/, int /*index*/,
                  std::string_view /*url*/)
{
    // The page classes are not built yet: every local URL goes through the cache like any other.
    return false;
}

} // namespace lw
