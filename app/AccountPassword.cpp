#include "app/AccountPassword.h"

#include "app/SecretStore.h"
#include "mail/MailSystem.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/Strings.h"

#include <QSettings>
#include <chrono>

namespace lw {
namespace {

// Whether the stored mail profile, with this user name, uses the password.
bool PasswordNeeded(const QSettings& settings, const QString& userName)
{
    return AccountNeedsPassword(settings.value(MailInboxKey()).toString().toStdString(),
                                settings.value(MailSenderKey()).toString().toStdString(),
                                userName.toStdString());
}

} // namespace

void CAccountPassword::Read(const QSettings& settings, const QString& user, QString& password, bool asking)
{
    // An account without a password (Maildirs, sendmail) leaves the secret store alone: asking
    // it would load the keychain and its libraries for nothing.
    if (!PasswordNeeded(settings, user)) {
        if (settings.contains(UserPasswordKey()))
            password = settings.value(UserPasswordKey()).toString();
        return;
    }
    // The secret store first; a plain value someone put in the settings file is still honoured.
    // A store that does not answer takes nothing away: the password the run has stays (one typed
    // into the Mail Login dialog, or none).
    const CSecretStore::CReadResult secret = CSecretStore::Read(UserPasswordKey());
    if (secret.answer == CSecretStore::EAnswer::Found)
        password = secret.secret;
    else if (settings.contains(UserPasswordKey()))
        password = settings.value(UserPasswordKey()).toString();
    else if (secret.answer == CSecretStore::EAnswer::NotStored)
        password.clear();
    if (secret.answer == CSecretStore::EAnswer::TimedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(CSecretStore::AnswerBound());
        m_messages.ShowMessage(FormatText(LoadString(asking ? IdsSecretStoreSilentAsk : IdsSecretStoreSilent),
                                          {std::to_string(seconds.count())}),
                               MessageIcon::None);
    }
    const std::string loadProblem = CSecretStore::LoadProblem();
    if (!loadProblem.empty() && !m_moduleMissingShown) {
        m_moduleMissingShown = true;
        m_messages.ShowMessage(
            FormatText(LoadString(asking ? IdsSecretModuleMissingAsk : IdsSecretModuleMissing),
                       {loadProblem}),
            MessageIcon::None);
    }
}

void CAccountPassword::Write(QSettings& settings, const QString& user, const QString& password)
{
    // Nothing to keep and no account that would read it: the secret store is left alone.
    const bool keep = !password.isEmpty() || PasswordNeeded(settings, user);
    if (keep && CSecretStore::Write(UserPasswordKey(), password)) {
        settings.remove(UserPasswordKey()); // a plain copy from earlier days is no longer needed
    } else if (!password.isEmpty() && !m_notStoredShown) {
        m_notStoredShown = true;
        m_messages.ShowMessage(std::string(LoadString(IdsSecretNotStored)), MessageIcon::None);
    }
}

} // namespace lw
