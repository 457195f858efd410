// The application object without a display: start-up paths, file hand-over, signals, idle work.
#include "app/ConfigFile.h"
#include "app/VeduZovApp.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/app/AppSandboxFixture.h"
#include "tests/support/LoopbackClient.h"

#include <QCoreApplication>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lw {
namespace {

class ApplicationTest : public test::CAppSandboxTest
{
protected:
    // An empty configFile gives an empty QString, which means a start without a configuration
    // file. With no one-instance check and no fixed port, tests can run side by side.
    CVeduZovApp::Options Headless(const std::string& configFile = {})
    {
        CVeduZovApp::Options options;
        options.singleInstance = false;
        options.fixedPort = false; // port 0: any free port
        options.configFile = QString::fromStdString(configFile);
        return options;
    }
    // Writes a file with every field at its default except the port and returns its path, even
    // when the write failed, which already marks the test failed.
    std::string ConfigWithPort(const std::string& name, int port)
    {
        CConfigFields fields;
        fields.port = port;
        const std::string path = m_dir.File(name);
        EXPECT_TRUE(WriteConfigFile(path, fields));
        return path;
    }
};

TEST_F(ApplicationTest, StartsANewConfigurationAndServes)
{
    CVeduZovApp app(Headless());
    ASSERT_TRUE(app.Start());
    CVeduZovDoc& doc = *app.CurrentDocument();
    EXPECT_TRUE(doc.IsListening());
    test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    test::PumpServer(5);
    // Exchange leaves one hit in the queue, as the next test shows, and OnIdle is true while idle
    // work remains.
    EXPECT_FALSE(app.OnIdle()) << "the one finished hit was the only idle work";
    EXPECT_TRUE(doc.HitQueue().empty());
}

TEST_F(ApplicationTest, IdleWorkWaitsWhileBrowsersWait)
{
    CVeduZovApp app(Headless());
    ASSERT_TRUE(app.Start());
    CVeduZovDoc& doc = *app.CurrentDocument();
    test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    ASSERT_EQ(doc.HitQueue().size(), 1u);
    // A connection not yet accepted makes the listening socket ready to read.
    const int waiting = test::ConnectLoopback(doc.ListeningPort()); // not yet accepted
    ASSERT_GE(waiting, 0);
    EXPECT_TRUE(app.OnIdle()) << "a ready socket means the program is not idle";
    EXPECT_EQ(doc.HitQueue().size(), 1u);
    ::close(waiting);
    test::PumpServer(5);
    EXPECT_FALSE(app.OnIdle());
    EXPECT_TRUE(doc.HitQueue().empty());
}

TEST_F(ApplicationTest, ConfigurationFileAtStartAlsoOpensTheCache)
{
    CVeduZovApp app(Headless(ConfigWithPort("site.hsc", 0)));
    ASSERT_TRUE(app.Start());
    CVeduZovDoc& doc = *app.CurrentDocument();
    EXPECT_TRUE(doc.CacheOpen());
    EXPECT_EQ(doc.BaseTitle(), QStringLiteral("site"));
    const std::string reply = test::Exchange(doc.ListeningPort(), {"GET http://a/ HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(reply.substr(0, 22), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(app.RecentFiles().value(0), QString::fromStdString(m_dir.File("site.hsc")));
}

TEST_F(ApplicationTest, UnreadableFirstConfigurationEndsTheProgram)
{
    const std::string path = m_dir.File("bad.hsc");
    // The single byte 0x09 claims a 9-byte first text with nothing after it, so the read fails
    // past the end; an empty file would be read as Empty instead.
    std::ofstream(path, std::ios::binary) << '\x09';
    CVeduZovApp app(Headless(path));
    EXPECT_FALSE(app.Start());
}

TEST_F(ApplicationTest, FailedHandOverLeavesANewConfiguration)
{
    CVeduZovApp app(Headless(ConfigWithPort("first.hsc", 0)));
    ASSERT_TRUE(app.Start());
    const std::string bad = m_dir.File("bad.hsc");
    std::ofstream(bad, std::ios::binary) << '\x09';
    app.OpenDocumentFile(QString::fromStdString(bad));
    CVeduZovDoc& doc = *app.CurrentDocument();
    EXPECT_EQ(doc.BaseTitle(), QStringLiteral("default"));
    EXPECT_TRUE(doc.IsListening());
    // The bad file is not added, so the recent list still holds first.hsc alone.
    EXPECT_EQ(app.RecentFiles().size(), 1);
}

TEST_F(ApplicationTest, TerminationSignalRunsTheCloseSequence)
{
    CVeduZovApp app(Headless());
    ASSERT_TRUE(app.Start());
    CVeduZovDoc& doc = *app.CurrentDocument();
    // If the settings show 9123 afterwards, the close sequence wrote them.
    doc.TakeServerOptions(doc.CachePath(), 9123); // as the Server page would
    std::raise(SIGTERM);
    // raise returns before the close is done, so up to 20 rounds of events, each at most 10 ms,
    // let it finish.
    for (int i = 0; i < 20 && doc.IsListening(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(doc.IsListening());
    EXPECT_FALSE(doc.CacheOpen());
    EXPECT_EQ(m_settings.Settings().value(PortKey()).toInt(), 9123);
}

} // namespace
} // namespace lw
