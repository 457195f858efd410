// The proxy connection: answers every request from the cache, queues what is not there for the
// mail gateway, and serves generated local pages once.
#pragma once

#include "CacheTable.h"
#include "RequestSocket.h"

namespace lw {

class CProxyDocument;

class CProxySocket : public CRequestSocket
{
public:
    // Output chunk used while streaming a body: big enough that a typical page leaves in one
    // send, small enough that many slow readers stay cheap.
    static constexpr std::size_t StreamChunkBytes = 64 * 1024;

    explicit CProxySocket(CProxyDocument* doc);

protected:
    ~CProxySocket() override;

    void OnSend(int error) override;
    void AddContentType() override;
    bool DispatchRequest() override;
    bool ResolveTarget(std::string& target) override;
    bool MapToRoot(std::string& target) override;
    bool BeginReply() override;
    void FillReply() override;

private:
    void AnswerFromCache();
    void ChooseReply();
    void ReplaceReplyWithError();
    void WriteWaitingPage(bool alreadyRequested);
    CProxyDocument* Document() const;

    CCacheTable m_cache;
};

} // namespace lw
