// What a proxy connection needs from the document that owns the server.
#pragma once

#include "PageHost.h"
#include "ServerDocument.h"

namespace lw {

class CProxyDocument : public CServerDocument, public CPageHost
{
public:
    // Tells the mail session that new requests wait to be mailed; nothing without a session.
    virtual void SetSendPending() {}
};

} // namespace lw
