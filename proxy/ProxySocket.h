// The proxy connection: answers every request from the cache, queues what is not there for the
// mail gateway, and serves generated local pages once.
#pragma once

#include "CacheTable.h"
#include "PageHost.h"
#include "RequestSocket.h"

#include <chrono>

namespace lw {

class CProxyDocument;

class CProxySocket : public CRequestSocket
{
public:
    // Output chunk used while streaming a body: big enough that a typical page leaves in one
    // send, small enough that many slow readers stay cheap.
    static constexpr std::size_t StreamChunkBytes = 64 * 1024;
    // How long the new-pages page waits for its mail retrieval before it lists what is stored.
    static constexpr std::chrono::milliseconds NewPagesRetrievalWait = std::chrono::seconds(30);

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
    void Answer(RetrievalOutcome retrieval = RetrievalOutcome::Finished);
    void OnRetrievalDone(RetrievalOutcome outcome);
    void AnswerFromCache();
    void ChooseReply();
    void ReplaceReplyWithError();
    void WriteWaitingPage(bool alreadyRequested);
    CProxyDocument* Document() const;

    CCacheTable m_cache;
    int m_localPageId = -1; // the row of the page generated for this request, deleted at the end
    RetrievalOutcome m_retrieval = RetrievalOutcome::Finished;
    bool m_awaitingRetrieval = false; // the new-pages reply waits for the mail retrieval
    bool m_dispatching = false;
    bool m_peerClosed = false;
};

} // namespace lw
