#include "app/InstanceChannel.h"

#include "resources/AppSettings.h"
#include "resources/FileIo.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace lw {

namespace {

constexpr char Taken = '\x01';
// A client that connects and sends nothing is dropped after this long.
constexpr int ClientIdleMs = 10000;
// Enough for a live instance on the same machine to accept; a socket file without a listener
// refuses at once.
constexpr int ProbeTimeoutMs = 1000;
constexpr std::size_t LengthBytes = 4;

// The socket's address; FALSE when the path does not fit.
bool MakeAddress(const QString& serverName, sockaddr_un& address)
{
    const QByteArray path = QFile::encodeName(serverName);
    address = {};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

// Waits until `fd` is ready for `events`, until the deadline. FALSE when it ran out or failed.
bool WaitReady(int fd, short events, const QDeadlineTimer& deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const auto remaining = deadline.remainingTime();
        const int result = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(remaining, 0)));
        if (result > 0)
            return (entry.revents & events) != 0 || (entry.revents & (POLLHUP | POLLERR)) != 0;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

// A connected, non-blocking socket to the running instance, or none (-1) within the deadline.
int ConnectTo(const QString& serverName, const QDeadlineTimer& deadline)
{
    sockaddr_un address{};
    if (!MakeAddress(serverName, address))
        return -1;
    CUniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.Get() < 0)
        return -1;
    // A listener whose queue is full keeps a connecting client waiting: at most until the
    // deadline, which a Unix socket's send timeout bounds.
    const qint64 remaining = std::max<qint64>(deadline.remainingTime(), 1);
    timeval bound{};
    bound.tv_sec = static_cast<time_t>(remaining / 1000);
    bound.tv_usec = static_cast<suseconds_t>(remaining % 1000 * 1000);
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fcntl(socket.Get(), F_SETFL, O_NONBLOCK) != 0)
        return -1;
    return socket.Release();
}

bool SomeoneAnswers(const QString& serverName)
{
    const CUniqueFd probe(ConnectTo(serverName, QDeadlineTimer(ProbeTimeoutMs)));
    return probe.Get() >= 0;
}

} // namespace

// One connection of a later start, until it has sent its request.
class CInstanceChannel::CClient
{
public:
    explicit CClient(int fd) : m_fd(fd), m_watch(fd, QSocketNotifier::Read) {}

    CUniqueFd m_fd;
    QSocketNotifier m_watch;
    QTimer m_idle;
    QByteArray m_received;
};

CInstanceChannel::CInstanceChannel(QObject* parent) : QObject(parent) {}

CInstanceChannel::~CInstanceChannel()
{
    Close();
}

void CInstanceChannel::Close()
{
    m_clients.clear();
    m_listenerWatch.reset();
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
        ::unlink(QFile::encodeName(m_serverName).constData());
    }
}

QString CInstanceChannel::DefaultServerName()
{
    return ServerNameFor(OpenSettings().fileName());
}

