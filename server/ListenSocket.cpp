#include "ListenSocket.h"

#include "RequestSocket.h"
#include "ServerDocument.h"

#include <unistd.h>

namespace lw {

void CListenSocket::OnAccept(int /*error*/)
{
    // Take what is pending now, up to a bound, instead of one per pass through the loop: a
    // browser opens several connections at once.
    constexpr int MaxAcceptsPerNotification = 64;
    for (int i = 0; i < MaxAcceptsPerNotification; ++i) {
        std::uint32_t peer = 0;
        const int fd = AcceptDescriptor(&peer);
        if (fd < 0)
            return;
        CRequestSocket* connection = m_doc->CreateConnection();
        if (connection == nullptr) {
            ::close(fd);
            return;
        }
        connection->AttachAccepted(fd, peer);
        connection->AsyncSelect(FdRead | FdClose);
        // The request usually arrives with the connection: read it now rather than after
        // another round through the event loop.
        connection->HandleEvents(FdRead);
    }
}

} // namespace lw
