// The proxy: answers every request from the cache, queues what is not there for the mail
// gateway, serves the generated local pages, and opens HTTPS tunnels. One per connection; it
// writes the reply, and the connection sends it.
#pragma once

#include "cache/CacheTable.h"
#include "pages/PageHost.h"
#include "proxy/TunnelTarget.h"
#include "server/RequestHandler.h"
#include "server/RequestSocket.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lw {

class CContentStream;
class CProxyDocument;

// A request whose write another program's lock keeps out is retried every `retryEvery`;
// after `giveUpAfter` it is answered 503 with Retry-After, with nothing written. Hit counts
// kept out the same way are written on the same beat.
struct CBusyLimits
{
    std::chrono::milliseconds retryEvery{100};
    std::chrono::milliseconds giveUpAfter{5000};
    int retryAfterSeconds = 5;
};

class CProxyHandler : public CRequestHandler
{
public:
    // How long the new-pages page waits for its mail retrieval before it lists what is stored:
    // long enough for a few replies in a Maildir, short enough that the page never waits on a
    // remote inbox or on mail work queued before the pass (it says the retrieval still runs).
    static constexpr std::chrono::milliseconds NewPagesRetrievalWait{200};
    // Pages up to this size come with the lookup, are kept in memory (the database's hot rows)
    // and leave from there with the head; larger ones are streamed from a read connection of
    // their own, so that one version arrives whole and a slow client pins no snapshot on the
    // shared connection.
    static constexpr std::size_t InlineContentBytes = CHotRows::RowLimitBytes;

    static inline CBusyLimits s_busyLimits;

    explicit CProxyHandler(CProxyDocument* doc);
    ~CProxyHandler() override;
    CProxyHandler(const CProxyHandler&) = delete;
    CProxyHandler& operator=(const CProxyHandler&) = delete;

    Answer Handle(CRequestSocket& connection, CRequest& request, CReply& reply) override;
    void ReplyDelivered() override;

protected:
    // Looks the URL up (queueing it when it has no row); TRUE when its row can be served. A
    // waiting page is written otherwise. Tests put another program's writes in after it.
    virtual bool ResolveTarget(const std::string& target);

private:
    enum class CacheAnswer
    {
        Ready,         // the reply is written
        HeldForCommit, // written, but sent only once this round's writes are committed
        Busy,          // another program's lock kept a write out: nothing written, try again
    };
    bool IsGet() const;
    // CONNECT: opens the tunnel whose TLS this connection then ends itself, or refuses it.
    void AnswerConnect();
    // Inside a tunnel: makes the request's URL the absolute https:// URL it names. FALSE when
    // the request names another place than the tunnel (it is answered already).
    bool AdoptTunnelledUrl();
    Answer AnswerRequest(RetrievalOutcome retrieval = RetrievalOutcome::Finished);
    // A listing page is built on the page builder's thread and sent when it is there: TRUE when
    // it was handed over (the answer is deferred), FALSE for other requests or without a builder.
    bool BuildLocalPageAside();
    void OnRetrievalDone(RetrievalOutcome outcome);
    // A page kept in memory, when the URL has one: TRUE once its reply is written.
    bool AnswerFromHotRow();
    void WriteHotReply(const CHotRow& row);
    CHotRow MakeHotRow(const CCacheTable::Row& row) const;
    CacheAnswer AnswerFromCache();
    bool NeedsWrite();
    void ForgetUnstoredAnswer();
    void HoldForWriteLock();
    void RetryHeldAnswer();
    void ReplyBusy();
    void AddContentType();
    void BeginReply();
    bool WriteHead(const std::string& serviceEnd, long long size, const std::string& contentType);
    // 200 with a generated page, whole.
    void WriteLocalPage(std::string page);
    // 404 with a page that says the request was not mailed, and why.
    void WriteNotMailedPage(const std::string& reason);
    void StartStream();
    void ChooseReply();
    void ReplaceReplyWithError();
    void WriteWaitingPage(bool alreadyRequested);

    CProxyDocument* m_doc;
    CCacheTable m_cache;
    std::optional<CTunnelTarget> m_tunnel; // set once CONNECT has opened a tunnel
    // The request being answered, its reply and its connection (valid until the reply is sent).
    CRequestSocket* m_connection = nullptr;
    CRequest* m_request = nullptr;
    CReply* m_reply = nullptr;
    std::string m_target;      // the URL whose row is served
    int m_rowId = -1;          // the row the lookup gave for the URL; -1 for none
    int m_contentId = -1;      // the row whose content is being sent; -1 when none
    std::string m_contentType; // the stored type of the page being answered; empty for none
    RetrievalOutcome m_retrieval = RetrievalOutcome::Finished;
    bool m_streamPending = false; // the head waits for the stream's snapshot
    bool m_busyHeld = false;      // waiting to retry a write kept out by a lock
    // Gone with this handler: a page built aside and delivered later is then dropped.
    std::shared_ptr<const char> m_alive = std::make_shared<const char>('\0');
    std::chrono::steady_clock::time_point m_busySince{};
};

} // namespace lw
