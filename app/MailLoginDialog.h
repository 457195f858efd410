// "Mail Login": asks for the mail profile when the log-on fails on the desktop, as a mail
// system's own log-on dialog would. Cancel gives up the log-on.
#pragma once

#include "mail/MailSystem.h"

#include <QDialog>

class QLineEdit;
class QLabel;

namespace lw {

class CMailLoginDialog : public QDialog
{
    Q_OBJECT

public:
    CMailLoginDialog(const CMailProfile& profile, const QString& reason, QWidget* parent = nullptr);

    // The profile as the user left it.
    CMailProfile Profile() const;

    QLineEdit* InboxEdit() const { return m_inbox; }
    QLineEdit* SenderEdit() const { return m_sender; }
    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QLineEdit* AddressEdit() const { return m_address; }

private:
    CMailProfile m_profile;
    QLineEdit* m_inbox;
    QLineEdit* m_sender;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QLineEdit* m_address;
};

} // namespace lw
