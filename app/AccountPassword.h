// The mail account's password: kept in the secret store (SecretStore.h), with a plain value in
// the settings file still honoured, and the store asked only for an account that uses it.
#pragma once

#include <QString>

class QSettings;

namespace lw {

class CMessageSink;

class CAccountPassword
{
public:
    explicit CAccountPassword(CMessageSink& messages) : m_messages(messages) {}

    // Reads the password of `user` into `password`. A store that does not answer takes nothing
    // away, and says so (`asking`: the Mail Login dialog will ask); a store that cannot be
    // loaded says so once.
    void Read(const QSettings& settings, const QString& user, QString& password, bool asking);
    // Keeps the password in the store, or says once that it could not.
    void Write(QSettings& settings, const QString& user, const QString& password);

private:
    CMessageSink& m_messages;
    bool m_notStoredShown = false;
    bool m_moduleMissingShown = false;
};

} // namespace lw
