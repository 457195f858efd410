/*
 * Lists from CacheEntry the resource rows of one site that a lean request can name as held, and
 * derives the site prefix that selects them. HeldResources reads a range of URLs instead of
 * matching a pattern, keeps servable resources with a hash and no placeholder Mode, and returns
 * them most recently used first.
 */
#include "cache/HeldResources.h"

#include "cache/CacheTable.h"

#include <algorithm>

namespace lw {

std::vector<CHeldResource> HeldResources(CCacheDatabase& database, std::string_view sitePrefix,
                                         std::size_t limit)
{
    std::vector<CHeldResource> held;
    // The range below needs the trailing '/'; a limit of zero returns nothing without querying.
    if (sitePrefix.empty() || sitePrefix.back() != '/' || limit == 0)
        return held;
    // URLs from the prefix up to the prefix with its last '/' raised to '0': a range the URL
    // index answers, where LIKE (which ignores case) could not use it.
    std::string end(sitePrefix);
    end.back() = '0';
    const CPreparedStatement owned = database.Prepare(
        "SELECT URL, BodyHash, max(ifnull(LastResponse, ''), ifnull(ServiceEnd, '')) AS Used FROM CacheEntry "
        "WHERE URL >= ?1 AND URL < ?2 AND Status = 1 AND BodyHash IS NOT NULL AND ifnull(Mode, '') <> ?3 "
        "AND (ContentType LIKE 'image/%' OR ContentType LIKE 'text/css%' OR ContentType LIKE '%javascript%' "
        "OR ContentType LIKE 'font/%') ORDER BY Used DESC, ID DESC LIMIT ?4");
    CStatement query(owned);
    query.Bind(1, sitePrefix).Bind(2, std::string_view(end)).Bind(3, LeftOutMode);
    query.Bind(4, static_cast<long long>(limit));
    while (query.Step())
        held.push_back({query.Text(0), query.Text(1), query.Text(2)});
    return held;
}

std::string SitePrefix(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return {};
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    if (hostEnd == hostStart)
        return {};
    return std::string(url.substr(0, hostEnd)) + "/";
}

} // namespace lw
