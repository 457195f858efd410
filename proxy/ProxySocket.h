// The proxy connection: answers every request from the cache, queues what is not there for the
// mail gateway, and serves generated local pages once.
#pragma once

#include "cache/CacheTable.h"
#include "pages/PageHost.h"
#include "proxy/TunnelTarget.h"
#include "server/RequestSocket.h"

#include <chrono>
#include <memory>

namespace lw {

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

class CProxySocket : public CRequestSocket
{
public:
    // Output chunk used while streaming a body: big enough that a typical page leaves in one
    // send, small enough that many slow readers stay cheap.
    static constexpr std::size_t StreamChunkBytes = 64 * 1024;
    // How long the new-pages page waits for its mail retrieval before it lists what is stored.
    static constexpr std::chrono::milliseconds NewPagesRetrievalWait = std::chrono::seconds(30);
    // Pages up to this size come with the lookup and leave with the head in one chunk; larger
    // ones are streamed from a read connection of their own, so that one version arrives whole
    // and a slow client pins no snapshot on the shared connection.
    static constexpr std::size_t InlineContentBytes = StreamChunkBytes - 1024;

    static inline CBusyLimits s_busyLimits;

    explicit CProxySocket(CProxyDocument* doc);

protected:
    ~CProxySocket() override;

    void OnSend(int error) override;
    void OnClose(int error) override;
    void AddContentType() override;
    bool DispatchRequest() override;
    bool ResolveTarget(std::string& target) override;
    bool MapToRoot(std::string& target) override;
    bool BeginReply() override;
    void FillReply() override;

private:
    bool IsGet() const;
    // CONNECT: opens the tunnel whose TLS this connection then ends itself, or refuses it.
    void AnswerConnect();
    // Inside a tunnel: makes the request's URL the absolute https:// URL it names. FALSE when
    // the request names another place than the tunnel (it is answered already).
    bool AdoptTunnelledUrl();
    void Answer(RetrievalOutcome retrieval = RetrievalOutcome::Finished);
    void OnRetrievalDone(RetrievalOutcome outcome);
    // FALSE when the answer needs a write that another connection's lock keeps out: nothing
    // was written or queued, and the request is to be tried again.
    bool AnswerFromCache();
    bool NeedsWrite();
    void ForgetUnstoredAnswer();
    void HoldForWriteLock();
    void RetryHeldAnswer();
    void ReplyBusy();
    bool WriteHead(const std::string& serviceEnd, long long size, const std::string& contentType);
    // 404 with a page that says the request was not mailed, and why.
    void WriteNotMailedPage(const std::string& reason);
    void StartStream();
    void ChooseReply();
    void ReplaceReplyWithError();
    void WriteWaitingPage(bool alreadyRequested);
    CProxyDocument* Document() const;

    std::optional<CTunnelTarget> m_tunnel; // set once CONNECT has opened a tunnel
    CCacheTable m_cache;
    int m_localPageId = -1;    // the row of the page generated for this request, deleted at the end
    std::string m_contentType; // the stored type of the page being answered; empty for none
    RetrievalOutcome m_retrieval = RetrievalOutcome::Finished;
    bool m_awaitingRetrieval = false; // the new-pages reply waits for the mail retrieval
    bool m_dispatching = false;
    bool m_peerClosed = false;
    std::unique_ptr<CContentStream> m_stream; // the page being streamed from its own snapshot
    bool m_streamPending = false;             // the head waits for the stream's snapshot
    bool m_busyHeld = false;                  // waiting to retry a write kept out by a lock
    std::chrono::steady_clock::time_point m_busySince{};
};

} // namespace lw
