// Storing a robot's answer in the cache, the same way for every router type: the page in its
// row, and the parts that came with it under their own URLs where the page points.
#pragma once

#include "mail/Router.h"

#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace lw {

class CCacheDatabase;
class CCacheTable;

// BEGIN IMMEDIATE on the worker's own connection; rolled back unless committed. It holds the
// write lock from its start (the busy handler waits for the serving thread's round to end): a
// deferred one that read first would fail at its first write whenever the serving thread
// committed in between.
class CImmediateTransaction
{
public:
    explicit CImmediateTransaction(CCacheDatabase& database);
    CImmediateTransaction(const CImmediateTransaction&) = delete;
    CImmediateTransaction& operator=(const CImmediateTransaction&) = delete;
    ~CImmediateTransaction();
    void Commit();

private:
    void Run(const char* sql);

    sqlite3* m_db;
    bool m_done = false;
};

// Stores `reply` for the row of `url`: the page with every byte as the robot sent it, then the
// parts the page uses (StoreParts). Gives the indexes of the resources stored. Database errors
// propagate (CDbError).
std::vector<std::size_t> StorePageAndParts(CCacheTable& table, const std::string& url,
                                           const CReplyContent& reply, std::vector<std::string>& ignored);

// Stores the parts of `reply` that its page (`reply.content`, served as `pageType` from `url`)
// uses (PartsThePageUses), never under the page's own URL and never over a row that holds the
// answer to a request; and for each of `leftOut` (parts the robot left out for the page's budget:
// URL and type, no bytes) that the page uses, a placeholder (LeftOutPlaceholders.h) where no row
// holds anything real. The page row itself is not written. A line for each part not stored goes
// to `ignored`. Gives the indexes of the resources stored.
std::vector<std::size_t> StoreParts(CCacheTable& table, const std::string& url, const CReplyContent& reply,
                                    std::string_view pageType, const std::vector<CReplyPage>& leftOut,
                                    std::vector<std::string>& ignored);

} // namespace lw
