// The desktop start without a system tray: the stand-in window comes up minimized, carrying the
// document's title, and nothing else is shown.
#include "tests/app/DesktopAppFixture.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>
#include <gtest/gtest.h>

namespace lw {
namespace {

using DesktopStart = test::CDesktopAppTest;

TEST_F(DesktopStart, WithoutATrayTheWindowStartsMinimized)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this display has a system tray";
    ASSERT_TRUE(m_app.Start());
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
    EXPECT_TRUE(window->windowTitle().startsWith(m_app.CurrentDocument()->Title()))
        << window->windowTitle().toStdString();
    m_app.CloseApplication();
}

} // namespace
} // namespace lw
