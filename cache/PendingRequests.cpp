/*
 * Copies the CacheEntry rows with Status 2, in ID order, and walks that copy. The current row is
 * loaded into public members, which the caller changes and then writes back with Update. MoveNext
 * and Edit reload from the copy, which drops any changes not yet written.
 */
#include "cache/PendingRequests.h"

#include "cache/CacheStatus.h"

namespace lw {

void CPendingRequests::Open()
{
    m_rows.clear();
    m_index = 0;
    CPreparedStatement owned = m_database.Prepare("SELECT ID, URL, ServiceStart, ContentProvider, Mode, "
                                                  "BodyHash FROM CacheEntry WHERE Status = 2 ORDER BY ID");
    CStatement query(owned);
    while (query.Step())
        m_rows.push_back(
            {query.Int(0), query.Text(1), query.Text(2), query.Text(3), query.Text(4), query.Text(5)});
    LoadCurrent();
}

void CPendingRequests::LoadCurrent()
{
    if (IsEOF())
        return;
    const PendingRow& row = m_rows[m_index];
    m_url = row.url;
    m_serviceStart = row.serviceStart;
    // Each load resets the status to pending.
    m_status = StatusPending;
    m_contentProvider = row.contentProvider;
    m_mode = row.mode;
    m_bodyHash = row.bodyHash;
}

void CPendingRequests::Edit()
{
    LoadCurrent();
}

void CPendingRequests::Update()
{
    if (IsEOF())
        return;
    CStatement update = m_database.Statement(CCacheDatabase::SetRequestedStatement);
    update.Bind(1, m_rows[m_index].id).Bind(2, std::string_view(m_serviceStart)).Bind(3, m_status);
    // Only the first ten characters of the content provider are stored.
    update.Bind(4, std::string_view(m_contentProvider).substr(0, 10));
    update.Execute();
}

} // namespace lw
