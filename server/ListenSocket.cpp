#include "server/ListenSocket.h"

#include "resources/Messages.h"
#include "server/RequestSocket.h"
#include "server/ServerDocument.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace lw {
namespace {

// Said at most this often, however often the limit is hit.
constexpr std::chrono::hours ReportInterval{1};

} // namespace

CListenSocket::CListenSocket(CServerDocument* doc, CConnectionRegistry* registry)
    : m_doc(doc), m_registry(registry), m_backOff([this] { Resume(); })
{
    // Made now: once descriptors run out, no timer could be made.
    m_backOff.Prepare();
}

CListenSocket::~CListenSocket()
{
    if (m_registry != nullptr)
        m_registry->ForgetWaiter(this);
}

void CListenSocket::OnAccept(int /*error*/)
{
    // Take what is pending now, up to a bound, instead of one per pass through the loop: a
    // browser opens several connections at once.
    constexpr int MaxAcceptsPerNotification = 64;
    for (int i = 0; i < MaxAcceptsPerNotification; ++i) {
        CNetAddress peer;
        const int fd = AcceptDescriptor(&peer);
        if (fd < 0) {
            const int error = LastError();
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                Pause(error);
            return;
        }
        std::unique_ptr<CRequestHandler> handler = m_doc->CreateHandler();
        if (!handler) {
            ::close(fd);
            return;
        }
        auto* connection = new CRequestSocket(m_doc, std::move(handler));
        connection->AttachAccepted(fd, peer);
        if (m_registry != nullptr)
            m_registry->Add(connection);
        if (m_allowList && !m_allowList->Allows(peer))
            connection->SetForbidden();
        connection->AsyncSelect(FdRead | FdClose);
        // The request usually arrives with the connection: read it now rather than after
        // another round through the event loop.
        connection->HandleEvents(FdRead);
    }
}

void CListenSocket::Pause(int error)
{
    // The pending connection stays in the backlog and the listener stays readable: watching
    // it now would fail the same accept on every round. Wait until a connection closes, or a
    // short while for descriptors freed elsewhere.
    ++m_descriptorFailures;
    m_paused = true;
    AsyncSelect(0);
    if (m_registry != nullptr)
        m_registry->NotifyWhenDescriptorFreed(this, [this] { Resume(); });
    m_backOff.Arm(DescriptorBackOff);
    Report(error);
}

void CListenSocket::Resume()
{
    if (!m_paused || !IsOpen())
        return;
    m_paused = false;
    m_backOff.Disarm();
    if (m_registry != nullptr)
        m_registry->ForgetWaiter(this);
    AsyncSelect(FdAccept);
}

void CListenSocket::Report(int error)
{
    const auto now = std::chrono::steady_clock::now();
    if (m_reported && now - m_lastReport < ReportInterval)
        return;
    m_reported = true;
    m_lastReport = now;
    const std::string text =
        "Connections are not being accepted for a moment: " + std::string(std::strerror(error)) +
        ". Open connections are ended by their deadlines; a higher open-file limit "
        "(LimitNOFILE, ulimit -n) lets more browsers in at once.";
    CMessageSink* sink = m_messages;
    auto show = [sink, text] {
        static CStderrMessages standardError;
        (sink != nullptr ? *sink : static_cast<CMessageSink&>(standardError))
            .ShowMessage(text, MessageIcon::None);
    };
    if (QCoreApplication::instance() != nullptr)
        QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::QueuedConnection);
    else
        show();
}

} // namespace lw
