#include "proxy/ProxySocket.h"

#include "pages/LocalPages.h"
#include "pages/PageFrame.h"
#include "proxy/ProxyDocument.h"
#include "resources/AsciiCase.h"
#include "resources/Strings.h"
#include "server/AsyncSocket.h"
#include "server/HttpDate.h"
#include "tls/TlsStreamFilter.h"

#include <QDate>
#include <QLocale>
#include <QTimer>
#include <cerrno>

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
        QTimer::singleShot(CProxySocket::s_busyLimits.retryEvery,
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

} // namespace

CProxySocket::CProxySocket(CProxyDocument* doc) : CRequestSocket(doc), m_cache(doc->CacheDatabase()) {}

CProxySocket::~CProxySocket()
{
    // A generated page lives only as long as the connection that serves it.
    if (m_localPageId != -1) {
        try {
            m_cache.DeleteRequest(m_localPageId);
        } catch (const CDbError&) {
        }
    }
    m_cache.Close();
}

CProxyDocument* CProxySocket::Document() const
{
    return static_cast<CProxyDocument*>(m_doc);
}

void CProxySocket::AddContentType()
{
    // Our own pages say what they are: UTF-8, whatever the stored pages around them use. A
    // stored page is served as the type it came with; rows without one are taken for HTML.
    const bool ownPage = m_localPageId != -1 && m_request && m_request->m_cacheRowId == m_localPageId;
    if (ownPage) {
        PutHeader("Content-type", std::string_view("text/html; charset=utf-8"));
        // A page that links actions must not be shown inside another site's page, where a
        // click on it could be stolen.
        PutHeader("X-Frame-Options", std::string_view("DENY"));
    } else if (IsServableContentType(m_contentType))
        PutHeader("Content-type", std::string_view(m_contentType));
    else
        PutHeader("Content-type", std::string_view("text/html"));
}

bool CProxySocket::DispatchRequest()
{
    CRequest& request = *m_request;
    if (EqualsIgnoreAsciiCase(request.m_method, "CONNECT") && !m_tunnel) {
        AnswerConnect();
        m_doc->RecordHit(request);
        return false;
    }
    if (m_tunnel && !AdoptTunnelledUrl()) {
        m_doc->RecordHit(request);
        return false;
    }
    if (IsGet() && FindLocalPage(request.m_url) == NewPagesPage) {
        // The new-pages page lists what has just arrived, so the inbox is read first. That must
        // happen before this answer's transaction opens: the pass deletes a reply only once its
        // page is committed, and commits what the round has written so far. Only this reply
        // waits; the connection is kept alive until the retrieval has reported back.
        m_awaitingRetrieval = true;
        m_dispatching = true;
        AddRef(); // given back by OnRetrievalDone
        AsyncSelect(FdClose);
        Document()->RequestRetrieval(NewPagesRetrievalWait,
                                     [this](RetrievalOutcome outcome) { OnRetrievalDone(outcome); });
        m_dispatching = false;
        // When the retrieval reported back at once, the reply is queued: send it now.
        return m_awaitingRetrieval;
    }
    Answer();
    return false;
}

void CProxySocket::AnswerConnect()
{
    CRequest& request = *m_request;
    CLocalAuthority* authority = Document()->LocalAuthority();
    if (authority == nullptr) {
        ReplyStatusOnly(501);
        return;
    }
    const auto target = ParseConnectTarget(request.m_url);
    if (!target) {
        ReplyStatusOnly(400);
        return;
    }
    if (!Document()->TunnelPortAllowed(target->port)) {
        ReplyStatusOnly(403);
        return;
    }
    request.m_status = 200;
    WriteStatusLine("200 Connection established");
    QueueText("\r\n");
    m_tunnel = target;
    // Once this answer has gone, the browser's TLS begins and the request inside is read.
    ContinueThrough(std::make_unique<CTlsStreamFilter>(*authority, target->host, Handle()));
}

bool CProxySocket::AdoptTunnelledUrl()
{
    CRequest& request = *m_request;
    const std::string host = request.HeaderValue("Host");
    const auto url = TunnelledUrl(*m_tunnel, request.m_url);
    if (!url || (!host.empty() && !HostHeaderMatches(*m_tunnel, host))) {
        // A request for another site than the one the browser checked the certificate of.
        ReplyStatusOnly(403);
        return false;
    }
    request.m_url = *url;
    return true;
}

