// The listener's start, restart and failure paths on real sockets.
#include "app/VeduZovDoc.h"
#include "resources/Messages.h"
#include "resources/Strings.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

// A listening socket held by "another program".
struct CBusyPort
{
    // Binding port 0 on every interface lets the kernel pick a free port, which getsockname reads
    // back in network byte order. The socket stays listening, so the document's own bind on that
    // port has to fail.
    CBusyPort()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Closing in the destructor frees the port when the test's scope ends.
    ~CBusyPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(Listener, PortInUseIsReportedWithThePort)
{
    CBusyPort busy;
    CRecordedMessages messages;
    CVeduZovDoc doc(messages);
    doc.SetPort(busy.port);
    EXPECT_FALSE(doc.StartListening());
    EXPECT_FALSE(doc.IsListening());
    // Exactly one message is recorded, formatted from the port-in-use resource text with the port
    // number as its only argument.
    ASSERT_EQ(messages.m_texts.size(), 1u);
    EXPECT_EQ(messages.m_texts[0], FormatText(LoadString(IdsPortInUse), {std::to_string(busy.port)}));
    EXPECT_NE(doc.StartTime(), 0) << "a failed start still takes the start time";
}

// A port number above 65535 is expected to give the general cannot-listen text instead of the
// port-in-use one, still with the port as its argument.
TEST(Listener, OtherBindFailuresGiveTheGeneralMessage)
{
    CRecordedMessages messages;
    CVeduZovDoc doc(messages);
    doc.SetPort(70000); // no such port
    EXPECT_FALSE(doc.StartListening());
    ASSERT_EQ(messages.m_texts.size(), 1u);
    EXPECT_EQ(messages.m_texts[0], FormatText(LoadString(IdsCantListen), {"70000"}));
}

TEST(Listener, RestartOnTheSamePortRebindsIt)
{
    CRecordedMessages messages;
    CVeduZovDoc doc(messages);
    doc.SetPort(0);
    ASSERT_TRUE(doc.StartListening());
    // The configured port becomes the one the system picked for port 0, so each following start
    // must bind a port this same document is still listening on.
    doc.SetPort(doc.ListeningPort());
    ASSERT_TRUE(doc.StartListening()) << "first restart takes the port from the ephemeral listener";
    ASSERT_TRUE(doc.StartListening()) << "the old socket is closed before the new one binds";
    EXPECT_TRUE(messages.m_texts.empty());
    doc.StopListening();
    EXPECT_FALSE(doc.IsListening());
}

TEST(Listener, TitleFollowsTheListener)
{
    CRecordedMessages messages;
    CVeduZovDoc doc(messages);
    doc.SetServerName(QStringLiteral("host"));
    doc.UpdateTitle();
    // The title follows the configured port, not the bound one: port 0 still shows as ":0", and
    // DefaultPort is left out of the address.
    EXPECT_EQ(doc.Title(), QStringLiteral("default (Error! Not Listening!)"));
    doc.SetPort(0);
    ASSERT_TRUE(doc.StartListening());
    doc.UpdateTitle();
    EXPECT_EQ(doc.Title(), QStringLiteral("default (http://host:0)"));
    doc.SetPort(CVeduZovDoc::DefaultPort);
    doc.UpdateTitle();
    EXPECT_EQ(doc.Title(), QStringLiteral("default (http://host)"));
    doc.SetServerName({});
    doc.UpdateTitle();
    EXPECT_EQ(doc.Title(), QStringLiteral("default"));
}

} // namespace
} // namespace lw
