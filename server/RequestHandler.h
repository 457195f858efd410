// What answers a complete request on a connection: the proxy, or a test's fixed reply. One
// handler per connection, owned by it; a request inside a tunnel comes to the same handler.
#pragma once

namespace lw {

class CReply;
class CRequest;
class CRequestSocket;

class CRequestHandler
{
public:
    enum class Answer
    {
        Ready,    // the reply is written: send it
        Deferred, // the handler calls connection.ReplyReady() once it has written the reply
    };

    virtual ~CRequestHandler() = default;

    // Called once per complete request. The request and the reply stay valid, and the connection
    // alive, until a deferred reply is declared ready.
    virtual Answer Handle(CRequestSocket& connection, CRequest& request, CReply& reply) = 0;
    // Every byte of the reply, its body stream to the end, has been handed to the socket.
    virtual void ReplyDelivered() {}
};

} // namespace lw