bool CProxySocket::IsGet() const
{
    return m_request->m_contentLength == 0 && EqualsIgnoreAsciiCase(m_request->m_method, "GET");
}

void CProxySocket::Answer(RetrievalOutcome retrieval)
{
    CRequest& request = *m_request;
    m_retrieval = retrieval;
    try {
        if (!IsGet()) {
            ReplyStatusOnly(501);
        } else if (!AnswerFromCache()) {
            HoldForWriteLock();
            return; // recorded once it is answered
        }
    } catch (const CDbError&) {
        // The cache failed under us: whatever was queued is dropped for a plain 500.
        ReplaceReplyWithError();
    }
    m_doc->RecordHit(request);
}

void CProxySocket::OnRetrievalDone(RetrievalOutcome outcome)
{
    m_awaitingRetrieval = false;
    Answer(outcome);
    if (!m_dispatching) {
        // Later, from the event loop: start the reply the dispatch left unsent. A client that
        // has closed meanwhile gets no close notification any more; the send finds it gone.
        AsyncSelect(m_peerClosed ? FdWrite : FdWrite | FdClose);
        if (IsOpen() && !m_holdReply)
            OnSend(0);
    }
    Release(); // the reference taken while the retrieval ran
}

void CProxySocket::OnClose(int error)
{
    if (m_awaitingRetrieval || m_busyHeld) {
        // The connection stays until the retrieval reports back (its callback refers to it);
        // the hang-up must not wake the loop again meanwhile.
        m_peerClosed = true;
        AsyncSelect(0);
        return;
    }
    CRequestSocket::OnClose(error);
}

bool CProxySocket::AnswerFromCache()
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
            return false;
        }
        if (m_streamPending)
            StartStream();
        return true;
    }
    if (!NeedsWrite()) {
        // A row that is there is answered from the one statement that found it (with its page
        // when small): no transaction, no lock, whatever other programs are writing.
        ChooseReply();
        if (m_streamPending)
            StartStream();
        return true;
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
            return false;
        const long long changesBefore = database.TotalChanges();
        CWriteScope scope(database); // a failing request undoes only its own writes
        ChooseReply();
        scope.Commit();
        if (database.TotalChanges() != changesBefore || m_streamPending) {
            m_holdReply = true;
            AddRef(); // given back by the callback once the round has ended
            database.AfterRoundCommit([this](bool committed) {
                if (!committed)
                    ReplaceReplyWithError();
                else if (m_streamPending)
                    StartStream();
                m_holdReply = false;
                Release();
            });
        }
    } catch (const CDbError& error) {
        if (!error.IsBusy())
            throw;
        ForgetUnstoredAnswer();
        return false;
    }
    return true;
}

bool CProxySocket::NeedsWrite()
{
    const std::string& url = m_request->m_url;
    const int page = FindLocalPage(url);
    if (page != NoLocalPage && page != AdminPage)
        return true; // a generated page is written into the cache first
    if (IsLocalServerUrl(url))
        return false;
    if (m_cache.Prefetch(url))
        return false;
    // A new URL is queued as a row, unless it is not worth a mail.
    return !Document()->RequestFilter().Refusal(*m_request);
}

void CProxySocket::ForgetUnstoredAnswer()
{
    // The writes were rolled back: whatever was queued on their strength goes too.
    m_pendingOut = 0;
    m_contentId = -1;
    m_streamPending = false;
    m_stream.reset();
    m_request->m_status = 0;
    m_request->m_cacheRowId = -1;
    if (m_localPageId != -1) {
        m_localPageId = -1;
        m_request->m_localPage = false;
    }
}

void CProxySocket::HoldForWriteLock()
{
    if (!m_busyHeld && m_busySince == std::chrono::steady_clock::time_point{})
        m_busySince = std::chrono::steady_clock::now();
    m_busyHeld = true;
    m_holdReply = true;
    AddRef(); // given back by the retry; kept when the database has gone (the program ends)
    QTimer::singleShot(s_busyLimits.retryEvery, [this, alive = m_cache.Database().AliveToken()] {
        // Without the database the program is closing: the connection is left to its end.
        if (!alive.expired())
            RetryHeldAnswer();
    });
}

