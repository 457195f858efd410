#include "app/SecretStore.h"

#include "resources/Strings.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace lw {
namespace {

QString Service()
{
    return QString::fromUtf8(LoadString(IdsAppName));
}

// Keychain jobs report through a signal; the settings are read and written at fixed points of
// the document's sequences, so wait for the answer here.
void RunToEnd(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false); // never a plain-text copy behind the user's back
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

std::optional<QString> CSecretStore::Read(const QString& key)
{
    QKeychain::ReadPasswordJob job(Service());
    job.setKey(key);
    RunToEnd(job);
    if (job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData();
}

bool CSecretStore::Write(const QString& key, const QString& secret)
{
    if (secret.isEmpty()) {
        QKeychain::DeletePasswordJob job(Service());
        job.setKey(key);
        RunToEnd(job);
        return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    }
    QKeychain::WritePasswordJob job(Service());
    job.setKey(key);
    job.setTextData(secret);
    RunToEnd(job);
    return job.error() == QKeychain::NoError;
}

} // namespace lw
