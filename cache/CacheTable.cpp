/*
 * Keeps one Cache row in memory and reads and writes CacheEntry and CacheContent through the
 * database's statements. Load is the only path that fills m_row from a query, and AddRequest
 * rebuilds it from what it inserts. CompleteContent and Renew patch m_row when it holds the row
 * they wrote. Rows loaded with LookupStatement are marked reusable, so a following LookupUrl or
 * RowForReply for the same URL takes them without a second seek while the connection's total
 * change count stays the same. Content is written in two steps: EditContent hands out a buffer and
 * CompleteContent stores it under one write scope.
 */
#include "cache/CacheTable.h"

#include "lean/LeanKey.h"

#include <algorithm>
#include <cstring>
#include <sqlite3.h>
#include <utility>

namespace lw {

CCacheTable::CCacheTable(CCacheDatabase& database) : m_database(database) {}

CCacheTable::~CCacheTable()
{
    Close();
}

void CCacheTable::Close()
{
    // Clearing m_hasRow is enough to stop TakeReusableRow, CompleteContent and Renew from using
    // the old row; its strings keep their buffers for the next Load.
    m_hasRow = false;
}

bool CCacheTable::Load(CCacheDatabase::StatementId statementId, std::string_view url, int id)
{
    // Cleared first so that a seek that finds nothing, which returns early, never leaves an older
    // row marked reusable.
    m_reusable = false;
    CStatement statement = m_database.Statement(statementId);
    const bool lookup = statementId == CCacheDatabase::LookupStatement;
    // The URL statements bind the URL as ?1 and the ID statements bind the integer instead; only
    // the lookup also binds the inline limit as ?2.
    if (statementId == CCacheDatabase::FindByUrlStatement || lookup)
        statement.Bind(1, url);
    else
        statement.Bind(1, id);
    if (lookup)
        statement.Bind(2, m_inlineLimit);
    if (!statement.Step())
        return false; // a seek that finds nothing leaves the current row as it was
    // Columns 0 to 9 and 11 are read here; column 10 is the content blob, read below only when it
    // qualifies.
    m_row.id = statement.Int(0);
    m_row.request = statement.Text(1);
    m_row.url = statement.Text(2);
    m_row.serviceStart = statement.Text(3);
    m_row.serviceEnd = statement.Text(4);
    m_row.responses = statement.Int(5);
    m_row.lastResponse = statement.Text(6);
    m_row.status = statement.Int(7);
    m_row.contentProvider = statement.Text(8);
    m_row.contentSize = statement.Int64(9);
    m_row.contentType = statement.Text(11);
    // With the default limit of -1 no size qualifies, so nothing is inlined until SetInlineLimit
    // is called. Example: limit 4096, status 1, size 3000 gives loaded; size 5000 clears the
    // content.
    m_row.contentLoaded = lookup && (m_row.status == StatusAvailable || m_row.status == StatusLocalPage) &&
                          m_row.contentSize <= m_inlineLimit;
    if (m_row.contentLoaded)
        m_row.content.assign(statement.Blob(10)); // keeps its capacity from row to row
    else
        m_row.content.clear();
    // The change count at load lets TakeReusableRow tell whether this connection has written
    // anything since.
    m_changesAtLoad = m_database.TotalChanges();
    // Only lookups may be reused; rows loaded by FindByUrl, FindById or EditContent are sought
    // afresh each time.
    m_reusable = lookup;
    m_hasRow = true;
    return true;
}

int CCacheTable::FindByUrl(std::string_view url, int* id)
{
    // On a miss *id is left untouched, so callers set it beforehand.
    if (!Load(CCacheDatabase::FindByUrlStatement, url, 0))
        return 0;
    if (id != nullptr)
        *id = m_row.id;
    return m_row.status;
}

int CCacheTable::FindById(int id)
{
    return Load(CCacheDatabase::FindByIdStatement, {}, id) ? m_row.status : 0;
}

int CCacheTable::AddRequest(std::string_view url, bool localPage)
{
    const std::string& now = NowText();
    const int status = localPage ? StatusLocalPage : StatusPending;
    {
        CStatement insert = m_database.Statement(CCacheDatabase::InsertStatement);
        insert.Bind(1, std::string_view(now)).Bind(2, url).Bind(3, status);
        // A local page never carries a Mode; with no mode configured the column stays NULL.
        if (m_requestMode.empty() || localPage)
            insert.BindNull(4);
        else
            insert.Bind(4, std::string_view(m_requestMode));
        insert.Execute();
    }
    // The new row's ID comes from sqlite3_last_insert_rowid on the same connection, narrowed to
    // int.
    const auto id = static_cast<int>(sqlite3_last_insert_rowid(m_database.Handle()));
    // m_row is rebuilt from what was inserted rather than sought; a reusable flag left from an
    // earlier lookup fails anyway, since the insert raised the change count.
    m_row = Row{};
    m_row.id = id;
    m_row.request = now;
    m_row.url = std::string(url);
    m_row.status = status;
    m_hasRow = true;
    return id;
}

bool CCacheTable::RequestAgain(int id)
{
    CStatement update = m_database.Statement(CCacheDatabase::RequestAgainStatement);
    update.Bind(1, id).Execute();
    // sqlite3_changes counts the rows the last statement on this connection changed, so an ID with
    // no row gives false.
    return sqlite3_changes(m_database.Handle()) > 0;
}

bool CCacheTable::RequestInMode(int id, std::string_view mode)
{
    // Status 2 makes the row pending again and Responses restarts at 0; rows with Status 0 count
    // as absent and are left alone.
    const CPreparedStatement owned = m_database.Prepare(
        "UPDATE CacheEntry SET Mode = ?2, Status = 2, Responses = 0 WHERE ID = ?1 AND Status <> 0");
    CStatement update(owned);
    update.Bind(1, id).Bind(2, mode).Execute();
    return sqlite3_changes(m_database.Handle()) > 0;
}

std::string CCacheTable::ModeOf(int id)
{
    const CPreparedStatement owned =
        m_database.Prepare("SELECT ifnull(Mode, '') FROM CacheEntry WHERE ID = ?1");
    CStatement query(owned);
    query.Bind(1, id);
    return query.Step() ? query.Text(0) : std::string();
}

bool CCacheTable::DeleteRequest(int id)
{
    CStatement remove = m_database.Statement(CCacheDatabase::DeleteStatement);
    remove.Bind(1, id).Execute();
    return sqlite3_changes(m_database.Handle()) > 0;
}

std::string* CCacheTable::EditContent(int id)
{
    // SeekIdStatement finds the row whatever its status, and the seek makes it the current row
    // that CompleteContent later patches.
    if (!Load(CCacheDatabase::SeekIdStatement, {}, id))
        return nullptr;
    m_editId = id;
    m_editBuffer.clear();
    m_editContentType.clear();
    return &m_editBuffer;
}

void CCacheTable::CompleteContent(bool store, bool localPage)
{
    // Taking the ID resets m_editId to -1 first, so a second CompleteContent, or one after store
    // is false, stores nothing.
    const int id = std::exchange(m_editId, -1);
    if (!store || id < 0)
        return;
    const std::string& now = NowText();
    const int status = localPage ? StatusLocalPage : StatusAvailable;
    {
        // The CacheEntry update and the content write commit together through the scope's Commit.
        CWriteScope scope(m_database);
        CStatement update = m_database.Statement(CCacheDatabase::CompleteStatement);
        update.Bind(1, id).Bind(2, std::string_view(now)).Bind(3, status);
        if (m_editContentType.empty())
            update.BindNull(4);
        else
            update.Bind(4, std::string_view(m_editContentType));
        // A local page lives for one answer: nobody asks whether it is held.
        const std::string hash = localPage ? std::string() : lean::ShortHash(m_editBuffer);
        if (hash.empty())
            update.BindNull(5);
        else
            update.Bind(5, std::string_view(hash));
        update.Execute();
        CStatement content = m_database.Statement(CCacheDatabase::StoreContentStatement);
        content.Bind(1, id).BindBlob(2, m_editBuffer).Execute();
        scope.Commit();
    }
    // ServiceStart is set only when a pending row gets its first content; a row already served
    // keeps its start.
    if (m_hasRow && m_row.id == id) {
        if (m_row.status == StatusPending)
            m_row.serviceStart = now;
        m_row.serviceEnd = now;
        m_row.status = status;
        m_row.contentSize = static_cast<long long>(m_editBuffer.size());
        m_row.contentType = m_editContentType;
    }
    // Swapping with an empty string releases the buffer's memory, not only its contents, since it
    // may have held a whole page.
    std::string().swap(m_editBuffer);
    m_editContentType.clear();
}

void CCacheTable::StoreContent(std::string_view url, std::string_view text, bool localPage,
                               std::string_view contentType)
{
    int id = -1;
    // A URL without a row gets a pending one first, so EditContent has a row to seek.
    if (FindByUrl(url, &id) == 0)
        id = AddRequest(url, false);
    if (std::string* buffer = EditContent(id)) {
        buffer->assign(text);
        // Set after EditContent, which clears the content type.
        m_editContentType.assign(contentType);
        CompleteContent(true, localPage);
    }
}

void CCacheTable::CountResponse(int id)
{
    m_database.CountResponse(id, NowText());
}

void CCacheTable::SetMailBytes(int id, long long bytes)
{
    const CPreparedStatement owned = m_database.Prepare("UPDATE CacheEntry SET MailBytes = ?2 WHERE ID = ?1");
    CStatement update(owned);
    update.Bind(1, id).Bind(2, bytes);
    update.Execute();
}

std::string CCacheTable::BodyHashOf(int id)
{
    // Rows with Status 0 give empty text, like rows without a hash.
    const CPreparedStatement owned =
        m_database.Prepare("SELECT ifnull(BodyHash, '') FROM CacheEntry WHERE ID = ?1 AND Status <> 0");
    CStatement query(owned);
    query.Bind(1, id);
    return query.Step() ? query.Text(0) : std::string();
}

void CCacheTable::ForgetBodyHash(int id)
{
    const CPreparedStatement owned =
        m_database.Prepare("UPDATE CacheEntry SET BodyHash = NULL WHERE ID = ?1");
    CStatement(owned).Bind(1, id).Execute();
}

std::optional<std::string> CCacheTable::ContentOf(int id)
{
    const CPreparedStatement owned = m_database.Prepare(
        "SELECT CAST(Content AS BLOB) FROM CacheContent WHERE ID = ?1 AND Content IS NOT NULL");
    CStatement query(owned);
    query.Bind(1, id);
    if (!query.Step())
        return std::nullopt;
    return std::string(query.Blob(0));
}

void CCacheTable::Renew(int id)
{
    const std::string& now = NowText();
    const CPreparedStatement owned = m_database.Prepare(
        "UPDATE CacheEntry SET ServiceEnd = ?2, Status = ?3 WHERE ID = ?1 AND Status <> 0");
    CStatement(owned)
        .Bind(1, id)
        .Bind(2, std::string_view(now))
        .Bind(3, static_cast<int>(StatusAvailable))
        .Execute();
    // m_row follows the update only when it holds this row.
    if (m_hasRow && m_row.id == id) {
        m_row.serviceEnd = now;
        m_row.status = StatusAvailable;
    }
}

bool CCacheTable::StorePlaceholder(std::string_view url, std::string_view bytes, std::string_view contentType)
{
    int id = 0;
    // An existing row blocks the placeholder unless it is itself a placeholder, which is then
    // overwritten.
    if (FindByUrl(url, &id) != 0 && ModeOf(id) != LeftOutMode)
        return false;
    CWriteScope scope(m_database);
    StoreContent(url, bytes, false, contentType);
    // Sought again for the ID, since StoreContent may have just created the row.
    FindByUrl(url, &id);
    const CPreparedStatement owned =
        m_database.Prepare("UPDATE CacheEntry SET Mode = ?2, BodyHash = NULL WHERE ID = ?1");
    CStatement(owned).Bind(1, id).Bind(2, LeftOutMode).Execute();
    scope.Commit();
    return true;
}

std::uint32_t CCacheTable::LookupUrl(std::string_view url, int& id, int& status)
{
    id = -1;
    // A row that Prefetch left for the same URL is taken without a second query. Example:
    // Prefetch(u), then LookupUrl(u) with no write in between, runs one query.
    const bool again = TakeReusableRow(url);
    const int found = again || Load(CCacheDatabase::LookupStatement, url, 0) ? m_row.status : 0;
    if (found != 0)
        id = m_row.id;
    status = found;
    // A miss adds a pending row and reports status 0 with the new row's ID.
    if (found == 0) {
        id = AddRequest(url, false);
        return AttributesAbsent;
    }
    if (found == StatusAvailable || found == StatusLocalPage)
        return AttributesServable;
    // Pending and requested rows exist but hold nothing to serve.
    return AttributesAbsent;
}

bool CCacheTable::TakeReusableRow(std::string_view url)
{
    // A row one statement read is a consistent snapshot of itself; it is still the row as long
    // as this connection wrote nothing since (other writers are the snapshot's business).
    const bool reuse =
        m_reusable && m_hasRow && m_row.url == url && m_changesAtLoad == m_database.TotalChanges();
    // A failed check clears the flag, so the row is not taken later either.
    m_reusable = reuse;
    return reuse;
}

bool CCacheTable::Prefetch(std::string_view url)
{
    return Load(CCacheDatabase::LookupStatement, url, 0);
}

const CCacheTable::Row* CCacheTable::RowForReply(std::string_view url)
{
    const bool found = TakeReusableRow(url) || Load(CCacheDatabase::LookupStatement, url, 0);
    // The reuse is spent here: later calls for the same URL seek again.
    m_reusable = false;
    return found ? &m_row : nullptr;
}

namespace {

// Fails for unreadable text, for years outside 1980 to 2107 and when mktime cannot convert; mktime
// reads the fields as local time. Example: 12:00:37 is converted as 12:00:36.
bool ConvertStoredTime(std::string_view stored, std::time_t& utc)
{
    std::tm fields{};
    if (!ParseLocalTimeText(stored, fields))
        return false;
    const int year = fields.tm_year + 1900;
    if (year < 1980 || year > 2107)
        return false;
    fields.tm_sec -= fields.tm_sec % 2; // a DOS time counts seconds in twos
    const std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1))
        return false;
    utc = t;
    return true;
}

} // namespace

bool StoredTimeToUtc(std::string_view stored, std::time_t& utc)
{
    // Every reply of a page converts its stored time, and mktime consults the time zone file on
    // each call: remember the last conversions, which the popular pages repeat.
    struct Slot
    {
        char text[20] = {};
        std::time_t utc = 0;
        bool valid = false;
    };
    // One table per thread, so no locking is needed; each of the 64 slots remembers one text and
    // its outcome, failures included.
    thread_local Slot slots[64];
    // Only texts of exactly 19 characters fit a slot; other lengths are converted on every call.
    if (stored.size() != 19)
        return ConvertStoredTime(stored, utc);
    std::size_t hash = 0;
    for (char c : stored)
        hash = hash * 31 + static_cast<unsigned char>(c);
    Slot& slot = slots[hash % 64];
    // A slot holding another text is overwritten, so two texts with the same hash replace each
    // other; an empty slot's leading zero byte never matches.
    if (!(slot.text[0] != 0 && stored == std::string_view(slot.text, 19))) {
        slot.valid = ConvertStoredTime(stored, slot.utc);
        std::memcpy(slot.text, stored.data(), 19);
    }
    utc = slot.utc;
    return slot.valid;
}

} // namespace lw
