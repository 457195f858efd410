// What the gateway holds of a site, named in a lean request (`have:` lines) so that the robot
// sends none of it again while its bytes are the same.
#pragma once

#include "cache/CacheDatabase.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct CHeldResource
{
    std::string url{};
    std::string hash{};     // lean::ShortHash of the bytes held
    std::string lastUsed{}; // the later of the last answer and the last store, as stored
};

// Resource rows (images, style sheets, scripts, fonts) whose URL begins with `sitePrefix`
// ("scheme://authority/", compared byte for byte) and that hold real bytes with a known hash:
// no placeholder, no row waiting for its first answer. Most recently used first, at most `limit`.
std::vector<CHeldResource> HeldResources(CCacheDatabase& database, std::string_view sitePrefix,
                                         std::size_t limit);

// "scheme://authority/" of an absolute URL; empty for anything without "://" and a host.
std::string SitePrefix(std::string_view url);

} // namespace lw
