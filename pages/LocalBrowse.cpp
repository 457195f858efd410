/*
 * Reads the browse form's query parameters, turns them into a cache query, and renders the search
 * form and one page of matching rows as HTML. CBrowseParameters::Read parses each field and
 * applies its fallback, and Query turns each form date that was read into a stored day bound.
 * Generate leaves the listing out entirely when any date failed to parse. Listing asks the row set
 * for its totals first, works out the page window from them, then opens only that window and
 * renders each row between two copies of the totals row with its previous and next links.
 */
#include "pages/LocalBrowse.h"

#include "cache/CacheStatus.h"
#include "cache/CacheTable.h"
#include "pages/ActionToken.h"
#include "pages/PageDates.h"
#include "pages/PageFrame.h"
#include "pages/PageHost.h"
#include "resources/Strings.h"
#include "resources/Templates.h"
#include "server/QueryParam.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <stdexcept>

namespace lw {
namespace {

// Optional white space and sign, then digits up to the first other character (atoi's rule);
// nullopt when there are no digits. Clamped to the int range.
std::optional<int> LeadingInteger(std::string_view text)
{
    // Only spaces and tabs are skipped here; other white space counts as a non-digit and gives
    // nullopt.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // An empty text, or a sign with no digit after it, has no number.
    if (i == text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), static_cast<long long>(INT_MAX) + 1);
    value = negative ? -value : value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The same, but the whole text must be the number.
std::optional<int> WholeInteger(std::string_view text)
{
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (!(i == 0 && (c == '+' || c == '-')))
            return std::nullopt;
    }
    // A lone "+" or "-" has no digits and is rejected; otherwise LeadingInteger does the
    // conversion and clamping.
    return digits == 0 ? std::nullopt : LeadingInteger(text);
}

// The mode a row was asked in, as the listing names it.
std::string ModeText(const std::string& mode)
{
    if (mode.empty())
        return "default";
    if (mode == LeftOutMode)
        return "left out"; // a placeholder: the robot left it out for the page's budget
    return HtmlText(mode);
}

std::string Decimal(long long value)
{
    return std::to_string(value);
}

// An href for a stored URL: only web addresses become links, so a stored "javascript:" text
// can never run when clicked.
std::string LinkTarget(std::string_view url)
{
    auto startsWith = [url](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        return true;
    };
    // Any other scheme, or a text without one, gets an empty href while the caller still shows the
    // URL as text.
    return startsWith("http://") || startsWith("https://") ? HtmlText(url) : std::string();
}

// The request URL with its page number `pg` set to `page`, every other field kept as it came:
// what a link to another page of the same listing asks for. Ready for an href.
std::string PageLink(std::string_view url, long long page)
{
    // Cutting the fragment first keeps "#..." from ending up inside the rebuilt query.
    url = url.substr(0, url.find('#'));
    const std::size_t question = url.find('?');
    std::string link(url.substr(0, question));
    link += '?';
    if (question != std::string_view::npos) {
        std::string_view query = url.substr(question + 1);
        while (!query.empty()) {
            // end is the field's length, or the rest of the query when no "&" follows.
            const std::size_t end = std::min(query.find('&'), query.size());
            const std::string_view field = query.substr(0, end);
            // Empty fields from "&&" and every existing pg field are dropped, so the new pg is the
            // only one; "/browse.lwx?url=a&pg=3" with page 4 becomes "/browse.lwx?url=a&pg=4". A
            // field such as "pgx=1" is kept.
            if (!field.empty() && field != "pg" && !field.starts_with("pg=")) {
                link += field;
                link += '&';
            }
            // Steps past the "&"; the min keeps the last field from stepping beyond the end.
            query.remove_prefix(std::min(end + 1, query.size()));
        }
    }
    link += "pg=" + std::to_string(page);
    // Bytes a link must not carry as they are go escaped; the browser sends them back the same.
    std::string escaped;
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes, space, DEL and every byte above it, quotes and angle brackets become %XX:
        // a space becomes %20 and a quote %22.
        if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>') {
            static constexpr char Hex[] = "0123456789ABCDEF";
            escaped += '%';
            escaped += Hex[byte >> 4];
            escaped += Hex[byte & 15];
        } else {
            escaped += c;
        }
    }
    // The percent-escaped link is passed through HtmlEscape for use inside the href attribute.
    return HtmlEscape(escaped);
}

