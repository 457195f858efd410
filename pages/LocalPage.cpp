#include "pages/LocalPage.h"

#include "cache/CacheTable.h"
#include "pages/PageFrame.h"

#include <sqlite3.h>

namespace lw {

CLocalPage::CLocalPage(CPageHost& host) : m_host(host)
{
    IncrementPageCounter();
}

void CLocalPage::WriteToCache(CCacheTable& table, std::string_view url, std::string_view text)
{
    CWriteScope scope(table.Database());
    const int id = table.AddRequest(url, true);
    std::string* content = table.EditContent(id);
    if (content == nullptr)
        throw CDbError(SQLITE_NOTFOUND, "the new local page row vanished");
    content->assign(text);
    table.CompleteContent(true, true);
    scope.Commit();
    m_rowId = id;
}

} // namespace lw
