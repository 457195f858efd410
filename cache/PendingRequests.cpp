#include "cache/PendingRequests.h"

#include "cache/CacheStatus.h"

#include <sqlite3.h>

namespace lw {

void CPendingRequests::Open()
{
    m_rows.clear();
    m_index = 0;
    sqlite3_stmt* raw = m_database.Prepare(
        "SELECT ID, URL, ServiceStart, ContentProvider FROM CacheEntry WHERE Status = 2 ORDER BY ID");
    struct Finalizer
    {
        sqlite3_stmt* s;
        ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{raw};
    // CStatement resets rather than finalizes, so the one-off statement is walked directly.
    for (;;) {
        const int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            m_database.Fail(rc);
        auto text = [raw](int column) {
            const auto* t = sqlite3_column_text(raw, column);
            return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
        };
        m_rows.push_back({sqlite3_column_int(raw, 0), text(1), text(2), text(3)});
    }
    LoadCurrent();
}

void CPendingRequests::LoadCurrent()
{
    if (IsEOF())
        return;
    const PendingRow& row = m_rows[m_index];
    m_url = row.url;
    m_serviceStart = row.serviceStart;
    m_status = StatusPending;
    m_contentProvider = row.contentProvider;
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
    update.Bind(4, std::string_view(m_contentProvider).substr(0, 10));
    update.Execute();
}

} // namespace lw
