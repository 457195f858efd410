// The rows waiting to be mailed (Status 2), walked first to last and edited one by one.
#pragma once

#include "cache/CacheDatabase.h"

#include <string>
#include <vector>

namespace lw {

class CPendingRequests
{
public:
    explicit CPendingRequests(CCacheDatabase& database) : m_database(database) {}

    // Takes the list of pending rows as it is now; rows edited during the walk do not move it.
    void Open();
    void Close()
    {
        m_rows.clear();
        m_index = 0;
    }
    bool IsEOF() const { return m_index >= m_rows.size(); }
    void MoveNext()
    {
        ++m_index;
        LoadCurrent();
    }

    // The current row's fields; the pass sets them and then writes them with Update.
    std::string m_url;
    std::string m_serviceStart;
    int m_status = 0;
    std::string m_contentProvider;
    std::string m_mode; // the page mode asked for; empty for the default
    // The short hash of the page the row holds (a refresh), empty when none is known.
    std::string m_bodyHash;

    void Edit();
    // Writes ServiceStart, Status and ContentProvider of the current row.
    void Update();
    int CurrentId() const { return IsEOF() ? -1 : m_rows[m_index].id; }

private:
    struct PendingRow
    {
        int id;
        std::string url;
        std::string serviceStart;
        std::string contentProvider;
        std::string mode;
        std::string bodyHash;
    };
    void LoadCurrent();

    CCacheDatabase& m_database;
    std::vector<PendingRow> m_rows;
    std::size_t m_index = 0;
};

} // namespace lw
