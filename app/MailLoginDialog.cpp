/*
 * Builds the Mail Login dialog: five line edits filled from the given profile, the reason above
 * them when one is given, and OK and Cancel wired to accept and reject. Profile() reads the edits
 * back into a copy of that profile, so the caller gets what the user left in the fields.
 */
#include "app/MailLoginDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace lw {
namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

CMailLoginDialog::CMailLoginDialog(const CMailProfile& profile, const QString& reason, QWidget* parent)
    : QDialog(parent), m_profile(profile), m_inbox(new QLineEdit(Q(profile.inbox))),
      m_sender(new QLineEdit(Q(profile.sender))), m_user(new QLineEdit(Q(profile.userName))),
      m_password(new QLineEdit(Q(profile.password))), m_address(new QLineEdit(Q(profile.address)))
{
    setWindowTitle(QStringLiteral("Mail Login"));
    m_password->setEchoMode(QLineEdit::Password);
    m_inbox->setPlaceholderText(QStringLiteral("imaps://host, pop3s://host or maildir:///path"));
    m_sender->setPlaceholderText(
        QStringLiteral("smtp://host, smtps://host, sendmail:///path or maildir:///path"));

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Inbox:"), m_inbox);
    form->addRow(QStringLiteral("&Sender:"), m_sender);
    form->addRow(QStringLiteral("&User name:"), m_user);
    form->addRow(QStringLiteral("&Password:"), m_password);
    form->addRow(QStringLiteral("&Address:"), m_address);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    // An empty reason adds no label, and the form then sits at the top of the dialog.
    if (!reason.isEmpty()) {
        auto* why = new QLabel(reason);
        why->setWordWrap(true);
        layout->addWidget(why);
    }
    layout->addLayout(form);
    layout->addWidget(buttons);
}

CMailProfile CMailLoginDialog::Profile() const
{
    // Starting from the stored copy keeps every profile field that has no edit here exactly as it
    // came in.
    CMailProfile profile = m_profile;
    // The inbox, sender and address are trimmed of surrounding blanks; the user name and password
    // are taken exactly as typed.
    profile.inbox = m_inbox->text().trimmed().toStdString();
    profile.sender = m_sender->text().trimmed().toStdString();
    profile.userName = m_user->text().toStdString();
    profile.password = m_password->text().toStdString();
    profile.address = m_address->text().trimmed().toStdString();
    return profile;
}

} // namespace lw
