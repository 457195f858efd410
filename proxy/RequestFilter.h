// What is not worth a request mail: URLs the user listed (the browser's icons, counters, ads)
// and the requests a browser makes on its own, ahead of any click (prefetches); and how the rest
// are asked for (the page mode), read from the settings with them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace lw {

class CRequest;

class CRequestFilter
{
public:
    CRequestFilter() = default;
    explicit CRequestFilter(std::vector<std::string> patterns) : m_patterns(std::move(patterns)) {}

    // The list "Filter/DontRequest" of `settings`, or the default list when the key is missing.
    static CRequestFilter FromSettings(const QSettings& settings);
    static std::vector<std::string> DefaultPatterns();

    // Why `request` is not mailed, in a sentence; nothing when it is worth a mail.
    std::optional<std::string> Refusal(const CRequest& request) const;
    // The first pattern the whole URL matches: "*" any run of characters, "?" one character,
    // letters compared without case, as in the browse search.
    std::optional<std::string> MatchingPattern(std::string_view url) const;

    const std::vector<std::string>& Patterns() const { return m_patterns; }
    // The mode a new request is asked in (Gateway/PageMode); empty when not read from settings.
    const std::string& PageMode() const { return m_pageMode; }

private:
    std::vector<std::string> m_patterns;
    std::string m_pageMode;
};

// The filter of the program's settings, read again when the settings file has changed (looked
// at no more than once a second), so that an edit or the options sheet takes effect at once.
class CSettingsRequestFilter
{
public:
    const CRequestFilter& Current();

private:
    std::optional<CRequestFilter> m_filter;
    std::chrono::steady_clock::time_point m_checked{};
    long long m_stamp = -1;
};

// True when the request's Purpose or Sec-Purpose header says the browser only prefetches.
bool IsPrefetch(const CRequest& request);

bool MatchesWildcards(std::string_view pattern, std::string_view text);

} // namespace lw