// Says which dates were not understood and how the form reads dates.
std::string DatesNotUnderstoodNote(const std::vector<std::string>& texts)
{
    // Each unreadable text is shown HTML-escaped in quotes, joined with commas.
    std::string quoted;
    for (const std::string& text : texts) {
        if (!quoted.empty())
            quoted += ", ";
        quoted += "&quot;" + HtmlText(text) + "&quot;";
    }
    // Today's date is given to the note twice, in the user's format and in ISO form, as examples
    // of what the form reads.
    const QDate today = QDate::currentDate();
    return FormatText(
        LoadString(IdsDateNotUnderstood),
        {quoted, HtmlText(UserDateText(today)), HtmlText(today.toString(Qt::ISODate).toStdString())});
}

} // namespace

std::string CFormDate::FormText() const
{
    return date ? UserDateText(*date) : typed;
}

CBrowseParameters CBrowseParameters::Read(std::string_view requestUrl)
{
    CBrowseParameters p;
    // The form's own encoding: a browser sends a typed space as "+".
    auto param = [requestUrl](const char* name) { return FormValue(requestUrl, name); };
    auto date = [&param](const char* name) {
        CFormDate field;
        field.typed = param(name);
        // Trims spaces and tabs from both ends. On an all-blank field the first erase empties the
        // text, find_last_not_of then gives npos, and npos + 1 wraps to 0, so the second erase
        // removes nothing more.
        const std::size_t first = field.typed.find_first_not_of(" \t");
        field.typed.erase(0, first == std::string::npos ? field.typed.size() : first);
        field.typed.erase(field.typed.find_last_not_of(" \t") + 1);
        // NotUnderstood counts a field only when text remains after trimming and no date was read
        // from it.
        field.date = ParseUserDate(field.typed);
        return field;
    };
    p.url = param("url");
    p.cont = param("cont");
    // Status takes the whole-text rule, so "2x" falls back to 0, while the other numbers take
    // their leading digits.
    p.status = WholeInteger(param("sts")).value_or(0);
    p.requestedFrom = date("rqn");
    p.requestedTo = date("rqx");
    p.receivedFrom = date("rcn");
    p.receivedTo = date("rcx");
    p.servedFrom = date("srn");
    p.servedTo = date("srx");
    p.minResponses = LeadingInteger(param("ttn"));
    p.maxResponses = LeadingInteger(param("ttx"));
    // The order must be one of the six sort choices of the form; anything else, including a
    // missing value, becomes 1.
    p.order = LeadingInteger(param("ord")).value_or(1);
    if (p.order < 1 || p.order > 6)
        p.order = 1;
    // Only 0 is mapped back to 1. Any other value, 2 or -1 say, stays as it is and means
    // descending, since Query sets ascending only for 1.
    p.ascending = LeadingInteger(param("asc")).value_or(1);
    if (p.ascending == 0)
        p.ascending = 1;
    // Page numbers below 1 become 1; a page past the end is brought back later by Listing, once
    // the total is known.
    p.page = std::max(1, LeadingInteger(param("pg")).value_or(1));
    return p;
}

std::vector<std::string> CBrowseParameters::DatesNotUnderstood() const
{
    std::vector<std::string> texts;
    for (const CFormDate* field :
         {&requestedFrom, &requestedTo, &receivedFrom, &receivedTo, &servedFrom, &servedTo})
        if (field->NotUnderstood())
            texts.push_back(field->typed);
    return texts;
}

