/*
 * Checks that CQtMessages::ShowMessage puts up a modal box with the application name as caption,
 * the given text, the mapped icon and only an OK button. ShowAndRead starts a 10 ms poll before
 * the blocking call, and the poll copies the box into an SShown and clicks OK so the call returns.
 */
#include "app/QtMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace lw {
namespace {

struct SShown
{
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool okOnly = false;
};

// Shows the message and reads the box while it is up, then presses its button.
SShown ShowAndRead(const std::string& text, MessageIcon icon)
{
    SShown shown;
    // Started before ShowMessage, which blocks until the box closes; its ticks run inside the
    // box's event loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box is not up yet on this tick; the next tick tries again.
        if (box == nullptr)
            return;
        poll.stop();
        shown = {box->windowTitle(), box->text(), box->icon(),
                 box->standardButtons() == QMessageBox::StandardButtons(QMessageBox::Ok)};
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    CQtMessages().ShowMessage(text, icon);
    return shown;
}

TEST(QtMessages, BoxCarriesTheApplicationNameTextAndIcon)
{
    struct
    {
        MessageIcon icon;
        QMessageBox::Icon expected;
    } const cases[] = {{MessageIcon::Stop, QMessageBox::Critical}, {MessageIcon::None, QMessageBox::NoIcon}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.icon));
        const SShown shown = ShowAndRead("Port 8080 is already in use!\n\nMake sure ...", c.icon);
        EXPECT_EQ(shown.caption, QStringLiteral("Letterweb Proxy/Gateway"));
        EXPECT_EQ(shown.text, QStringLiteral("Port 8080 is already in use!\n\nMake sure ..."));
        EXPECT_EQ(shown.icon, c.expected);
        EXPECT_TRUE(shown.okOnly);
    }
}

TEST(QtMessages, TextIsUtf8)
{
    const SShown shown = ShowAndRead("Can't open C:\\Caf\xc3\xa9.hsc", MessageIcon::Stop);
    EXPECT_EQ(shown.text, QStringLiteral("Can't open C:\\Caf\u00e9.hsc"));
}

} // namespace
} // namespace lw
