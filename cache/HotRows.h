// The rows the proxy serves most, kept in memory with their reply ready: a hit on one needs no
// SQLite at all. The set is bounded in bytes, the least recently served row going first. It knows
// nothing of validity: the database forgets it whenever a row might have changed (see
// CCacheDatabase::ForgetHotRows and the checks for other writers).
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lw {

struct CHotRow
{
    int id = -1;
    // The stored time of the page as a UTC time, for conditional requests; none when the row's
    // time cannot be read.
    bool haveTime = false;
    std::time_t lastWrite = 0;
    // What the reply sends after its status line and date: the rest of the head and the page.
    std::shared_ptr<const std::string> reply;
    // Where the page begins in `reply`; the page is empty when this is its size.
    std::size_t bodyOffset = 0;
};

class CHotRows
{
public:
    static constexpr std::size_t DefaultBoundBytes = 64 * 1024 * 1024;
    // Larger pages are streamed from the database instead: one copy of a large page per reply
    // costs less than keeping it.
    static constexpr std::size_t RowLimitBytes = 256 * 1024;
    // What a kept row costs beyond its URL and reply (nodes, index entries, the row itself).
    static constexpr std::size_t RowOverheadBytes = 160;

    CHotRows() = default;
    CHotRows(const CHotRows&) = delete;
    CHotRows& operator=(const CHotRows&) = delete;

    // The row kept for `url`, now the most recently served; null when none is.
    const CHotRow* Find(std::string_view url);
    // Keeps `row` for `url` (replacing what was kept for it) and lets the least recently served
    // rows go until the bound holds. A row larger than the row limit or the bound is not kept.
    void Admit(std::string_view url, CHotRow row);
    void Clear();

    // Zero keeps nothing.
    void SetBound(std::size_t bytes);
    std::size_t Bound() const { return m_bound; }
    std::size_t Bytes() const { return m_bytes; }
    std::size_t Count() const { return m_index.size(); }
    // The highest row ID kept since the set was last emptied: a write to a row above it cannot
    // touch a kept row, nor hide one (a URL's row is its lowest ID).
    int HighestId() const { return m_highestId; }

private:
    struct CEntry
    {
        std::string url;
        CHotRow row;
        std::size_t bytes = 0;
    };
    using CList = std::list<CEntry>;
    void Erase(CList::iterator entry);
    void EvictBeyond(std::size_t bound);

    CList m_order;                                                 // most recently served first
    std::unordered_map<std::string_view, CList::iterator> m_index; // keys point into the entries
    std::size_t m_bound = DefaultBoundBytes;
    std::size_t m_bytes = 0;
    int m_highestId = 0;
};

} // namespace lw