void CProxySocket::RetryHeldAnswer()
{
    m_busyHeld = false;
    m_holdReply = false;
    if (std::chrono::steady_clock::now() - m_busySince >= s_busyLimits.giveUpAfter) {
        ReplyBusy();
        m_doc->RecordHit(*m_request);
    } else {
        Answer(m_retrieval);
    }
    if (!m_busyHeld && IsOpen()) {
        AsyncSelect(m_peerClosed ? FdWrite : FdWrite | FdClose);
        if (!m_holdReply)
            OnSend(0);
    }
    Release(); // the reference the hold took
}

void CProxySocket::ReplyBusy()
{
    m_pendingOut = 0;
    const std::string seconds = std::to_string(s_busyLimits.retryAfterSeconds);
    std::string page = PageHead("Cache busy.");
    page += NavigationBar();
    page += FormatText(LoadString(IdsCacheBusy), {seconds});
    WriteStatus(503);
    PutHeader("Retry-After", std::string_view(seconds));
    PutHeader("Content-type", std::string_view("text/html; charset=utf-8"));
    PutHeader("Content-length", static_cast<long long>(page.size()));
    QueueText("\r\n");
    QueueText(page);
}

void CProxySocket::ChooseReply()
{
    CRequest& request = *m_request;
    const int index = FindLocalPage(request.m_url);
    if (index != NoLocalPage && index != AdminPage) {
        const int row = RunLocalPage(*Document(), *this, index, request.m_url, m_retrieval);
        if (row > 0) {
            m_localPageId = row;
            request.m_localPage = true;
        }
        // A failed local page has written its error reply; looking its URL up now would only
        // queue the local URL as a request for the mail robot.
        if (request.m_status != 0)
            return;
    } else if (IsLocalServerUrl(request.m_url)) {
        // The pseudo host has no other pages, and its URLs are never mailed to a robot.
        WriteNoSuchLocalPage(*this, request.m_url);
        return;
    }
    if (const auto refusal = Document()->RequestFilter().Refusal(request)) {
        // What is stored already is served; nothing new is queued for it.
        if (m_cache.FindByUrl(request.m_url) == 0) {
            WriteNotMailedPage(*refusal);
            return;
        }
    }
    std::string target = request.m_url;
    if (ResolveTarget(target) && request.m_status == 0 && MapToRoot(target) && BeginReply())
        FillReply();
}

void CProxySocket::ReplaceReplyWithError()
{
    if (m_contentId != -1)
        m_cache.CloseContent(m_contentId);
    m_contentId = -1;
    m_stream.reset();
    m_streamPending = false;
    m_pendingOut = 0;
    ReplyStatusOnly(500);
}

bool CProxySocket::ResolveTarget(std::string& target)
{
    CRequest& request = *m_request;
    int id = -1;
    int status = 0;
    request.m_attributes = m_cache.LookupUrl(target, id, status);
    request.m_cacheRowId = id;
    if (request.m_attributes == AttributesServable) {
        request.m_filePath = target;
        return true;
    }
    if (status != 0) {
        WriteWaitingPage(true);
        return false;
    }
    Document()->SetSendPending();
    WriteWaitingPage(false);
    return false;
}

bool CProxySocket::MapToRoot(std::string& /*target*/)
{
    return true;
}

void CProxySocket::WriteWaitingPage(bool alreadyRequested)
{
    const CRequest& request = *m_request;
    const std::string url = HtmlEscape(request.m_url);
    ReplyStatusOnly(404);
    if (alreadyRequested) {
        const CCacheTable::Row& row = m_cache.Current();
        const std::string requested = HtmlEscape(ShortDate(row.request));
        const std::string mailed = HtmlEscape(ShortDate(row.serviceStart));
        // This page is shown at the address of the page asked for, where that site's own
        // pages could read it: its refresh and delete links carry no token and so go through
        // the confirmation page.
        const std::string id = std::to_string(row.id);
        QueueText(PageHead("Request in process."));
        QueueText(NavigationBar());
        QueueText(FormatText(LoadString(IdsRequestInProcess), {url, requested, mailed, id, id}));
    } else {
        QueueText(PageHead("Request successfully sent."));
        QueueText(NavigationBar());
        QueueText(FormatText(LoadString(IdsRequestSent), {url, ""}));
    }
}

void CProxySocket::WriteNotMailedPage(const std::string& reason)
{
    ReplyStatusOnly(404);
    QueueText(PageHead("Request not mailed."));
    QueueText(NavigationBar());
    QueueText("<body bgcolor=\"#FFFFFF\">\n<h3>The request for the page <font color=\"#0000FF\">" +
              HtmlEscape(m_request->m_url) + "</font> was not mailed to the robot.</h3>\n<p>Why: " +
              HtmlEscape(reason) + ".</p>\n</body>\n</html>\n");
}

