#include "mail/ReplyStoring.h"

#include "cache/CacheDatabase.h"
#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "mail/LeftOutPlaceholders.h"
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
    return StoreParts(table, url, reply, pageType, {}, ignored);
}

std::vector<std::size_t> StoreParts(CCacheTable& table, const std::string& url, const CReplyContent& reply,
                                    std::string_view pageType, const std::vector<CReplyPage>& leftOut,
                                    std::vector<std::string>& ignored)
{
    // The parts the page uses, each under the URL it names, so that the browser needs no
    // further request mail for them. Those left out are judged with the others: a style sheet
    // that came may be what uses an image left out.
    std::vector<CReplyPage> parts = reply.resources;
    parts.insert(parts.end(), leftOut.begin(), leftOut.end());
    const std::vector<bool> used = PartsThePageUses(url, reply.content, pageType, parts);
    std::vector<std::size_t> stored;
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
    for (std::size_t i = 0; i < leftOut.size(); ++i) {
        const CReplyPage& part = leftOut[i];
        const char* why = ComparableWebUrl(part.url) == ComparableWebUrl(url) ? "it names the page's own URL"
                          : !used[reply.resources.size() + i] ? "the page does not refer to it"
                                                              : nullptr;
        if (why == nullptr) {
            const CPlaceholder placeholder = PlaceholderFor(part.contentType);
            if (!table.StorePlaceholder(part.url, placeholder.bytes, placeholder.contentType))
                why = "its URL holds a row of its own";
        }
        if (why != nullptr)
            ignored.push_back("mail: placeholder for " + part.url + ", left out of the reply for " + url +
                              ", not stored: " + why);
    }
    return stored;
}

} // namespace lw
