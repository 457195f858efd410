/*
 * Checks the about dialog. Its compiled-in text, split on CR LF, must give the seven expected
 * lines. Its widgets, found by object name, must show the caption, an icon, a centred version
 * line, a read-only scrolling text box and a default OK button, and a click on OK must accept and
 * hide it.
 */
#include "app/AboutDialog.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <gtest/gtest.h>

namespace lw {
namespace {

// The empty QStrings are the blank lines, and the fourth line's closing space belongs to it.
const QStringList AboutLines = {
    QStringLiteral("Letterweb server is a gateway that lets you browse the Web by mail."),
    QString(),
    QStringLiteral("1) Configure it by accessing the Properties menu"),
    QStringLiteral(
        "2) Configure your Web browser to access Internet through a proxy server at the IP address "
        "of your machine, and at the port specified at the Properties menu. Disable the downloading "
        "of images and other multimedia types. "),
    QStringLiteral("3) Try at http://localserver/about.lwx"),
    QString(),
    QStringLiteral("For more information, mail to letterweb@example.org"),
};

TEST(AboutDlg, TextIsSevenCrLfLines)
{
    // The compiled-in text keeps its CR LF breaks and the blank that ends the fourth line; an
    // editor or a checkout that rewrites line ends breaks this.
    const QString text = CAboutDlg::AboutText();
    EXPECT_EQ(text.split(QStringLiteral("\r\n")), AboutLines);
    // Equal counts mean every '\n' is part of a CR LF pair.
    EXPECT_EQ(text.count(QLatin1Char('\n')), text.count(QStringLiteral("\r\n")));
}

TEST(AboutDlg, ShowsCaptionIconVersionAndText)
{
    CAboutDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("About Letterweb"));

    const auto* icon = dialog.findChild<QLabel*>(QStringLiteral("iconLabel"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());

    const auto* version = dialog.findChild<QLabel*>(QStringLiteral("versionLabel"));
    ASSERT_NE(version, nullptr);
    // The version macro must be a string literal, since it is joined to the text before it when
    // compiling.
    EXPECT_EQ(version->text(), QStringLiteral("Letterweb Gateway Version " LETTERWEB_VERSION));
    // Only the horizontal bits are compared, so any vertical alignment passes.
    EXPECT_EQ(version->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    const auto* edit = dialog.findChild<QPlainTextEdit*>(QStringLiteral("aboutPlainTextEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_EQ(edit->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Plain line breaks on screen: one paragraph per line, no CR left over.
    EXPECT_EQ(edit->toPlainText(), AboutLines.join(QLatin1Char('\n')));
    EXPECT_EQ(edit->document()->blockCount(), AboutLines.size());
}

TEST(AboutDlg, OkIsTheDefaultAndCloses)
{
    CAboutDlg dialog;
    auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("okPushButton"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->isDefault());

    // open() shows the dialog and returns at once, without a loop of its own, so the click can
    // follow.
    dialog.open();
    ASSERT_TRUE(dialog.isVisible());
    ok->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

} // namespace
} // namespace lw
