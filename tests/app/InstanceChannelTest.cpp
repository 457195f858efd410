/*
 * Tests the local-socket channel through which a second start of the program hands a configuration
 * path to the instance already running. A CInstanceChannel listens on a socket path inside a
 * temporary folder and emits OpenRequested with the path; HandToRunningInstance is the sending
 * side, run on a worker thread by HandOver so that this thread's event loop can serve the
 * listener. As PathArrivingInPiecesIsAssembled builds it, a message is a four-byte big-endian
 * length followed by the path bytes, and the listener answers with the byte 0x01. Stale leftovers,
 * a second listener, oversized lengths and the choice of server name are covered too.
 */
#include "app/InstanceChannel.h"

#include "tests/support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw {
namespace {

// The second instance blocks while it hands the path over; the running one needs its event
// loop to answer, so the hand-over runs on another thread while this one serves.
bool HandOver(const QString& path, const QString& serverName,
              int timeoutMs = CInstanceChannel::HandOverTimeoutMs)
{
    // std::launch::async forces a real thread, so the blocking call cannot run on this one and
    // stall the listener.
    auto result = std::async(std::launch::async, [&] {
        return CInstanceChannel::HandToRunningInstance(path, serverName, timeoutMs);
    });
    // qWaitFor keeps this thread's event loop turning until the result is ready, allowing five
    // seconds beyond the hand-over's own timeout.
    const bool finished =
        QTest::qWaitFor([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        timeoutMs + 5000);
    // When the wait runs out, false is returned, and the future's destructor still waits for the
    // thread to end.
    return finished && result.get();
}

// What an instance that died leaves behind: a socket file that nobody listens on.
void MakeStaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The zeroed address terminates sun_path, which the size check leaves room for.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    // bind creates the socket file; closing without listen leaves a file that refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

void MakePlainFile(const std::string& path)
{
    // An empty regular file standing where the socket should be.
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

class InstanceChannel : public ::testing::Test
{
protected:
    test::CTempDir m_dir;
    // Declared after m_dir, so the folder exists when the name is built from it.
    QString m_name = QString::fromStdString(m_dir.File("letterweb.socket"));
};

TEST_F(InstanceChannel, RunningInstanceTakesThePath)
{
    CInstanceChannel running;
    ASSERT_TRUE(running.Listen(m_name));
    QSignalSpy opened(&running, &CInstanceChannel::OpenRequested);

    const QString absolute = QString::fromStdString(m_dir.File("office.hsc"));
    const struct
    {
        const char* what;
        QString given;
        QString expected;
    } cases[] = {
        {"absolute path", absolute, absolute},
        {"relative path, resolved in the starting instance's folder", QStringLiteral("sub/../home.hsc"),
         QDir::current().absoluteFilePath(QStringLiteral("home.hsc"))},
        {"blanks and non-ASCII letters", QStringLiteral("/tmp/Caf\u00e9 Konfig/\u00fcber.hsc"),
         QStringLiteral("/tmp/Caf\u00e9 Konfig/\u00fcber.hsc")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        opened.clear();
        EXPECT_TRUE(HandOver(c.given, m_name));
        // The signal may already have come while HandOver turned the event loop; otherwise wait
        // for it.
        ASSERT_TRUE(opened.size() == 1 || opened.wait(1000));
        EXPECT_EQ(opened.takeFirst().at(0).toString(), c.expected);
    }
}

TEST_F(InstanceChannel, NoRunningInstance)
{
    EXPECT_FALSE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name));
}

TEST_F(InstanceChannel, InstanceThatNeverAnswersIsNotTrusted)
{
    // A socket that accepts but never confirms: the starting instance must not give up its
    // file on the strength of a connection alone.
    QLocalServer mute;
    ASSERT_TRUE(mute.listen(m_name));
    // 300 ms keeps the wait for an answer that never comes short.
    EXPECT_FALSE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name, 300));
}

TEST_F(InstanceChannel, SecondListenerIsRefusedAndTheFirstKeepsServing)
{
    CInstanceChannel first;
    ASSERT_TRUE(first.Listen(m_name));
    CInstanceChannel second;
    // The name is taken while the first listener lives, so the second Listen fails.
    EXPECT_FALSE(second.Listen(m_name));

    QSignalSpy opened(&first, &CInstanceChannel::OpenRequested);
    EXPECT_TRUE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name));
    EXPECT_TRUE(opened.size() == 1 || opened.wait(1000));
}

