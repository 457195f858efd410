// What the server core needs from the document that owns it.
#pragma once

#include <memory>

namespace lw {

class CRequest;
class CRequestHandler;

class CServerDocument
{
public:
    virtual ~CServerDocument() = default;

    // The handler that answers the requests of a newly accepted connection; null refuses it.
    virtual std::unique_ptr<CRequestHandler> CreateHandler() = 0;
    // Takes a reference to every dispatched request, to count and log it once it is finished.
    virtual void RecordHit(CRequest& request) = 0;
    // The connection holding `request` has let go of it.
    virtual void HitFinished(CRequest* /*request*/) {}
};

} // namespace lw
