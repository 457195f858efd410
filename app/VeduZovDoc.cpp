#include "VeduZovDoc.h"

#include "Messages.h"
#include "ProxySocket.h"
#include "Strings.h"

#include <QSettings>
#include <QSysInfo>
#include <cerrno>
#include <sys/socket.h>

namespace lw {
namespace {

QSettings OpenSettings()
{
    return QSettings(QStringLiteral("MURO"), QString::fromUtf8(LoadString(IdsAppName)));
}

std::string Formatted(int id, int number)
{
    return FormatText(LoadString(id), {std::to_string(number)});
}

} // namespace

QString MachineHostName()
{
    return QSysInfo::machineHostName();
}

CVeduZovDoc::CVeduZovDoc(CMessageSink& messages, QObject* parent) : QObject(parent), m_messages(messages)
{
    m_idleTimer.setInterval(0);
    connect(&m_idleTimer, &QTimer::timeout, this, &CVeduZovDoc::OnIdle);
}

CVeduZovDoc::~CVeduZovDoc()
{
    StopListening();
    m_database.Close();
    m_hitQueue.clear();
}

bool CVeduZovDoc::NewConfiguration()
{
    UpdateTitle(&m_baseTitle);
    m_serverName = MachineHostName();
    m_port = DefaultPort;
    m_useGivenName = 0;
    m_logHits = 0;
    m_allowListing = 1;
    m_showIcons = 0;
    m_startFailed = false;
    ReadSettings();
    std::string error;
    if (m_cachePath.isEmpty() || !m_database.Open(m_cachePath.toStdString(), &error)) {
        m_messages.ShowMessage(std::string(LoadString(IdsCacheOpenFailed)), MessageIcon::None);
        m_startFailed = true;
    }
    if (!m_startFailed)
        StartListening();
    UpdateTitle();
    return true;
}

void CVeduZovDoc::CloseConfiguration()
{
    StopListening();
    m_database.Close();
    if (m_settingsChanged)
        WriteSettings();
}

void CVeduZovDoc::ReadSettings()
{
    QSettings settings = OpenSettings();
    m_port = settings.value(QStringLiteral("Server/Port"), DefaultPort).toInt();
    m_mailUser = settings.value(QStringLiteral("Gateway/UserName")).toString();
    m_cachePath = settings.value(QStringLiteral("Server/Cache")).toString();
    m_mailAddress = settings.value(QStringLiteral("Gateway/UserAddress")).toString();
    m_settingsChanged = false;
}

void CVeduZovDoc::WriteSettings()
{
    QSettings settings = OpenSettings();
    settings.setValue(QStringLiteral("Server/Port"), m_port);
    settings.setValue(QStringLiteral("Gateway/UserName"), m_mailUser);
    settings.setValue(QStringLiteral("Server/Cache"), m_cachePath);
    settings.sync();
    m_settingsChanged = false;
}

bool CVeduZovDoc::StartListening()
{
    StopListening();
    m_listener = std::make_unique<CListenSocket>(this);
    bool listening = m_listener->Create(m_port, CAsyncSocket::FdAccept);
    // SOMAXCONN rather than a handful: a browser opens several connections at once, and a
    // short backlog turns that burst into dropped SYNs and one-second stalls.
    if (listening)
        listening = m_listener->Listen(SOMAXCONN);
    if (!listening) {
        const int error = m_listener->LastError();
        const int id = error == EADDRINUSE ? IdsPortInUse : IdsCantListen;
        m_messages.ShowMessage(Formatted(id, m_port), MessageIcon::Stop);
        m_listener.reset();
    }
    m_startTime = std::time(nullptr);
    return listening;
}

void CVeduZovDoc::StopListening()
{
    m_listener.reset();
}

int CVeduZovDoc::ListeningPort() const
{
    return m_listener ? m_listener->LocalPort() : -1;
}

void CVeduZovDoc::UpdateTitle(const QString* baseTitle)
{
    if (baseTitle != nullptr)
        m_baseTitle = *baseTitle;
    const std::string base = m_baseTitle.toStdString();
    const std::string server = m_serverName.toStdString();
    std::string title;
    if (m_serverName.isEmpty())
        title = base;
    else if (!m_listener)
        title = FormatText(LoadString(IdsNotListeningTitle), {base});
    else if (m_port == DefaultPort)
        title = FormatText(LoadString(IdsTitleDefaultPort), {base, server});
    else
        title = FormatText(LoadString(IdsTitleWithPort), {base, server, std::to_string(m_port)});
    m_title = QString::fromStdString(title);
    emit TitleChanged(m_title);
}

CRequestSocket* CVeduZovDoc::CreateConnection()
{
    return new CProxySocket(this);
}

void CVeduZovDoc::RecordHit(CRequest* request)
{
    request->AddRef();
    m_hitQueue.emplace_back(request);
}

void CVeduZovDoc::HitFinished(CRequest* /*request*/)
{
    // Idle work exists only once a connection has ended: an open connection never keeps the
    // idle timer spinning.
    ++m_finishedHits;
    if (!m_idleTimer.isActive())
        m_idleTimer.start();
}

bool CVeduZovDoc::ProcessPendingHit()
{
    if (m_hitQueue.empty()) {
        m_finishedHits = 0;
        return false;
    }
    CRequestRef request = std::move(m_hitQueue.front());
    m_hitQueue.pop_front();
    if (request->m_finished) {
        WriteHitLog(*request);
        if (m_finishedHits > 0)
            --m_finishedHits;
    } else {
        m_hitQueue.push_back(std::move(request));
    }
    return m_finishedHits > 0 && !m_hitQueue.empty();
}

void CVeduZovDoc::WriteHitLog(const CRequest& /*request*/)
{
    // The daily hit log is written here once logging is built; until then hits are only counted.
}

void CVeduZovDoc::OnIdle()
{
    if (!ProcessPendingHit())
        m_idleTimer.stop();
}

} // namespace lw
