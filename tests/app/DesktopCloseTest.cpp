// Close by a signal on the desktop, while a message box waits for a click: the box is closed,
// the settings are written, and nothing waits.
#include "resources/Messages.h"
#include "tests/app/DesktopAppFixture.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <gtest/gtest.h>

namespace lw {
namespace {

using DesktopClose = test::CDesktopAppTest;

TEST_F(DesktopClose, TerminationSignalClosesAnOpenMessageBox)
{
    ASSERT_TRUE(m_app.Start());
    CVeduZovDoc& doc = *m_app.CurrentDocument();
    doc.TakeServerOptions(doc.CachePath(), 9124); // as the Server page would

    // The signal arrives once the box's own loop runs; the box returns without a click.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    QTimer::singleShot(20000, [] { // only so that a fault ends the test instead of hanging it
        if (QWidget* box = QApplication::activeModalWidget()) {
            ADD_FAILURE() << "the message box still waits for a click";
            box->close();
        }
    });
    m_app.Messages().ShowMessage("a message nobody answers", MessageIcon::None);
    EXPECT_FALSE(doc.IsListening());
    EXPECT_EQ(m_settings.Settings().value(PortKey()).toInt(), 9124);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
} // namespace lw
