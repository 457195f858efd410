// The browse page (search form and list of the cache) and the new-pages page (the same list,
// without the form, of what has arrived and was never looked at).
#pragma once

#include "cache/RsetBrowse.h"
#include "pages/LocalPage.h"

#include <QDate>
#include <optional>
#include <string>
#include <vector>

namespace lw {

// A date field of the form: what was sent, and the date read from it.
struct CFormDate
{
    std::string typed;         // without the white space around it
    std::optional<QDate> date; // none when the field is empty or was not understood

    bool NotUnderstood() const { return !typed.empty() && !date; }
    // What the form shows: the date in the user's format, or the text as typed when it was not
    // understood, so that it can be mended.
    std::string FormText() const;
};

// The page's query parameters as read from the request URL, with their fallbacks applied.
struct CBrowseParameters
{
    std::string url;  // as received (decoded); shown again in the form
    std::string cont; // likewise
    int status = 0;
    CFormDate requestedFrom, requestedTo, receivedFrom, receivedTo, servedFrom, servedTo;
    std::optional<int> minResponses, maxResponses;
    int order = 1;
    int ascending = 1;  // 1 ascending, anything else descending
    long long page = 1; // which page of the listing (`pg`), from 1

    static CBrowseParameters Read(std::string_view requestUrl);
    CBrowseQuery Query() const;
    // The texts of the date fields that were not understood, in the form's order.
    std::vector<std::string> DatesNotUnderstood() const;
};

class CLocalBrowse : public CLocalPage
{
public:
    // The listing comes a page of rows at a time, so that a large cache costs no more to show
    // than this many rows.
    static constexpr int RowsPerPage = 500;

    CLocalBrowse(CPageHost& host, bool newPages);

    // Set when the mail retrieval asked for before this page had not ended: the page says so.
    void SetRetrievalStillRunning(bool running) { m_retrievalStillRunning = running; }

    std::string Generate(std::string_view url) override;

private:
    std::string Form(const CBrowseParameters& parameters) const;
    // The rows of the listing's page asked for, between its totals and links.
    std::string Listing(std::string_view url, const CBrowseParameters& parameters);
    static std::string Row(const CRsetBrowse& row, unsigned number, std::string_view token,
                           std::string& colour);

    bool m_newPages;
    bool m_retrievalStillRunning = false;
    std::string m_formTemplate;
};

} // namespace lw
