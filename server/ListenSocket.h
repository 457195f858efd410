// The listening socket: turns each pending connection into a connection object of the document.
#pragma once

#include "AsyncSocket.h"

namespace lw {

class CServerDocument;

class CListenSocket : public CAsyncSocket
{
public:
    explicit CListenSocket(CServerDocument* doc) : m_doc(doc) {}

protected:
    void OnAccept(int error) override;

private:
    CServerDocument* m_doc;
};

} // namespace lw