TEST_F(InstanceChannel, LeftoversOfADeadInstanceAreCleared)
{
    const struct
    {
        const char* what;
        std::function<void(const std::string&)> leave;
    } cases[] = {
        {"socket file without listener", MakeStaleSocket},
        {"plain file", MakePlainFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.leave(m_name.toStdString());
        ASSERT_TRUE(QFileInfo::exists(m_name));
        // Nobody listens on the leftover, so the hand-over fails instead of being taken by it.
        EXPECT_FALSE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name, 300));

        CInstanceChannel channel;
        // Listen replaces the leftover file and then serves normally.
        ASSERT_TRUE(channel.Listen(m_name));
        QSignalSpy opened(&channel, &CInstanceChannel::OpenRequested);
        EXPECT_TRUE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name));
        EXPECT_TRUE(opened.size() == 1 || opened.wait(1000));
    }
}

TEST_F(InstanceChannel, PathArrivingInPiecesIsAssembled)
{
    CInstanceChannel running;
    ASSERT_TRUE(running.Listen(m_name));
    QSignalSpy opened(&running, &CInstanceChannel::OpenRequested);

    const QByteArray path("/srv/letterweb/office.hsc");
    QByteArray message(4, '\0');
    qToBigEndian(static_cast<quint32>(path.size()), message.data());
    message += path;

    QLocalSocket client;
    client.connectToServer(m_name);
    ASSERT_TRUE(client.waitForConnected(1000));
    qsizetype sent = 0;
    // The cuts fall inside the length prefix, right after it, inside the path and at the end.
    for (const qsizetype cut : {qsizetype(2), qsizetype(4), qsizetype(9), message.size()}) {
        client.write(message.mid(sent, cut - sent));
        client.flush();
        sent = cut;
        QTest::qWait(20);
        // No signal may come before the last piece has arrived.
        if (cut != message.size()) {
            EXPECT_EQ(opened.size(), 0) << "signalled after " << cut << " bytes";
        }
    }
    ASSERT_TRUE(opened.size() == 1 || opened.wait(1000));
    EXPECT_EQ(opened.takeFirst().at(0).toString(), QString::fromUtf8(path));
    ASSERT_TRUE(client.bytesAvailable() > 0 || client.waitForReadyRead(1000));
    // The listener confirms the path with a single 0x01 byte.
    EXPECT_EQ(client.read(1), QByteArray(1, '\x01'));
}

TEST_F(InstanceChannel, OversizedRequestIsDroppedAndServingGoesOn)
{
    CInstanceChannel running;
    ASSERT_TRUE(running.Listen(m_name));
    QSignalSpy opened(&running, &CInstanceChannel::OpenRequested);

    QLocalSocket hostile;
    hostile.connectToServer(m_name);
    ASSERT_TRUE(hostile.waitForConnected(1000));
    QByteArray length(4, '\0');
    // The announced length is one over the limit; the listener drops the connection without
    // reading the path.
    qToBigEndian(CInstanceChannel::MaxPathBytes + 1, length.data());
    hostile.write(length + QByteArray(64, 'x'));
    hostile.flush();
    EXPECT_TRUE(QTest::qWaitFor([&] { return hostile.state() == QLocalSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(opened.size(), 0);

    EXPECT_TRUE(HandOver(QStringLiteral("/tmp/a.hsc"), m_name));
}

TEST(InstanceChannelName, IsPrivateToTheUser)
{
    // Saved so the variable can be restored for later tests.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    test::CTempDir runtime;
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.Path()));
    const QString a = CInstanceChannel::ServerNameFor(QStringLiteral("/home/a/.config/MURO/x.conf"));
    EXPECT_TRUE(a.startsWith(QString::fromStdString(runtime.File("letterweb-")))) << a.toStdString();
    // Different settings files give different names, and the same file always the same name.
    EXPECT_NE(a, CInstanceChannel::ServerNameFor(QStringLiteral("/tmp/other/MURO/x.conf")))
        << "one instance per settings store";
    EXPECT_EQ(a, CInstanceChannel::ServerNameFor(QStringLiteral("/home/a/.config/MURO/x.conf")));

    // Without a runtime folder, the shared temporary folder: the user id keeps users apart.
    qunsetenv("XDG_RUNTIME_DIR");
    // The fallback name holds the user id, keeping users apart in the shared folder.
    EXPECT_TRUE(CInstanceChannel::DefaultServerName().startsWith(
        QDir::tempPath() + QStringLiteral("/letterweb-%1-").arg(::getuid())));
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/runtime");
    EXPECT_TRUE(CInstanceChannel::DefaultServerName().startsWith(QDir::tempPath()));
    // A runtime folder too deep for a socket's path: the temporary folder, where one can listen.
    const std::string deep = runtime.File(std::string(80, 'd'));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(deep)));
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(deep));
    EXPECT_TRUE(CInstanceChannel::DefaultServerName().startsWith(QDir::tempPath()));
    {
        CInstanceChannel first;
        // Listen with no name uses the default name and must succeed there.
        EXPECT_TRUE(first.Listen());
    }

    if (saved.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", saved);
}

} // namespace
} // namespace lw