CBrowseQuery CBrowseParameters::Query() const
{
    auto bound = [](const CFormDate& field) {
        // A field with no date gives an empty bound; a date that was read becomes the
        // StoredDayStart text of that day.
        return field.date ? StoredDayStart(*field.date) : std::string();
    };
    CBrowseQuery query;
    query.urlPattern = url;
    query.contentText = cont;
    query.status = status;
    query.requestedFrom = bound(requestedFrom);
    query.requestedTo = bound(requestedTo);
    query.receivedFrom = bound(receivedFrom);
    query.receivedTo = bound(receivedTo);
    query.servedFrom = bound(servedFrom);
    query.servedTo = bound(servedTo);
    query.minResponses = minResponses;
    query.maxResponses = maxResponses;
    query.order = order;
    query.ascending = ascending == 1;
    return query;
}

// The new-pages view shows no form, so it loads no template.
CLocalBrowse::CLocalBrowse(CPageHost& host, bool newPages)
    : CLocalPage(host), m_newPages(newPages),
      m_formTemplate(newPages ? std::string() : LoadTemplate(IdrBrowseForm))
{}

std::string CLocalBrowse::Form(const CBrowseParameters& p) const
{
    // An empty template, which is what a new-pages view holds, fails the whole page, because
    // Generate lets the exception through.
    if (m_formTemplate.empty())
        throw std::runtime_error("the browse form template is missing");
    char counter[16];
    // The page counter, written in hexadecimal, is the template's first value.
    std::snprintf(counter, sizeof counter, "%x", PageCounter());
    auto mark = [](bool on, const char* word) { return std::string(on ? word : ""); };
    auto date = [](const CFormDate& field) { return HtmlText(field.FormText()); };
    auto number = [](const std::optional<int>& n) { return n ? Decimal(*n) : std::string(); };
    // The order here is the order of the template's placeholders: the counter, the two texts, four
    // status options, six dates, two counts, six sort orders and the two direction choices, 23 in
    // all.
    const std::string values[] = {
        counter,
        HtmlText(p.url),
        HtmlText(p.cont),
        mark(p.status == 0, "selected"),
        mark(p.status == 1, "selected"),
        mark(p.status == 2, "selected"),
        mark(p.status == 3, "selected"),
        date(p.requestedFrom),
        date(p.requestedTo),
        date(p.receivedFrom),
        date(p.receivedTo),
        date(p.servedFrom),
        date(p.servedTo),
        number(p.minResponses),
        number(p.maxResponses),
        mark(p.order == 1, "checked"),
        mark(p.order == 2, "checked"),
        mark(p.order == 3, "checked"),
        mark(p.order == 4, "checked"),
        mark(p.order == 5, "checked"),
        mark(p.order == 6, "checked"),
        mark(p.ascending == 1, "checked"),
        mark(p.ascending != 1, "checked"),
    };
    return FormatText(m_formTemplate, {values[0],  values[1],  values[2],  values[3],  values[4],  values[5],
                                       values[6],  values[7],  values[8],  values[9],  values[10], values[11],
                                       values[12], values[13], values[14], values[15], values[16], values[17],
                                       values[18], values[19], values[20], values[21], values[22]});
}

std::string CLocalBrowse::Row(const CRsetBrowse& row, unsigned number, std::string_view token,
                              std::string& colour)
{
    // colour lives in Listing across all the rows of a page; if the first row has an unknown
    // status, it stays empty.
    switch (row.m_status) {
    case StatusAvailable:
        colour = "008040";
        break;
    case StatusPending:
        colour = "FF0000";
        break;
    case StatusRequested:
        colour = "FF8000";
        break;
    default:
        break; // keeps the colour of the row before
    }
    const std::string id = Decimal(row.m_id);
    // The values follow the row template's order: the number, the colour, the status text, four id
    // and token pairs, the link target (empty for non-web URLs), the escaped URL, the title, the
    // provider, the three stored dates, the response count, the mode, and the mail size, which is
    // blank when the row has none.
    return FormatText(LoadString(IdsBrowseRow),
                      {Decimal(number),
                       colour,
                       row.GetStatusText(),
                       id,
                       token,
                       id,
                       token,
                       id,
                       token,
                       id,
                       token,
                       LinkTarget(row.m_url),
                       HtmlText(row.m_url),
                       HtmlText(row.GetTitle()),
                       HtmlText(row.m_contentProvider),
                       HtmlText(StoredDateText(row.m_serviceStart)),
                       HtmlText(StoredDateText(row.m_serviceEnd)),
                       HtmlText(StoredDateText(row.m_lastResponse)),
                       Decimal(row.m_responses),
                       ModeText(row.m_mode),
                       row.m_mailBytes ? Decimal(*row.m_mailBytes) : std::string()});
}

