// The program's texts, by string-table id. Every user-visible text and every HTML fragment the
// server writes comes from here, so the wording lives in one place.
#pragma once

#include <string>
#include <string_view>

namespace lw {

enum StringId : int
{
    IdsCantStartServer = 1000,
    IdsNotListeningTitle = 1001,
    IdsPortInUse = 1002,
    IdsCantListen = 1003,
    IdsAppName = 57344,
    IdsHitLogTimeFormat = 57347,
    IdsOptionsCaption = 57348,
    IdsHttpDateFormat = 57352,
    IdsServerSoftware = 57353,
    IdsHitLogFileName = 57354,
    IdsHitLogLine = 57355,
    IdsTitleWithPort = 57356,
    IdsHitLogHeader = 57357,
    IdsHitLogHeaderDate = 57358,
    IdsTitleDefaultPort = 57359,
    IdsCacheOpenFailed = 61404,
    IdsRequestSent = 61405,
    IdsPageHead = 61406,
    IdsNavigationBar = 61407,
    IdsBrowseRow = 61408,
    IdsBrowseEnd = 61409,
    IdsDeleted = 61410,
    IdsRefreshed = 61411,
    IdsDeleteFailed = 61412,
    IdsRefreshFailed = 61413,
    IdsNewPagesHeading = 61414,
    IdsPageEnd = 61416,
    IdsMailMissing = 61419,
    IdsRequestInProcess = 61423,
    IdsMailLogonFailed = 61424,
    IdsRouterNotDeleted = 61425,
    IdsRouterNameMissing = 61426,
    IdsRouterAddressMissing = 61427,
    IdsRouterTypeMissing = 61428,
    IdsRouterNameTaken = 61429,
    IdsRouterNotCreated = 61430,
    IdsNoRoutersLoaded = 61431,
    IdsTextTooLong = 61716,
    IdsNotPositiveInteger = 61719,
    IdsFilePastEnd = 61875,
    IdsSecretNotStored = 61900,
    IdsHitLogFailed = 61901,
    IdsNoSuchLocalPage = 61902,
    IdsForeignReferer = 61903,
    IdsRetrievalStillRunning = 61904,
    IdsConfirmDelete = 61920,
    IdsConfirmRefresh = 61921,
    IdsConfirmNoRow = 61922,
    IdsDateNotUnderstood = 61923,
    IdsCacheBusy = 61924,
    IdsListTotals = 61925,
    IdsListPrevious = 61926,
    IdsListNext = 61927,
    IdsFileKeepsServerPart = 61930,
    IdsSecretStoreSilent = 61931,
    IdsSecretStoreSilentAsk = 61932,
    IdsSecretModuleMissing = 61940,
    IdsSecretModuleMissingAsk = 61941,
    IdsMimeModuleMissing = 61942,
    IdsTlsModuleMissing = 61943,
    IdsRouterKeyNotMade = 62000,
    IdsMaxMailKBRange = 62020,
    IdsMailTally = 62021,
    IdsModeLinks = 62080,
    IdsConfirmMode = 62081,
    IdsModeRequested = 62082,
    IdsModeFailed = 62083,
    IdsNoSuchMode = 62084,
    IdsPageBudgetKBRange = 62180,
};

// The text of a string-table entry; empty for an id without an entry (status codes included:
// the status-line text of code N is entry N).
std::string_view LoadString(int id);

// C-style formatting of a table text ("%s", "%d", "%u", "%x", "%%"). Arguments are inserted as
// given: callers escape what goes into HTML before passing it.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

// Escapes &, <, >, " and ' for use in HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

} // namespace lw