QString CInstanceChannel::ServerNameFor(const QString& settingsFile)
{
    // One instance per settings store: two stores (another XDG_CONFIG_HOME) are two gateways.
    const QString store = QString::fromLatin1(
        QCryptographicHash::hash(settingsFile.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A socket's path has room for 107 bytes: a runtime folder deep enough to pass it (a test's
    // or a build tree's) would make every start look like a second instance.
    QString inRuntimeDir = runtimeDir + QStringLiteral("/letterweb-") + store + QStringLiteral(".socket");
    if (!runtimeDir.isEmpty() && QFileInfo(runtimeDir).isDir() &&
        static_cast<std::size_t>(QFile::encodeName(inRuntimeDir).size()) < sizeof(sockaddr_un::sun_path))
        return inRuntimeDir;
    return QDir::tempPath() + QStringLiteral("/letterweb-") + QString::number(::getuid()) + QLatin1Char('-') +
           store + QStringLiteral(".socket");
}

bool CInstanceChannel::HandToRunningInstance(const QString& hscPath)
{
    return HandToRunningInstance(hscPath, DefaultServerName());
}

bool CInstanceChannel::AskRunningInstanceToReload(const QString& serverName)
{
    return Send({}, serverName, HandOverTimeoutMs);
}

bool CInstanceChannel::HandToRunningInstance(const QString& hscPath, const QString& serverName, int timeoutMs)
{
    const QByteArray path = QFileInfo(hscPath).absoluteFilePath().toUtf8();
    if (path.isEmpty() || static_cast<quint32>(path.size()) > MaxPathBytes)
        return false;
    return Send(path, serverName, timeoutMs);
}

bool CInstanceChannel::Send(const QByteArray& path, const QString& serverName, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const CUniqueFd socket(ConnectTo(serverName, deadline));
    if (socket.Get() < 0)
        return false;
    QByteArray message(LengthBytes, '\0');
    qToBigEndian(static_cast<quint32>(path.size()), message.data());
    message += path;
    for (qsizetype sent = 0; sent < message.size();) {
        const ssize_t written = ::send(socket.Get(), message.constData() + sent,
                                       static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (written > 0) {
            sent += written;
            continue;
        }
        const bool full = written < 0 && (errno == EAGAIN || errno == EINTR);
        if (!full || !WaitReady(socket.Get(), POLLOUT, deadline))
            return false;
    }
    // The running instance confirms with one byte; a connection alone proves nothing.
    for (;;) {
        if (!WaitReady(socket.Get(), POLLIN, deadline))
            return false;
        char answer = 0;
        const ssize_t got = ::recv(socket.Get(), &answer, 1, 0);
        if (got == 1)
            return answer == Taken;
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
}

bool CInstanceChannel::Listen(const QString& serverName)
{
    Close();
    // Ask before listening: binding over a live instance's socket must not happen, and a socket
    // file that nobody answers on is what an instance that died leaves behind.
    if (SomeoneAnswers(serverName))
        return false;
    sockaddr_un address{};
    if (!MakeAddress(serverName, address))
        return false;
    ::unlink(address.sun_path);
    CUniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.Get() < 0 ||
        ::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), SOMAXCONN) != 0)
        return false;
    m_listener = listener.Release();
    m_serverName = serverName;
    m_listenerWatch = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
    connect(m_listenerWatch.get(), &QSocketNotifier::activated, this, &CInstanceChannel::OnNewConnection);
    return true;
}

void CInstanceChannel::OnNewConnection()
{
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto client = std::make_unique<CClient>(fd);
        CClient* added = client.get();
        connect(&added->m_watch, &QSocketNotifier::activated, this, [this, added] { OnReadable(added); });
        added->m_idle.setSingleShot(true);
        connect(&added->m_idle, &QTimer::timeout, this, [this, added] { Drop(added); });
        added->m_idle.start(ClientIdleMs);
        m_clients.push_back(std::move(client));
    }
}

void CInstanceChannel::Drop(CClient* client)
{
    const auto found =
        std::find_if(m_clients.begin(), m_clients.end(),
                     [client](const std::unique_ptr<CClient>& c) { return c.get() == client; });
    if (found == m_clients.end())
        return;
    // Not inside its own notifier's signal: deleted once the event loop is back.
    (*found)->m_watch.setEnabled(false);
    (*found)->m_idle.stop();
    QTimer::singleShot(0, this, [owned = std::shared_ptr<CClient>(found->release())] {});
    m_clients.erase(found);
}

void CInstanceChannel::OnReadable(CClient* client)
{
    QByteArray& received = client->m_received;
    quint32 size = 0;
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::recv(client->m_fd.Get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return; // the rest comes later
        if (got <= 0) {
            Drop(client); // gone before it said all, or failed
            return;
        }
        received.append(buffer, got);
        if (received.size() < static_cast<qsizetype>(LengthBytes))
            continue;
        size = qFromBigEndian<quint32>(received.constData());
        if (size > MaxPathBytes) {
            Drop(client);
            return;
        }
        if (received.size() >= static_cast<qsizetype>(LengthBytes) + static_cast<qsizetype>(size))
            break;
    }
    const QString path = QString::fromUtf8(received.mid(LengthBytes, size));
    // Answer before acting on the request: opening a file may show a message box and block.
    ::send(client->m_fd.Get(), &Taken, 1, MSG_NOSIGNAL);
    Drop(client);
    if (path.isEmpty())
        emit ReloadRequested();
    else
        emit OpenRequested(path);
}

} // namespace lw
