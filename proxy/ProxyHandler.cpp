#include "proxy/ProxyHandler.h"

#include "pages/LocalPageBuilder.h"
#include "pages/LocalPages.h"
#include "pages/PageFrame.h"
#include "proxy/ProxyDocument.h"
#include "resources/AsciiCase.h"
#include "resources/Strings.h"
#include "server/AsyncSocket.h"
#include "server/HttpDate.h"
#include "server/Ref.h"
#include "tls/TlsStreamFilter.h"

#include <QDate>
#include <QLocale>
#include <QTimer>

namespace lw {
namespace {

// Hit counts that a lock kept out are written again on the retry beat, until they are in.
void WatchHeldCounts(CCacheDatabase& database)
{
    if (database.HasCountsHeldHandler())
        return;
    auto armed = std::make_shared<bool>(false);
    database.SetCountsHeldHandler([&database, armed] {
        if (*armed)
            return;
        *armed = true;
        QTimer::singleShot(CProxyHandler::s_busyLimits.retryEvery,
                           [db = &database, alive = database.AliveToken(), armed] {
                               *armed = false;
                               if (!alive.expired())
                                   db->FlushCounts();
                           });
    });
}

// A type another program wrote into the file goes out as a header only when it cannot break one.
bool IsServableContentType(const std::string& type)
{
    if (type.empty() || type.size() > 200 || type.find('/') == std::string::npos)
        return false;
    for (const char c : type) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    }
    return true;
}

// A stored local time as a date only, in the user's short date format; empty for null.
std::string ShortDate(const std::string& stored)
{
    std::tm fields{};
    if (stored.empty() || !ParseLocalTimeText(stored, fields))
        return {};
    const QDate date(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    return QLocale::system().toString(date, QLocale::ShortFormat).toStdString();
}

// A stored page too large to come with its lookup, read from its own snapshot: one version,
// whole, whatever is written meanwhile.
class CStoredPageBody : public CBodyStream
{
public:
    explicit CStoredPageBody(std::unique_ptr<CContentStream> stream) : m_stream(std::move(stream)) {}
    std::size_t Read(char* destination, std::size_t capacity) override
    {
        return m_stream->Read(destination, capacity);
    }

private:
    std::unique_ptr<CContentStream> m_stream;
};

} // namespace

std::unique_ptr<CRequestHandler> CProxyDocument::CreateHandler()
{
    return std::make_unique<CProxyHandler>(this);
}

CProxyHandler::CProxyHandler(CProxyDocument* doc) : m_doc(doc), m_cache(doc->CacheDatabase()) {}

// Connections end when descriptors have run out, where the sanitizers' vptr check cannot work
// (see CRequestSocket's destructor).
__attribute__((no_sanitize("vptr"))) CProxyHandler::~CProxyHandler()
{
    m_cache.Close();
}

void CProxyHandler::AddContentType()
{
    // A stored page is served as the type it came with; rows without one are taken for HTML.
    if (IsServableContentType(m_contentType))
        m_reply->PutHeader("Content-type", std::string_view(m_contentType));
    else
        m_reply->PutHeader("Content-type", std::string_view("text/html"));
}

CRequestHandler::Answer CProxyHandler::Handle(CRequestSocket& connection, CRequest& request, CReply& reply)
{
    m_connection = &connection;
    m_request = &request;
    m_reply = &reply;
    m_rowId = -1;
    m_contentId = -1;
    m_streamPending = false;
    if (EqualsIgnoreAsciiCase(request.m_method, "CONNECT") && !m_tunnel) {
        AnswerConnect();
        m_doc->RecordHit(request);
        return Answer::Ready;
    }
    if (m_tunnel && !AdoptTunnelledUrl()) {
        m_doc->RecordHit(request);
        return Answer::Ready;
    }
    if (IsGet() && FindLocalPage(request.m_url) == NewPagesPage) {
        // The new-pages page lists what has just arrived, so the inbox is read first. That must
        // happen before this answer's transaction opens: the pass deletes a reply only once its
        // page is committed, and commits what the round has written so far. Only this reply
        // waits; the connection stays until the retrieval has reported back.
        m_doc->RequestRetrieval(NewPagesRetrievalWait,
                                [this](RetrievalOutcome outcome) { OnRetrievalDone(outcome); });
        return Answer::Deferred;
    }
    return AnswerRequest();
}

void CProxyHandler::AnswerConnect()
{
    CRequest& request = *m_request;
    CLocalAuthority* authority = m_doc->LocalAuthority();
    if (authority == nullptr) {
        m_reply->ReplyStatusOnly(501);
        return;
    }
    const auto target = ParseConnectTarget(request.m_url);
    if (!target) {
        m_reply->ReplyStatusOnly(400);
        return;
    }
    if (!m_doc->TunnelPortAllowed(target->port)) {
        m_reply->ReplyStatusOnly(403);
        return;
    }
    m_reply->SetStatus(200);
    m_reply->WriteStatusLine("200 Connection established");
    m_reply->QueueText("\r\n");
    m_tunnel = target;
    // Once this answer has gone, the browser's TLS begins and the request inside is read.
    m_connection->ContinueThrough(
        std::make_unique<CTlsStreamFilter>(*authority, target->host, m_connection->Handle()));
}

bool CProxyHandler::AdoptTunnelledUrl()
{
    CRequest& request = *m_request;
    const std::string host = request.HeaderValue("Host");
    const auto url = TunnelledUrl(*m_tunnel, request.m_url);
    if (!url || (!host.empty() && !HostHeaderMatches(*m_tunnel, host))) {
        // A request for another site than the one the browser checked the certificate of.
        m_reply->ReplyStatusOnly(403);
        return false;
    }
    request.m_url = *url;
    return true;
}

bool CProxyHandler::IsGet() const
{
    return m_request->m_contentLength == 0 && EqualsIgnoreAsciiCase(m_request->m_method, "GET");
}

CRequestHandler::Answer CProxyHandler::AnswerRequest(RetrievalOutcome retrieval)
{
    CRequest& request = *m_request;
    m_retrieval = retrieval;
    if (IsGet() && BuildLocalPageAside())
        return Answer::Deferred; // recorded once it is answered
    try {
        if (!IsGet()) {
            m_reply->ReplyStatusOnly(501);
        } else if (AnswerFromHotRow()) {
            // Served from memory: nothing was read or written.
        } else {
            switch (AnswerFromCache()) {
            case CacheAnswer::Ready:
                break;
            case CacheAnswer::HeldForCommit:
                m_doc->RecordHit(request);
                return Answer::Deferred;
            case CacheAnswer::Busy:
                HoldForWriteLock();
                return Answer::Deferred; // recorded once it is answered
            }
        }
    } catch (const CDbError&) {
        // The cache failed under us: whatever was written is dropped for a plain 500.
        ReplaceReplyWithError();
    }
    m_doc->RecordHit(request);
    return Answer::Ready;
}

bool CProxyHandler::BuildLocalPageAside()
{
    const int index = FindLocalPage(m_request->m_url);
    if (!LocalPageBuiltAside(index))
        return false;
    const CCacheDatabase& database = m_cache.Database();
    // A closed cache is listed by no one: the page fails, as it would here.
    std::string path = database.IsOpen() ? database.Path() : std::string();
    return CLocalPageBuilder::Instance().Build(
        std::move(path), index, m_request->m_url, m_retrieval,
        [this, alive = std::weak_ptr<const char>(m_alive), index](CLocalPageBuilder::Result page) {
            if (alive.expired())
                return; // the connection has gone, and this handler with it
            // Sending may end the connection, and this handler with it, before this returns.
            const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(m_connection);
            if (page)
                WriteLocalPage(std::move(*page));
            else
                WriteLocalPageFailure(*m_reply, index);
            m_doc->RecordHit(*m_request);
            m_connection->ReplyReady();
        });
}

void CProxyHandler::OnRetrievalDone(RetrievalOutcome outcome)
{
    // Sending may end the connection, and this handler with it, before this returns.
    const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(m_connection);
    if (AnswerRequest(outcome) == Answer::Ready)
        m_connection->ReplyReady();
}

bool CProxyHandler::AnswerFromHotRow()
{
    CCacheDatabase& database = m_cache.Database();
    if (!database.IsOpen())
        return false;
    // Only rows served as stored pages are kept, so a local page's URL is never found here. A
    // URL without a kept row needs no look at other writers: its row is read afresh, and a look
    // missed now forgets, at the next one, what is kept meanwhile.
    const CHotRow* row = database.HotRows().Find(m_request->m_url);
    if (row == nullptr)
        return false;
    const CSocketDispatcher& dispatcher = CSocketDispatcher::Instance();
    try {
        if (!database.CheckOtherWriters(dispatcher.InRound() ? dispatcher.RoundNumber() : 0))
            return false;
    } catch (const CDbError&) {
        database.ForgetHotRows(); // not known to be current: the usual road finds out why
        return false;
    }
    WriteHotReply(*row);
    return true;
}

void CProxyHandler::WriteHotReply(const CHotRow& row)
{
    const std::string since = m_request->HeaderValue("If-Modified-Since");
    if (!since.empty() && row.haveTime) {
        // Without a stored time there is nothing to compare: the page is sent in full.
        if (const auto sinceTime = ParseHttpDate(since); sinceTime && row.lastWrite <= *sinceTime) {
            m_reply->WriteStatus(304);
            m_contentId = -1;
            m_reply->QueueText("\r\n");
            return;
        }
    }
    m_reply->WriteStatus(200);
    m_reply->SetSharedTail(row.reply);
    // An empty page sends nothing, so nothing is counted.
    m_contentId = row.bodyOffset < row.reply->size() ? row.id : -1;
}

CHotRow CProxyHandler::MakeHotRow(const CCacheTable::Row& row) const
{
    CHotRow hot;
    hot.id = row.id;
    hot.haveTime = StoredTimeToUtc(row.serviceEnd, hot.lastWrite);
    // A stored page is served as the type it came with; rows without one are taken for HTML.
    const std::string_view type = IsServableContentType(row.contentType) ? std::string_view(row.contentType)
                                                                         : std::string_view("text/html");
    const std::string size = std::to_string(row.contentSize);
    auto reply = std::make_shared<std::string>();
    reply->reserve(type.size() + size.size() + 80 + row.content.size());
    reply->append("Content-type: ").append(type).append("\r\n");
    reply->append("Content-length: ").append(size).append("\r\n");
    if (hot.haveTime)
        reply->append("Last-Modified: ").append(HttpDateText(hot.lastWrite)).append("\r\n");
    reply->append("\r\n");
    hot.bodyOffset = reply->size();
    reply->append(row.content);
    hot.reply = std::move(reply);
    return hot;
}

CProxyHandler::CacheAnswer CProxyHandler::AnswerFromCache()
{
    CCacheDatabase& database = m_cache.Database();
    m_cache.SetInlineLimit(static_cast<long long>(InlineContentBytes));
    WatchHeldCounts(database);
    if (!database.GroupCommit()) {
        try {
            CTransaction transaction(database);
            ChooseReply();
            transaction.Commit();
        } catch (const CDbError& error) {
            if (!error.IsBusy())
                throw;
            ForgetUnstoredAnswer();
            return CacheAnswer::Busy;
        }
        if (m_streamPending)
            StartStream();
        return CacheAnswer::Ready;
    }
    if (!NeedsWrite()) {
        // A row that is there is answered from the one statement that found it (with its page
        // when small): no transaction, no lock, whatever other programs are writing.
        ChooseReply();
        if (m_streamPending)
            StartStream();
        return CacheAnswer::Ready;
    }
    // In the server's rounds, the writes of all requests of a round share one transaction
    // (group commit): a reply that depends on a write of its own is held until that transaction
    // is committed, so the browser is never told of a request that was not stored. Outside a
    // round (a retried or late answer) the round is ended here.
    const bool inRound = CSocketDispatcher::Instance().InRound();
    struct CRoundEnd
    {
        CCacheDatabase& database;
        bool end;
        ~CRoundEnd()
        {
            if (end)
                database.EndRound();
        }
    } roundEnd{database, !inRound};
    try {
        if (!database.JoinRound())
            return CacheAnswer::Busy;
        const long long changesBefore = database.TotalChanges();
        CWriteScope scope(database); // a failing request undoes only its own writes
        ChooseReply();
        scope.Commit();
        if (database.TotalChanges() != changesBefore || m_streamPending) {
            database.AfterRoundCommit([this, connection = m_connection](bool committed) {
                const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(connection);
                if (!committed)
                    ReplaceReplyWithError();
                else if (m_streamPending)
                    StartStream();
                connection->ReplyReady();
            });
            return CacheAnswer::HeldForCommit;
        }
    } catch (const CDbError& error) {
        if (!error.IsBusy())
            throw;
        ForgetUnstoredAnswer();
        return CacheAnswer::Busy;
    }
    return CacheAnswer::Ready;
}

bool CProxyHandler::NeedsWrite()
{
    const std::string& url = m_request->m_url;
    const int page = FindLocalPage(url);
    if (page != NoLocalPage)
        return LocalPageMayWrite(page); // the other pages only read the cache
    if (IsLocalServerUrl(url))
        return false;
    if (m_cache.Prefetch(url))
        return false;
    // A new URL is queued as a row, unless it is not worth a mail.
    return !m_doc->RequestFilter().Refusal(*m_request);
}

void CProxyHandler::ForgetUnstoredAnswer()
{
    // The writes were rolled back: whatever was written on their strength goes too.
    m_reply->Clear();
    m_contentId = -1;
    m_streamPending = false;
    m_rowId = -1;
}

void CProxyHandler::HoldForWriteLock()
{
    if (!m_busyHeld && m_busySince == std::chrono::steady_clock::time_point{})
        m_busySince = std::chrono::steady_clock::now();
    m_busyHeld = true;
    // The connection stays while the answer is deferred; when the database has gone (the
    // program ends) the retry never comes and the connection is left to its end.
    QTimer::singleShot(s_busyLimits.retryEvery, [this, alive = m_cache.Database().AliveToken()] {
        if (!alive.expired())
            RetryHeldAnswer();
    });
}

void CProxyHandler::RetryHeldAnswer()
{
    const CRef<CRequestSocket> hold = CRef<CRequestSocket>::Share(m_connection);
    m_busyHeld = false;
    if (std::chrono::steady_clock::now() - m_busySince >= s_busyLimits.giveUpAfter) {
        ReplyBusy();
        m_doc->RecordHit(*m_request);
        m_connection->ReplyReady();
    } else if (AnswerRequest(m_retrieval) == Answer::Ready) {
        m_connection->ReplyReady();
    }
}

void CProxyHandler::ReplyBusy()
{
    m_reply->Clear();
    const std::string seconds = std::to_string(s_busyLimits.retryAfterSeconds);
    std::string page = PageHead("Cache busy.");
    page += NavigationBar();
    page += FormatText(LoadString(IdsCacheBusy), {seconds});
    m_reply->WriteStatus(503);
    m_reply->PutHeader("Retry-After", std::string_view(seconds));
    m_reply->PutHeader("Content-type", std::string_view("text/html; charset=utf-8"));
    m_reply->PutHeader("Content-length", static_cast<long long>(page.size()));
    m_reply->QueueText("\r\n");
    m_reply->QueueText(page);
}

void CProxyHandler::ChooseReply()
{
    CRequest& request = *m_request;
    const int index = FindLocalPage(request.m_url);
    if (index != NoLocalPage) {
        // Built in memory and sent from there; a failed page has written its error reply.
        if (std::optional<std::string> page =
                RunLocalPage(*m_doc, request, *m_reply, index, request.m_url, m_retrieval))
            WriteLocalPage(std::move(*page));
        return;
    }
    if (IsLocalServerUrl(request.m_url)) {
        // The pseudo host has no other pages, and its URLs are never mailed to a robot.
        WriteNoSuchLocalPage(*m_reply, request.m_url);
        return;
    }
    if (const auto refusal = m_doc->RequestFilter().Refusal(request)) {
        // What is stored already is served; nothing new is queued for it.
        if (m_cache.FindByUrl(request.m_url) == 0) {
            WriteNotMailedPage(*refusal);
            return;
        }
    }
    if (ResolveTarget(request.m_url) && m_reply->Status() == 0)
        BeginReply();
}

void CProxyHandler::ReplaceReplyWithError()
{
    m_contentId = -1;
    m_streamPending = false;
    m_reply->Clear();
    m_reply->ReplyStatusOnly(500);
}

bool CProxyHandler::ResolveTarget(const std::string& target)
{
    int id = -1;
    int status = 0;
    m_cache.SetRequestMode(m_doc->RequestFilter().PageMode());
    const std::uint32_t answer = m_cache.LookupUrl(target, id, status);
    m_rowId = id;
    if (answer == AttributesServable) {
        m_target = target;
        return true;
    }
    if (status != 0) {
        WriteWaitingPage(true);
        return false;
    }
    m_doc->SetSendPending();
    WriteWaitingPage(false);
    return false;
}

void CProxyHandler::WriteWaitingPage(bool alreadyRequested)
{
    const std::string url = HtmlEscape(m_request->m_url);
    m_reply->ReplyStatusOnly(404);
    if (alreadyRequested) {
        const CCacheTable::Row& row = m_cache.Current();
        const std::string requested = HtmlEscape(ShortDate(row.request));
        const std::string mailed = HtmlEscape(ShortDate(row.serviceStart));
        // This page is shown at the address of the page asked for, where that site's own
        // pages could read it: its refresh, delete and mode links carry no token and so go
        // through the confirmation page.
        const std::string id = std::to_string(row.id);
        m_reply->QueueText(PageHead("Request in process."));
        m_reply->QueueText(NavigationBar());
        m_reply->QueueText(
            InsertBeforeBodyEnd(FormatText(LoadString(IdsRequestInProcess), {url, requested, mailed, id, id}),
                                ModeLinks(row.id, {})));
    } else {
        // At the page's address too: the mode links carry no token either.
        m_reply->QueueText(PageHead("Request successfully sent."));
        m_reply->QueueText(NavigationBar());
        m_reply->QueueText(
            InsertBeforeBodyEnd(FormatText(LoadString(IdsRequestSent), {url, ""}), ModeLinks(m_rowId, {})));
    }
}

void CProxyHandler::WriteLocalPage(std::string page)
{
    m_reply->WriteStatus(200);
    // Our own pages say what they are: UTF-8, whatever the stored pages around them use.
    m_reply->PutHeader("Content-type", std::string_view("text/html; charset=utf-8"));
    // A page that links actions must not be shown inside another site's page, where a click on
    // it could be stolen.
    m_reply->PutHeader("X-Frame-Options", std::string_view("DENY"));
    m_reply->PutHeader("Content-length", static_cast<long long>(page.size()));
    m_reply->PutHeader("Last-Modified", CurrentHttpDate()); // made just now
    m_reply->QueueText("\r\n");
    // A small page joins the head; a long listing is handed to the socket from its own memory,
    // which goes once it is sent.
    if (page.size() <= InlineContentBytes)
        m_reply->QueueText(page);
    else
        m_reply->SetBodyStream(std::make_unique<CMemoryBody>(std::move(page)));
}

void CProxyHandler::WriteNotMailedPage(const std::string& reason)
{
    m_reply->ReplyStatusOnly(404);
    m_reply->QueueText(PageHead("Request not mailed."));
    m_reply->QueueText(NavigationBar());
    m_reply->QueueText("<body bgcolor=\"#FFFFFF\">\n<h3>The request for the page <font color=\"#0000FF\">" +
                       HtmlEscape(m_request->m_url) + "</font> was not mailed to the robot.</h3>\n<p>Why: " +
                       HtmlEscape(reason) + ".</p>\n</body>\n</html>\n");
}

void CProxyHandler::BeginReply()
{
    // The row the lookup found carries everything the head needs; it is sought again only when
    // this connection wrote since (a local page deleting it, say).
    const CCacheTable::Row* row = m_cache.RowForReply(m_target);
    if (row == nullptr) {
        m_reply->ReplyStatusOnly(503);
        return;
    }
    m_contentId = row->id;
    if (!row->contentLoaded) {
        // Head and body both come from the stream's snapshot, taken once this answer's own
        // writes are committed (a generated page must be visible to the other connection).
        m_streamPending = true;
        return;
    }
    // The page came with the lookup: it is kept, and this reply is the first from memory.
    CHotRow hot = MakeHotRow(*row);
    WriteHotReply(hot);
    m_cache.Database().HotRows().Admit(m_target, std::move(hot));
}

bool CProxyHandler::WriteHead(const std::string& serviceEnd, long long size, const std::string& contentType)
{
    m_contentType = contentType;
    std::time_t lastWrite = 0;
    const bool haveTime = StoredTimeToUtc(serviceEnd, lastWrite);
    const std::string since = m_request->HeaderValue("If-Modified-Since");
    if (!since.empty() && haveTime) {
        // Without a stored time there is nothing to compare: the page is sent in full.
        if (const auto sinceTime = ParseHttpDate(since); sinceTime && lastWrite <= *sinceTime) {
            m_reply->WriteStatus(304);
            m_contentId = -1;
            m_reply->QueueText("\r\n");
            return false;
        }
    }
    m_reply->WriteStatus(200);
    AddContentType();
    m_reply->PutHeader("Content-length", size);
    if (haveTime)
        m_reply->PutHeader("Last-Modified", HttpDateText(lastWrite));
    m_reply->QueueText("\r\n");
    return true;
}

void CProxyHandler::StartStream()
{
    m_streamPending = false;
    try {
        std::unique_ptr<CContentStream> stream = m_cache.Database().OpenContentStream(m_contentId);
        if (!stream || (stream->Status() != StatusAvailable && stream->Status() != StatusLocalPage)) {
            m_contentId = -1;
            m_reply->ReplyStatusOnly(503); // gone (or no longer servable) since the lookup
            return;
        }
        if (WriteHead(stream->ServiceEnd(), stream->Size(), stream->ContentType()))
            m_reply->SetBodyStream(std::make_unique<CStoredPageBody>(std::move(stream)));
    } catch (const CDbError&) {
        ReplaceReplyWithError();
    }
}

void CProxyHandler::ReplyDelivered()
{
    if (m_contentId == -1)
        return;
    try {
        m_cache.CountResponse(std::exchange(m_contentId, -1));
    } catch (const CDbError&) {
        // Not counted: the row went or the file is locked; the page was served all the same.
    }
}

} // namespace lw
