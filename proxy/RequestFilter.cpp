/*
 * Decides which proxy requests are not worth a request mail: those a Purpose or Sec-Purpose header
 * marks as prefetches, and URLs that match a wildcard pattern from the settings or the default
 * list. Refusal tries the prefetch test first, so a prefetch of a listed URL is refused with the
 * prefetch reason. CSettingsRequestFilter keeps one filter built from the settings and builds it
 * again only when the settings file's modification time has changed, looking at the file at most
 * once a second.
 */
#include "proxy/RequestFilter.h"

#include "resources/AppSettings.h"
#include "resources/AsciiCase.h"
#include "server/Request.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSettings>

namespace lw {
namespace {

// Takes its argument by value so it can lower the case in place. Any occurrence counts, so
// "Prefetch;prerender" gives true, and an empty header gives false.
bool NamesPrefetch(std::string value)
{
    for (char& c : value)
        c = AsciiLower(c);
    // "prefetch", or a list such as "prefetch;prerender".
    return value.find("prefetch") != std::string::npos;
}

} // namespace

// The pattern must cover the whole text. Only the latest star is remembered; on a mismatch that
// star swallows one more character and matching resumes behind it. For "*.ico" against "x.ico" the
// star first takes nothing, '.' fails against 'x', the star then takes "x" and ".ico" matches. An
// empty pattern matches only empty text.
bool MatchesWildcards(std::string_view pattern, std::string_view text)
{
    // Greedy match with one point to come back to: linear in practice, no recursion.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first tries an empty run; `resume` is where the text stood when the star
            // was met.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Backtrack: the star now covers one more character of the text.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string> CRequestFilter::DefaultPatterns()
{
    // The browsers' icons, and their own background queries (network time, updates, checks for
    // a captive portal, Firefox's remote settings and add-on blocklists, which no preference
    // stops), which would otherwise each cost a request mail.
    return {"*/favicon.ico",
            "*/apple-touch-icon*.png",
            "http://clients?.google.com/*",
            "http://*.gvt1.com/*",
            "http://detectportal.firefox.com/*",
            "https://*.services.mozilla.com/*",
            "https://*.cdn.mozilla.net/*"};
}

CRequestFilter CRequestFilter::FromSettings(const QSettings& settings)
{
    // A missing key gives the defaults, while a key that is present but empty gives no patterns,
    // so no URL is refused by pattern.
    CRequestFilter filter(settings.contains(DontRequestKey()) ? SettingList(settings, DontRequestKey())
                                                              : DefaultPatterns());
    filter.m_pageMode = PageModeFromSettings(settings);
    return filter;
}

std::optional<std::string> CRequestFilter::MatchingPattern(std::string_view url) const
{
    // Patterns are tried in list order, and the first match is the one the refusal names.
    for (const std::string& pattern : m_patterns) {
        if (MatchesWildcards(pattern, url))
            return pattern;
    }
    return std::nullopt;
}

std::optional<std::string> CRequestFilter::Refusal(const CRequest& request) const
{
    if (IsPrefetch(request))
        return std::string("the browser asked for it ahead of time (a prefetch), not because you opened it");
    if (const auto pattern = MatchingPattern(request.m_url))
        return "it matches \"" + *pattern + "\" in the list of addresses not to request (Filter/DontRequest)";
    return std::nullopt;
}

const CRequestFilter& CSettingsRequestFilter::Current()
{
    // Within a second of the last look, the filter kept from before is returned without touching
    // the file.
    const auto now = std::chrono::steady_clock::now();
    if (m_filter && now - m_checked < std::chrono::seconds(1))
        return *m_filter;
    m_checked = now;
    const QSettings settings = OpenSettings();
    const QFileInfo file(settings.fileName());
    // The stamp is -1 when the file does not exist. A missing file still builds a filter once, and
    // since no key is found it uses the defaults.
    const long long stamp = file.exists() ? file.lastModified().toMSecsSinceEpoch() : -1;
    if (!m_filter || stamp != m_stamp) {
        m_filter = CRequestFilter::FromSettings(settings);
        m_stamp = stamp;
    }
    return *m_filter;
}

bool IsPrefetch(const CRequest& request)
{
    // Either header is enough.
    return NamesPrefetch(request.HeaderValue("Purpose")) || NamesPrefetch(request.HeaderValue("Sec-Purpose"));
}

} // namespace lw
