/*
 * Keeps every program text in one constexpr table of id/text pairs and serves it through three
 * helpers. LoadString finds a text by binary search, which works only because a static_assert
 * fails the build whenever the table stops being sorted by ascending id. FormatText then fills a
 * text's placeholders, strictly in order, with strings the caller has already prepared. HtmlEscape
 * is how a caller prepares anything bound for HTML, since FormatText copies its arguments
 * unchanged. None of the helpers keeps state or writes to the table, so they can be called in any
 * order.
 */
#include "resources/Strings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace lw {
namespace {

// A row of the table, kept an aggregate so the whole array can be built and checked at compile
// time; the ids are sparse, so the table is searched rather than indexed.
struct Entry
{
    // The search key. Ids must be unique as well as ascending: with a repeated id, lower_bound
    // stops at the first of them and any later row with that id is never returned.
    int id;
    // Views a string literal, which has static storage duration, so every view LoadString hands
    // out stays valid for the whole run.
    std::string_view text;
};

// Sorted by id, so lookups are a binary search. One entry per line, kept unwrapped so that each
// text reads as it is written out.
// clang-format off
constexpr Entry StringTable[] = {
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {204, "204 No Content"},
    {301, "301 Moved Permanently"},
    {302, "302 Redirection"},
    {304, "304 Not Modified"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {1000, "Can't start server!"},
    {1001, "%s (Error! Not Listening!)"},
    {1002, "Port %d is already in use!\n\nMake sure there is no other applications or instances of Letterweb running that are already bound to that port."},
    {1003, "Can't listen on port %d!\n\nMake sure the TCP/IP transport is set up correctly and that no other applications are already listening on that port."},
    {57344, "Letterweb Proxy/Gateway"},
    {57347, "%m/%d/%y %H:%M:%S"},
    {57348, "Server Options"},
    {57352, "%a, %d %b %Y %H:%M:%S GMT"},
    {57353, "MURO-Letterweb/0.1.1"},
    {57354, " Log %Y%m%d.hsl"},
    {57355, " %03d  \t"},
    {57356, "%s (http://%s:%d)"},
    {57357, "Hit Log for %s\n\n"},
    {57358, "%A, %B %d, %Y"},
    {57359, "%s (http://%s)"},
    {61404, "Cache database file could not be opened:\n%s\nSet the path of an existing cache with: letterweb --set Server/Cache PATH (or Properties, Server page); make a new one with: letterweb --create-default-cache"},
    {61405, "<body bgcolor=\"#FFFFFF\">\n\n<h3>The request for the page <font color=\"#0000FF\">%s</font> was successfully sent to the <font color=\"#FF0000\">%s</font> mail robot.</h3>\n</body>\n</html>\n"},
    {61406, "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n<html>\n\n<head>\n<meta http-equiv=\"Content-Type\"\ncontent=\"text/html; charset=utf-8\">\n<meta name=\"GENERATOR\" content=\"Microsoft FrontPage 2.0\">\n<title>%s</title>\n</head>\n"},
    {61407, "<body bgcolor=\"#FFFFFF\"><table border=\"0\" width=\"100%%\" bgcolor=\"#FFFF00\">    <tr>        <td align=\"center\"><font size=\"1\"><strong>Served by      Letterweb</strong></font></td><td align=\"center\"><a href=\"http://localserver/new.lwx?id=%x&url=&cont=&sts=1&rqn=&rqx=&rcn=&rcx=&srn=&srx=&ttn=0&ttx=0&ord=4&asc=1&B1=Submit\"><font size=\"1\"> <strong>New pages</strong></font></a></td> <td  align=\"center\"><a          href=\"http://localserver/browse.lwx?id=%x\"><font size=\"1\"> <strong>Browse Cache</strong></font></a></td>  \n<!-- <td align=\"center\"><a        href=\"http://localserver/admin.lwx?id=%x\"><font size=\"1\"><strong>Administration</strong></font></a></td>    \n-->   <td align=\"center\"><a href=\"http://localserver/about.lwx\"><font size=\"1\"><strong>About</strong></font></a></td>    </tr></table>"},
    {61408, "    <tr>\n        <td valign=\"top\"><strong>%u.</strong></td>\n        <td valign=\"top\"><font color=\"#%s\">%s</font><br><a\n        href=\"http://localserver/refresh.lwx?rid=%u&amp;token=%s\"><font\n        color=\"#0000FF\" size=\"2\">refresh</font></a><font size=\"2\"><br>\n        </font><a href=\"http://localserver/delete.lwx?rid=%u&amp;token=%s\"><font\n        color=\"#FF0000\" size=\"2\">delete</font></a><font size=\"2\"><br><a href=\"http://localserver/mode.lwx?rid=%u&amp;mode=text&amp;token=%s\">text&nbsp;only</a><br><a href=\"http://localserver/mode.lwx?rid=%u&amp;mode=full&amp;token=%s\">full&nbsp;page</a></font></td>\n        <td><dl>\n            <dt><a href=\"%s\">%s</a><br>\n                <strong>%s</strong></dt>\n            <dd><font size=\"2\"><strong>Router:</strong> %s <strong>Sent:</strong> %s <strong>Received:</strong>\n %s <strong>Last Served:</strong> %s <strong>Hits:</strong>\n                %u <strong>Mode:</strong> %s <strong>Mail bytes:</strong> %s</font></dd>\n        </dl>\n        </td>\n    </tr>\n"},
    {61409, "</table>\n</body>\n</html>"},
    {61410, "<h3>Request successfully deleted.</h3>\n</body>\n</html>"},
    {61411, "<h3>Request for page refresh successfully sent to the mail robot.</h3>\n</body>\n</html>"},
    {61412, "<h3>Unable to delete requested page.  <br>Try again.</h3>\n</body>\n</html>"},
    {61413, "<h3>Unable to flag the requested page for refreshing. <br>Try again.</h3>\n</body>\n</html>"},
    {61414, "<table border=\"0\" width=\"100%\">\n    <tr>\n        <td valign=\"bottom\" colspan=\"3\" bgcolor=\"#FFFF00\"><h2\n        align=\"left\">Letterweb New Pages</h2>\n        </td>\n    </tr>\n"},
    {61416, "</body>\n</html>\n"},
    {61419, "Connection to the mail subsystem could not be opened:\nThe mail profile cannot work as it stands: check Mail/Inbox and Mail/Sender (letterweb --show-settings, letterweb --set KEY VALUE)."},
    {61423, "<body bgcolor=\"#FFFFFF\">\n<table border=\"0\" width=\"100%%\" bgcolor=\"#FFFF00\">\n    <tr>\n        <td><h2 align=\"left\">Letterweb Page already requested</h2>\n        </td>\n    </tr>\n</table>\n<h3>Page <font color=\"#0000FF\">%s</font> was already requested on %s, and sent to the mail robot on %s</h3> <br>\n<a rel=\"noreferrer\" href=\"http://localserver/refresh.lwx?rid=%u\"><font\ncolor=\"#0000FF\" size=\"2\">refresh</font></a><font size=\"2\"><br>\n</font><a rel=\"noreferrer\" href=\"http://localserver/delete.lwx?rid=%u\"><font\ncolor=\"#FF0000\" size=\"2\">delete</font></a></p>\n</body>\n</html>\n"},
    {61424, "Connection to the mail server could not be opened:\nThe log-on was refused. Set the account with: letterweb --set Gateway/UserName NAME (the password is asked for in the Mail Login dialog of the desktop), and check Mail/Inbox and Mail/Sender."},
    {61425, "Couldn't delete the specified driver."},
    {61426, "You should provide an unique name for the new router."},
    {61427, "You should provide a valid e-mail address."},
    {61428, "You should select a pre-existent type for the router."},
    {61429, "Already exists a router with the specified name.\nChoose another name for your new router."},
    {61430, "Error. Router was not created."},
    {61431, "No routers loaded. Loading default router Agora to "},
    {61716, "Please enter no more than %1 characters."},
    {61719, "Please enter a positive integer."},
    {61875, "An attempt was made to access %1 past its end."},
    {61900, "The mail password could not be kept in the desktop's secret store, so it will be forgotten when "
            "Letterweb ends. It is never written to the settings file."},
    {61901, "The hit log %s could not be written: %s\nHits are not logged until the log can be written again."},
    {61902, "<h3>There is no page <font color=\"#0000FF\">%s</font> on this server.</h3>\n</body>\n</html>\n"},
    {61903, "<h3>This action can only be started from Letterweb's own pages.</h3>\n</body>\n</html>\n"},
    {61904, "<p><strong>The mail retrieval is still running:</strong> pages that arrive later are listed when this page is loaded again.</p>\n"},
    {61920, "<h3>Delete the page <font color=\"#0000FF\">%s</font> from the cache?</h3>\n<p>This address was not opened from one of Letterweb's own pages of this session, so nothing has been changed yet.</p>\n<p><a href=\"%s\"><strong>Delete it</strong></a></p>\n</body>\n</html>\n"},
    {61921, "<h3>Ask the mail robot again for the page <font color=\"#0000FF\">%s</font>?</h3>\n<p>This address was not opened from one of Letterweb's own pages of this session, so nothing has been changed yet.</p>\n<p><a href=\"%s\"><strong>Refresh it</strong></a> (a request mail is sent)</p>\n</body>\n</html>\n"},
    {61922, "<h3>There is no page number %s in the cache.</h3>\n<p>Nothing has been changed.</p>\n</body>\n</html>\n"},
    {61923, "<p><strong>Not understood as a date: %s.</strong> Nothing was searched. Write dates as this form shows them (today is %s) or as %s.</p>\n"},
    {61924, "<h3>The cache is busy: another program is writing to it.</h3>\n<p>Nothing has been changed. Try again in %s seconds (reload this page).</p>\n</body>\n</html>\n"},
    {61925, "    <tr>\n        <td colspan=\"3\"><font size=\"2\"><strong>%s</strong> listed in all (%s available, %s pending, %s requested; %s mail bytes); rows %s to %s are shown.%s%s</font></td>\n    </tr>\n"},
    {61926, " <a href=\"%s\"><strong>&lt;&lt; previous %s</strong></a>"},
    {61927, " <a href=\"%s\"><strong>next %s &gt;&gt;</strong></a>"},
    {61930, "The configuration file %s is open, so Letterweb keeps its port %s and the cache %s. The stored %s and %s "
            "are used when Letterweb starts without a configuration file."},
    {61931, "The desktop's secret store did not answer within %s seconds (is the keyring locked?), so the mail "
            "password could not be read. Letterweb serves its cache and goes on without the password: a mail server "
            "that needs it is not used in this run."},
    {61932, "The desktop's secret store did not answer within %s seconds (is the keyring locked?), so the mail "
            "password could not be read. The Mail Login dialog asks for it when the mail needs it; it is kept for "
            "this run only."},
    {61940, "The desktop's secret store could not be loaded (%s), so the mail password could not be read. "
            "Letterweb serves its cache and goes on without the password: a mail server that needs it is not used "
            "in this run."},
    {61941, "The desktop's secret store could not be loaded (%s), so the mail password could not be read. The "
            "Mail Login dialog asks for it when the mail needs it; it is kept for this run only."},
    {61942, "The mail library could not be found (%s), so no mail can be read or sent. Letterweb serves its "
            "cache and goes on without mail in this run."},
    {61943, "https:// pages cannot be answered: %s. Letterweb serves http:// pages and refuses https:// requests "
            "in this run."},
    {62000, "The router was not added: its key could not be kept. "},
    {62020, "%s is a number of KB from %s to %s: the largest mail a letterweb robot may send (a larger reply comes in parts). Not \"%s\"."},
    {62021, "today's mail: %s out, %s in"},
    {62080, "<p><font size=\"2\">Ask for this page again as <a rel=\"noreferrer\" href=\"http://localserver/mode.lwx?rid=%s&amp;mode=text%s\">text only</a> (the article alone, the smallest mail) or as the <a rel=\"noreferrer\" href=\"http://localserver/mode.lwx?rid=%s&amp;mode=full%s\">full page</a> (every byte as served).</font></p>\n"},
    {62081, "<h3>Ask the mail robot again for the page <font color=\"#0000FF\">%s</font> as %s?</h3>\n<p>This address was not opened from one of Letterweb's own pages of this session, so nothing has been changed yet.</p>\n<p><a href=\"%s\"><strong>Ask for it</strong></a> (a request mail is sent)</p>\n</body>\n</html>\n"},
    {62082, "<h3>Request for the page as %s sent to the mail robot.</h3>\n</body>\n</html>"},
    {62083, "<h3>The page could not be asked for again in another mode.</h3>\n</body>\n</html>"},
    {62084, "<h3>&quot;%s&quot; is no page mode: text, lean or full.</h3>\n<p>Nothing has been changed.</p>\n</body>\n</html>\n"},
    {62180, "%s is a number of KB from %s to %s: what a page asked in text or lean mode may take with its images and style sheets (the robot leaves out the rest). Not \"%s\"."},
};
// clang-format on

static_assert(std::is_sorted(std::begin(StringTable), std::end(StringTable),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

} // namespace

// Looks up an id in O(log n) comparisons over the sorted table and returns a view into the table;
// no entry has an empty text, so an empty result means only that the id has no entry.
std::string_view LoadString(int id)
{
    // The comparator takes an Entry and the bare int, so no Entry has to be built for the key;
    // lower_bound returns the first row whose id is not below id. For 205, which has no row, that
    // is the row for 301; for 70000 it is the end.
    const auto* it = std::lower_bound(std::begin(StringTable), std::end(StringTable), id,
                                      [](const Entry& e, int key) { return e.id < key; });
    // Catches both misses: running past the end (any id above 62180) and landing on a larger id
    // (205 landing on 301). Without the end check, it->id would read past the array.
    if (it == std::end(StringTable) || it->id != id)
        return {};
    return it->text;
}

// Expands placeholders by position only: a '%' and the one character after it are replaced by the
// next argument, whatever that character is, so "%s", "%d", "%u" and "%x" all behave alike and no
// number is formatted here. Callers pass numbers already written as text. Example: "Port %d" with
// {"8080"} gives "Port 8080".
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args)
{
    std::string out;
    // A sizing hint only, room for the format plus 64 bytes of inserted text; a longer result just
    // grows the string.
    out.reserve(format.size() + 64);
    // The argument cursor advances once per placeholder, so arguments are consumed left to right
    // and each is used at most once.
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // Ordinary characters are copied, and so is a '%' that ends the format, since it has no
        // conversion character: "50%" stays "50%". This check also keeps format[++i] below from
        // reading past the end.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        // Consumes the conversion character, so the loop's own ++i moves past it; exactly one
        // character is taken as the conversion.
        const char conv = format[++i];
        // "%%" yields a single '%' and uses no argument: "100%% of %s" with {"x"} gives "100% of
        // x".
        if (conv == '%') {
            out += '%';
        } else if (next != args.end()) {
            out += *next++;
        }
    }
    return out;
}

// Works byte by byte in one pass, replacing five characters with entities and copying every other
// byte. Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they pass through unchanged.
// Example: a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string HtmlEscape(std::string_view text)
{
    std::string out;
    // A sizing hint: the input length plus room for a few entities; heavier escaping just grows
    // the string.
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        // Each input character is escaped once, so the '&' of an entity written here is never
        // escaped again. Text that already holds "&amp;" becomes "&amp;amp;", so pass raw text,
        // and only once.
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        // Escaping the double quote lets the result stand inside a double-quoted attribute, as in
        // the table's href="%s" fragments.
        case '"':
            out += "&quot;";
            break;
        // The apostrophe gets the numeric reference &#39;, which HTML 4 accepts, unlike &apos;.
        // This lets the result sit in single-quoted attribute values as well.
        case '\'':
            out += "&#39;";
            break;
        // Every other byte, control characters included, is copied as it is.
        default:
            out += c;
        }
    }
    return out;
}

} // namespace lw