std::string CLocalBrowse::Listing(std::string_view url, const CBrowseParameters& parameters)
{
    CCacheDatabase& database = m_host.CacheDatabase();
    if (!database.IsOpen())
        throw CDbError(0, "the cache database is not open"); // no search at all: the error page
    CRsetBrowse rows(database);
    rows.SetQuery(parameters.Query());
    CRsetBrowse::CTotals totals;
    try {
        totals = rows.Totals();
    } catch (const CDbError&) {
        return {}; // a search the engine cannot run lists nothing
    }
    if (totals.rows == 0)
        return {};
    // Rounds up: 1001 rows at 500 per page give 3 pages.
    const long long pages = (totals.rows + RowsPerPage - 1) / RowsPerPage;
    const long long page = std::min(parameters.page, pages); // past the end: the last page
    // For page 3 of 1001 rows, first is 1000 and last is 1001, so the totals show rows 1001 to
    // 1001.
    const long long first = (page - 1) * RowsPerPage;
    const long long last = std::min(totals.rows, first + RowsPerPage);
    const std::string perPage = Decimal(RowsPerPage);
    // The previous link appears only after page 1, and the next link only before the last page.
    // Each link is built by PageLink, so every other search field is kept.
    const std::string totalsRow =
        FormatText(LoadString(IdsListTotals),
                   {Decimal(totals.rows), Decimal(totals.available), Decimal(totals.pending),
                    Decimal(totals.requested), Decimal(totals.mailBytes), Decimal(first + 1), Decimal(last),
                    page > 1 ? FormatText(LoadString(IdsListPrevious), {PageLink(url, page - 1), perPage})
                             : std::string(),
                    page < pages ? FormatText(LoadString(IdsListNext), {PageLink(url, page + 1), perPage})
                                 : std::string()});

    std::string listing = totalsRow;
    const std::string& token = RunActionToken(); // the rows' action links carry it
    // Only this page's window is read, starting at row index first.
    rows.SetWindow(first, RowsPerPage);
    try {
        rows.Open();
    } catch (const CDbError&) {
        return {};
    }
    std::string colour;
    // Row numbers continue across pages, so page 2 starts at 501.
    auto number = static_cast<unsigned>(first + 1);
    for (; !rows.IsEOF(); ++number, rows.MoveNext()) {
        try {
            listing += Row(rows, number, token, colour);
        } catch (const std::exception&) {
            // This row is left out; its number stays used.
        }
    }
    listing += totalsRow; // the links again where the reading ends
    return listing;
}

std::string CLocalBrowse::Generate(std::string_view url)
{
    // The parameters are read for the new-pages view too, where only the listing uses them.
    const CBrowseParameters parameters = CBrowseParameters::Read(url);
    std::string page = PageHead(m_newPages ? "New Pages." : "Browse Results.");
    page += NavigationBar();
    if (m_retrievalStillRunning)
        page += LoadString(IdsRetrievalStillRunning);
    // A date that was not understood searches nothing: dropping its condition would list far
    // more than was asked for, as if it were the answer.
    const std::vector<std::string> unreadDates = parameters.DatesNotUnderstood();
    if (!unreadDates.empty())
        page += DatesNotUnderstoodNote(unreadDates);
    // The new-pages view shows a heading where the browse view shows the form.
    page += m_newPages ? std::string(LoadString(IdsNewPagesHeading)) : Form(parameters);
    if (unreadDates.empty())
        page += Listing(url, parameters);
    page += LoadString(IdsBrowseEnd);
    return page;
}

} // namespace lw
