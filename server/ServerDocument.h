// What the server core needs from the document that owns it.
#pragma once

namespace lw {

class CRequest;
class CRequestSocket;

class CServerDocument
{
public:
    virtual ~CServerDocument() = default;

    // A new connection object (reference count 1) for an accepted socket.
    virtual CRequestSocket* CreateConnection() = 0;
    // Takes a reference to every dispatched request, to count and log it once it is finished.
    virtual void RecordHit(CRequest& request) = 0;
    // The connection holding `request` has let go of it.
    virtual void HitFinished(CRequest* /*request*/) {}
};

} // namespace lw
