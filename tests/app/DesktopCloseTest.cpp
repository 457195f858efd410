// Close by a signal on the desktop, while a message box waits for a click: the box is closed,
// the settings are written, and nothing waits.
#include "app/VeduZovApp.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(DesktopClose, TerminationSignalClosesAnOpenMessageBox)
{
    test::CSettingsSandbox settings;
    test::CTempDir dir;
    const std::string cache = dir.File("Cache.db");
    ASSERT_TRUE(CCacheDatabase::Create(cache));
    {
        QSettings store = settings.Settings();
        store.setValue(CacheKey(), QString::fromStdString(cache));
        store.setValue(PortKey(), 0);
    }
    CVeduZovApp::Options options;
    options.desktop = true;
    options.singleInstance = false;
    options.fixedPort = false;
    CVeduZovApp app(options);
    ASSERT_TRUE(app.Start());
    CVeduZovDoc& doc = *app.CurrentDocument();
    doc.TakeServerOptions(doc.CachePath(), 9124); // as the Server page would

    // The signal arrives once the box's own loop runs; the box returns without a click.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    QTimer::singleShot(20000, [] { // only so that a fault ends the test instead of hanging it
        if (QWidget* box = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "the message box still waits for a click";
            box->close();
        }
    });
    app.Messages().ShowMessage("a message nobody answers", MessageIcon::None);
    EXPECT_FALSE(doc.IsListening());
    EXPECT_EQ(settings.Settings().value(PortKey()).toInt(), 9124);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
} // namespace lw