bool CProxySocket::BeginReply()
{
    // The row the lookup found carries everything the head needs; it is sought again only when
    // this connection wrote since (a local page deleting it, say).
    const CCacheTable::Row* row = m_cache.RowForReply(m_request->m_filePath);
    if (row == nullptr) {
        ReplyStatusOnly(503);
        return false;
    }
    m_contentId = row->id;
    if (!row->contentLoaded) {
        // Head and body both come from the stream's snapshot, taken once this answer's own
        // writes are committed (a generated page must be visible to the other connection).
        m_streamPending = true;
        return false;
    }
    return WriteHead(row->serviceEnd, row->contentSize, row->contentType);
}

bool CProxySocket::WriteHead(const std::string& serviceEnd, long long size, const std::string& contentType)
{
    m_contentType = contentType;
    const CRequest& request = *m_request;
    std::time_t lastWrite = 0;
    const bool haveTime = StoredTimeToUtc(serviceEnd, lastWrite);
    const std::string since = request.HeaderValue("If-Modified-Since");
    if (!since.empty() && haveTime) {
        // Without a stored time there is nothing to compare: the page is sent in full.
        if (const auto sinceTime = ParseHttpDate(since); sinceTime && lastWrite <= *sinceTime) {
            WriteStatus(304);
            m_contentId = -1;
            QueueText("\r\n");
            return false;
        }
    }
    WriteStatus(200);
    AddContentType();
    PutHeader("Content-length", size);
    if (haveTime)
        PutHeader("Last-Modified", HttpDateText(lastWrite));
    QueueText("\r\n");
    return true;
}

void CProxySocket::StartStream()
{
    m_streamPending = false;
    try {
        m_stream = m_cache.Database().OpenContentStream(m_contentId);
        if (!m_stream || (m_stream->Status() != StatusAvailable && m_stream->Status() != StatusLocalPage)) {
            m_stream.reset();
            m_contentId = -1;
            ReplyStatusOnly(503); // gone (or no longer servable) since the lookup
            return;
        }
        if (WriteHead(m_stream->ServiceEnd(), m_stream->Size(), m_stream->ContentType()))
            FillReply();
        else
            m_stream.reset();
    } catch (const CDbError&) {
        ReplaceReplyWithError();
    }
}

void CProxySocket::FillReply()
{
    if (!m_stream) {
        // A small page came with the lookup: it joins the head whole.
        const std::string& content = m_cache.Current().content;
        if (content.empty())
            m_contentId = -1; // nothing to send, so nothing to count
        else
            QueueText(content);
        return;
    }
    // Grow the buffer to one streaming chunk so that the head and the start of the page leave
    // together in one send.
    if (m_ioBuffer.size() < StreamChunkBytes)
        m_ioBuffer.resize(StreamChunkBytes);
    const auto pending = static_cast<std::size_t>(m_pendingOut);
    if (pending >= m_ioBuffer.size())
        return; // the head filled the buffer exactly: the send loop delivers all the content
    m_pendingOut +=
        static_cast<int>(m_stream->Read(m_ioBuffer.data() + pending, m_ioBuffer.size() - pending));
}

void CProxySocket::OnSend(int /*error*/)
{
    if (m_busyHeld) {
        AsyncSelect(m_peerClosed ? 0u
                                 : static_cast<std::uint32_t>(
                                       FdClose)); // nothing to send until the retry has answered
        return;
    }
    try {
        for (;;) {
            const SendResult result = SendQueued();
            if (result == SendResult::WouldBlock)
                return;
            if (result == SendResult::Failed || m_contentId == -1)
                break;
            if (m_stream) {
                if (m_ioBuffer.size() < StreamChunkBytes)
                    m_ioBuffer.resize(StreamChunkBytes);
                const std::size_t count = m_stream->Read(m_ioBuffer.data(), m_ioBuffer.size());
                if (count > 0) {
                    m_pendingOut = static_cast<int>(count);
                    continue;
                }
                m_stream.reset(); // ends its read transaction
            }
            // Every byte is with the socket now: only this counts as serving the page.
            m_cache.CountResponse(std::exchange(m_contentId, -1));
            break;
        }
    } catch (const CDbError&) {
        // The content cannot be read any further; the browser sees a short reply, not counted.
    }
    m_stream.reset();
    EndConnection();
}

} // namespace lw
