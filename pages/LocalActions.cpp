/*
 * Generates the local pages that delete, refresh or re-request a cached request, the pages that
 * confirm those actions, and the About page. Each action page reads the row id from the rid query
 * parameter and changes the cache table; refresh and mode requests also mark that mail is waiting
 * to be sent. The confirmation page looks the row up and, when it exists, offers a link with the
 * same parameters plus this run's action token; a missing row or unknown mode gets an explanatory
 * page instead.
 */
#include "pages/LocalActions.h"

#include "cache/CacheTable.h"
#include "pages/ActionToken.h"
#include "pages/PageFrame.h"
#include "pages/PageHost.h"
#include "resources/AppSettings.h"
#include "resources/Strings.h"
#include "resources/Templates.h"
#include "server/QueryParam.h"

#include <climits>
#include <stdexcept>

namespace lw {

// Reads rid the way atoi does: leading blanks and one sign are skipped, then digits up to the
// first other character. For example " -42x" gives -42, no digits give 0, and a value past INT_MAX
// gives 0 at the digit that passes it.
int RowIdParameter(std::string_view url)
{
    const std::string text = QueryParam(url, "rid");
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX)
            return 0; // names no row
    }
    return static_cast<int>(negative ? -value : value);
}

std::string PageModeParameter(std::string_view url)
{
    // Matched case-insensitively and returned lower-case; a mode not in PageModeNames comes back
    // empty, which callers take as no such mode.
    const QString mode = QString::fromStdString(QueryParam(url, "mode")).toLower();
    return PageModeNames().contains(mode) ? mode.toStdString() : std::string();
}

std::string CLocalDelete::Generate(std::string_view url)
{
    CCacheTable table(m_host.CacheDatabase());
    table.DeleteRequest(RowIdParameter(url)); // a row that is not there is already deleted
    std::string page = PageHead("Delete Results.");
    page += NavigationBar();
    page += LoadString(IdsDeleted);
    return page;
}

std::string CLocalRefresh::Generate(std::string_view url)
{
    CCacheTable table(m_host.CacheDatabase());
    table.RequestAgain(RowIdParameter(url));
    m_host.SetSendPending();
    std::string page = PageHead("Refresh Results.");
    page += NavigationBar();
    page += LoadString(IdsRefreshed);
    return page;
}

std::string CLocalModeRequest::Generate(std::string_view url)
{
    const std::string mode = PageModeParameter(url);
    std::string page = PageHead("Request Results.");
    page += NavigationBar();
    if (mode.empty()) {
        // The raw mode comes straight from the URL, so it is HTML-escaped before it goes into the
        // page.
        page += FormatText(LoadString(IdsNoSuchMode), {HtmlText(QueryParam(url, "mode"))});
        return page;
    }
    CCacheTable table(m_host.CacheDatabase());
    table.RequestInMode(RowIdParameter(url), mode);
    m_host.SetSendPending();
    page += FormatText(LoadString(IdsModeRequested), {mode});
    return page;
}

std::string CLocalConfirmation::Generate(std::string_view url)
{
    if (m_action == AskInMode && PageModeParameter(url).empty()) {
        std::string page = PageHead("Confirm Request.");
        page += NavigationBar();
        page += FormatText(LoadString(IdsNoSuchMode), {HtmlText(QueryParam(url, "mode"))});
        return page;
    }
    const int id = RowIdParameter(url);
    CCacheTable table(m_host.CacheDatabase());
    table.FindById(id);
    // Ids of 0 or below never count as found, and comparing Current().id with id tells whether
    // FindById landed on the row asked for.
    const bool found = id > 0 && table.Current().id == id;
    const bool remove = m_action == Delete;
    std::string page = PageHead(remove ? "Confirm Delete."
                                       : (m_action == Refresh ? "Confirm Refresh." : "Confirm Request."));
    page += NavigationBar();
    if (found && m_action == AskInMode) {
        const std::string mode = PageModeParameter(url);
        // The mode has passed PageModeParameter, so it is one of the known lower-case names and
        // goes into the link unescaped.
        const std::string action = "http://localserver/mode.lwx?rid=" + std::to_string(id) + "&mode=" + mode +
                                   "&token=" + RunActionToken();
        page +=
            FormatText(LoadString(IdsConfirmMode), {HtmlText(table.Current().url), mode, HtmlText(action)});
    } else if (found) {
        const std::string action = std::string("http://localserver/") + (remove ? "delete" : "refresh") +
                                   ".lwx?rid=" + std::to_string(id) + "&token=" + RunActionToken();
        page += FormatText(LoadString(remove ? IdsConfirmDelete : IdsConfirmRefresh),
                           {HtmlText(table.Current().url), HtmlText(action)});
    } else {
        page += FormatText(LoadString(IdsConfirmNoRow), {std::to_string(id)});
    }
    return page;
}

CLocalAbout::CLocalAbout(CPageHost& host) : CLocalPage(host), m_aboutText(LoadTemplate(IdrAboutText)) {}

std::string CLocalAbout::Generate(std::string_view /*url*/)
{
    // The template is loaded once in the constructor, so an empty one makes every request for this
    // page throw.
    if (m_aboutText.empty())
        throw std::runtime_error("the user guide is missing");
    std::string page = PageHead("About Letterweb");
    page += NavigationBar();
    page += m_aboutText;
    page += LoadString(IdsPageEnd);
    return page;
}

} // namespace lw
