// The browse page (search form and list of the cache) and the new-pages page (the same list,
// without the form, of what has arrived and was never looked at).
#pragma once

#include "cache/RsetBrowse.h"
#include "pages/LocalPage.h"

#include <QDate>
#include <optional>
#include <string>

namespace lw {

// The page's query parameters as read from the request URL, with their fallbacks applied.
struct CBrowseParameters
{
    std::string url;  // as received (unescaped); shown again in the form
    std::string cont; // likewise
    int status = 0;
    std::optional<QDate> requestedFrom, requestedTo, receivedFrom, receivedTo, servedFrom, servedTo;
    std::optional<int> minResponses, maxResponses;
    int order = 1;
    int ascending = 1; // 1 ascending, anything else descending

    static CBrowseParameters Read(std::string_view requestUrl);
    CBrowseQuery Query() const;
};

class CLocalBrowse : public CLocalPage
{
public:
    CLocalBrowse(CPageHost& host, bool newPages);

    // Set when the mail retrieval asked for before this page had not ended: the page says so.
    void SetRetrievalStillRunning(bool running) { m_retrievalStillRunning = running; }

    void Generate(std::string_view url) override;

private:
    std::string Form(const CBrowseParameters& parameters) const;
    static std::string Row(const CRsetBrowse& row, unsigned number, std::string& colour);

    bool m_newPages;
    bool m_retrievalStillRunning = false;
    std::string m_formTemplate;
};

} // namespace lw
