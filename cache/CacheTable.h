// The whole Cache table, reached by URL or ID. Each operation seeks its row afresh, so several
// instances on one connection never depend on each other's position. Engine errors are thrown
// as CDbError and never caught here.
#pragma once

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lw {

// The Mode of a placeholder row: a resource the robot left out for the page's budget. It is
// served like any row, never named as held, and real bytes stored for its URL replace it.
inline constexpr std::string_view LeftOutMode = "left-out";

class CCacheTable
{
public:
    explicit CCacheTable(CCacheDatabase& database);
    CCacheTable(const CCacheTable&) = delete;
    CCacheTable& operator=(const CCacheTable&) = delete;
    ~CCacheTable();

    void Close();
    CCacheDatabase& Database() const { return m_database; }

    // Status of the row, 0 when none; fills *id when found.
    int FindByUrl(std::string_view url, int* id = nullptr);
    int FindById(int id);
    int AddRequest(std::string_view url, bool localPage);
    bool RequestAgain(int id);
    // The page mode new rows are asked in (text, lean or full); empty leaves it to the default
    // of the time the request is mailed.
    void SetRequestMode(std::string mode) { m_requestMode = std::move(mode); }
    // Asks for row `id` again, in `mode` from now on; false when there is no such row.
    bool RequestInMode(int id, std::string_view mode);
    // The mode row `id` was asked in; empty when it has none (or there is no row).
    std::string ModeOf(int id);
    bool DeleteRequest(int id);
    // Starts editing the content of row `id` (whatever its status); null when there is none.
    std::string* EditContent(int id);
    void CompleteContent(bool store, bool localPage);
    // The whole text, whatever bytes it holds; `contentType` (empty for none) is what the page
    // is served as.
    void StoreContent(std::string_view url, std::string_view text, bool localPage,
                      std::string_view contentType = {});
    void CountResponse(int id);
    // The mail bytes that brought the row's content (its share of a bundled reply mail).
    void SetMailBytes(int id, long long bytes);

    // The short hash (lean::ShortHash) of the content of row `id`, kept when it was stored;
    // empty when unknown: stored by an earlier version or by another program, or forgotten.
    std::string BodyHashOf(int id);
    // Forgets it, so that the next request for the row asks for the whole page, not a difference
    // from the bytes held.
    void ForgetBodyHash(int id);
    // The content of row `id` as stored; nothing when the row has none.
    std::optional<std::string> ContentOf(int id);
    // Row `id` stays what it holds and counts as stored afresh now (Status 1, ServiceEnd now):
    // the robot found the page unchanged.
    void Renew(int id);
    // Stores a placeholder for `url` (marked LeftOutMode, no hash) where there is no row or only
    // another placeholder; false, changing nothing, where a row holds anything else.
    bool StorePlaceholder(std::string_view url, std::string_view bytes, std::string_view contentType);
    // AttributesServable for a row with status 1 or 4; otherwise AttributesAbsent, after adding
    // a pending row when there was none (*status is then 0).
    std::uint32_t LookupUrl(std::string_view url, int& id, int& status);

    // Servable rows whose content is at most this many bytes get it with the lookup itself.
    void SetInlineLimit(long long bytes) { m_inlineLimit = bytes; }
    // The row to reply with for `url`: the one LookupUrl found, as long as this connection has
    // written nothing since (within one transaction nobody else can change it), else a new
    // seek. Null when there is no row.
    struct Row;
    const Row* RowForReply(std::string_view url);
    // Looks `url` up ahead of LookupUrl, which then takes this row instead of seeking again.
    // TRUE when a row is there (so LookupUrl will not write).
    bool Prefetch(std::string_view url);

    // The current row, as the last seek left it.
    struct Row
    {
        int id = -1;
        std::string request;
        std::string url;
        std::string serviceStart;
        std::string serviceEnd;
        int responses = 0;
        std::string lastResponse;
        int status = 0;
        std::string contentProvider;
        // The type the page is served as; empty when the row has none.
        std::string contentType;
        long long contentSize = 0;
        // The content itself, when the lookup brought it (a servable row within the inline limit).
        bool contentLoaded = false;
        std::string content;
    };
    const Row& Current() const { return m_row; }

private:
    bool Load(CCacheDatabase::StatementId statement, std::string_view url, int id);
    bool TakeReusableRow(std::string_view url);

    CCacheDatabase& m_database;
    long long m_inlineLimit = -1;
    std::string m_requestMode;
    long long m_changesAtLoad = -1;
    bool m_reusable = false; // the current row was loaded for this answer and may be taken again
    Row m_row;
    bool m_hasRow = false;
    // Content being edited (EditContent .. CompleteContent).
    std::string m_editBuffer;
    std::string m_editContentType;
    int m_editId = -1;
};

// DOS-date conversion of a stored local time: two-second resolution, years 1980 to 2107.
bool StoredTimeToUtc(std::string_view stored, std::time_t& utc);

} // namespace lw
