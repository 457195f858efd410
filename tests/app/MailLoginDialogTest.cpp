// The "Mail Login" dialog offered when the mail log-on fails on the desktop.
#include "app/MailLoginDialog.h"

#include <QLineEdit>
#include <gtest/gtest.h>

namespace lw {
namespace {

// The dialog is built from a profile and the failure text; Profile() returns that profile with the
// edits applied: the inbox trimmed, the password kept exactly as typed, and fields the dialog does
// not show copied from the given profile.
TEST(MailLoginDialog, ShowsTheProfileAndGivesBackWhatWasTyped)
{
    CMailProfile profile;
    profile.inbox = "imaps://mail.example.org";
    profile.sender = "smtp://mail.example.org";
    profile.userName = "joe";
    profile.password = "old";
    profile.address = "joe@example.org";
    profile.caFile = "/etc/extra.pem";
    profile.timeoutSeconds = 17;
    CMailLoginDialog dialog(profile, QStringLiteral("authentication failed"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Mail Login"));
    EXPECT_EQ(dialog.InboxEdit()->text(), QStringLiteral("imaps://mail.example.org"));
    EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password) << "the password is never shown";

    // Blanks around the text check that the inbox is trimmed.
    dialog.InboxEdit()->setText(QStringLiteral("  maildir:///tmp/in  "));
    // The blank inside the password must survive.
    dialog.PasswordEdit()->setText(QStringLiteral("new secret"));
    const CMailProfile typed = dialog.Profile();
    EXPECT_EQ(typed.inbox, "maildir:///tmp/in");
    EXPECT_EQ(typed.password, "new secret") << "a password keeps its blanks";
    EXPECT_EQ(typed.userName, "joe");
    EXPECT_EQ(typed.caFile, "/etc/extra.pem") << "what the dialog does not show is kept";
    EXPECT_EQ(typed.timeoutSeconds, 17);
}

} // namespace
} // namespace lw
