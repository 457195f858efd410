#include "mail/ReplyStoring.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "mail/PageReferences.h"
#include "mail/PageType.h"

#include <sqlite3.h>

namespace lw {
namespace {

// Why a part of the reply for `pageUrl` may not be stored, or null when it may: only where the
// page points, never under the page's own URL, and never over a page that was asked for and has
// its answer (a row still waiting may take it).
const char* WhyPartIsNotStored(CCacheTable& table, const std::string& pageUrl, const CReplyPage& part,
                               bool used)
{
    if (ComparableWebUrl(part.url) == ComparableWebUrl(pageUrl))
        return "it names the page's own URL";
    if (!used)
        return "the page does not refer to it";
    const int status = table.FindByUrl(part.url);
    // A stored row without a router's name was never mailed for: a part of an earlier reply.
    if (status == StatusLocalPage || (status == StatusAvailable && !table.Current().contentProvider.empty()))
        return "its URL holds a page that was asked for";
    return nullptr;
}

} // namespace

CImmediateTransaction::CImmediateTransaction(CCacheDatabase& database) : m_db(database.Handle())
{
    if (m_db == nullptr)
        throw CDbError(SQLITE_MISUSE, "the cache database is not open");
    Run("BEGIN IMMEDIATE");
}

CImmediateTransaction::~CImmediateTransaction()
{
    if (!m_done && sqlite3_get_autocommit(m_db) == 0)
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void CImmediateTransaction::Commit()
{
    Run("COMMIT");
    m_done = true;
}

void CImmediateTransaction::Run(const char* sql)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw CDbError(rc, std::string(sql) + ": " + sqlite3_errmsg(m_db));
}

std::vector<std::size_t> StorePageAndParts(CCacheTable& table, const std::string& url,
                                           const CReplyContent& reply, std::vector<std::string>& ignored)
{
    const std::string pageType = PageContentType(reply.contentType, reply.content, url);
    table.StoreContent(url, reply.content, false, pageType);
    // The parts the page uses, each under the URL it names, so that the browser needs no
    // further request mail for them.
    std::vector<std::size_t> stored;
    const std::vector<bool> used = PartsThePageUses(url, reply.content, pageType, reply.resources);
    for (std::size_t i = 0; i < reply.resources.size(); ++i) {
        const CReplyPage& part = reply.resources[i];
        if (const char* why = WhyPartIsNotStored(table, url, part, used[i])) {
            ignored.push_back("mail: part " + part.url + " of the reply for " + url + " ignored: " + why);
            continue;
        }
        table.StoreContent(part.url, part.content, false,
                           PageContentType(part.contentType, part.content, part.url));
        stored.push_back(i);
    }
    return stored;
}

} // namespace lw
