// The desktop start without a system tray: the stand-in window comes up minimized, carrying the
// document's title, and nothing else is shown.
#include "app/VeduZovApp.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(DesktopStart, WithoutATrayTheWindowStartsMinimized)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this display has a system tray";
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
    QCoreApplication::processEvents();

    std::vector<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            shown.push_back(widget);
    }
    ASSERT_EQ(shown.size(), 1u) << "the window only: no message box, no dialog";
    QWidget* window = shown[0];
    EXPECT_TRUE(window->isMinimized());
    EXPECT_TRUE(window->windowState().testFlag(Qt::WindowMinimized));
    EXPECT_TRUE(window->windowTitle().startsWith(app.CurrentDocument()->Title()))
        << window->windowTitle().toStdString();
    app.CloseApplication();
}

} // namespace
} // namespace lw
