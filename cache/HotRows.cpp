/*
 * Keeps ready replies under a byte bound, least recently served first out. A list holds the
 * entries in serving order, and a hash map, keyed by views of each entry's own URL, points at
 * their nodes. Find moves a hit to the front; Admit drops any old entry for the URL, then evicts
 * from the back until the new one fits.
 */
#include "cache/HotRows.h"

#include <algorithm>
#include <utility>

namespace lw {

const CHotRow* CHotRows::Find(std::string_view url)
{
    const auto found = m_index.find(url);
    if (found == m_index.end())
        return nullptr;
    if (found->second != m_order.begin())
        m_order.splice(m_order.begin(), m_order, found->second); // nodes stay where they are
    return &found->second->row;
}

void CHotRows::Admit(std::string_view url, CHotRow row)
{
    if (const auto kept = m_index.find(url); kept != m_index.end())
        Erase(kept->second);
    if (!row.reply)
        return;
    const std::size_t bytes = url.size() + row.reply->size() + RowOverheadBytes;
    // The row limit applies to the page alone, the offset clamped to the reply size; the bound
    // applies to the whole cost.
    if (row.reply->size() - std::min(row.bodyOffset, row.reply->size()) > RowLimitBytes || bytes > m_bound)
        return;
    // bytes <= m_bound was checked above, so this subtraction cannot wrap.
    EvictBeyond(m_bound - bytes);
    m_highestId = std::max(m_highestId, row.id);
    m_order.push_front(CEntry{std::string(url), std::move(row), bytes});
    // The key views the URL inside the list node, which splicing never moves; Erase removes the
    // key before the node.
    m_index.emplace(m_order.front().url, m_order.begin());
    m_bytes += bytes;
}

void CHotRows::Clear()
{
    m_index.clear();
    m_order.clear();
    m_bytes = 0;
    m_highestId = 0;
}

void CHotRows::SetBound(std::size_t bytes)
{
    m_bound = bytes;
    EvictBeyond(bytes);
}

void CHotRows::Erase(CList::iterator entry)
{
    m_bytes -= entry->bytes;
    m_index.erase(entry->url);
    m_order.erase(entry);
}

void CHotRows::EvictBeyond(std::size_t bound)
{
    while (m_bytes > bound && !m_order.empty())
        Erase(std::prev(m_order.end()));
}

} // namespace lw
