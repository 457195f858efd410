#include "app/SecretStore.h"

#include "resources/Strings.h"

#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <qt6keychain/keychain.h>

namespace lw {
namespace {

// The settings are read and written on the serving thread only.
std::chrono::milliseconds g_answerBound = CSecretStore::DefaultAnswerBound;
bool g_gaveUp = false;

QString Service()
{
    return QString::fromUtf8(LoadString(IdsAppName));
}

// Keychain jobs report through a signal; the settings are read and written at fixed points of
// the document's sequences, so wait for the answer here, within the bound. `take` runs when
// the job has finished in time. A job still running after the bound is left to finish on its
// own (it deletes itself then): the service holds its address in a callback, so it must not be
// destroyed under it. The keychain runs its jobs one after the other, so every later job would
// wait behind it: the service is given up for the run.
bool RunBounded(QKeychain::Job* job, const std::function<void(const QKeychain::Job&)>& take)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false); // never a plain-text copy behind the user's back
    bool finished = false;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* done) {
        finished = true;
        take(*done);
        loop.quit();
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(g_answerBound);
    job->start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished)
        g_gaveUp = true;
    return finished;
}

} // namespace

CSecretStore::CReadResult CSecretStore::Read(const QString& key)
{
    CReadResult result;
    if (g_gaveUp)
        return result;
    auto* job = new QKeychain::ReadPasswordJob(Service());
    job->setKey(key);
    const bool answered = RunBounded(job, [&result, job](const QKeychain::Job& done) {
        if (done.error() == QKeychain::NoError) {
            result.answer = EAnswer::Found;
            result.secret = job->textData();
        } else if (done.error() == QKeychain::EntryNotFound) {
            result.answer = EAnswer::NotStored;
        }
    });
    if (!answered)
        result.answer = EAnswer::TimedOut;
    return result;
}

bool CSecretStore::Write(const QString& key, const QString& secret)
{
    if (g_gaveUp)
        return false;
    bool stored = false;
    if (secret.isEmpty()) {
        auto* job = new QKeychain::DeletePasswordJob(Service());
        job->setKey(key);
        RunBounded(job, [&stored](const QKeychain::Job& done) {
            stored = done.error() == QKeychain::NoError || done.error() == QKeychain::EntryNotFound;
        });
        return stored;
    }
    auto* job = new QKeychain::WritePasswordJob(Service());
    job->setKey(key);
    job->setTextData(secret);
    RunBounded(job, [&stored](const QKeychain::Job& done) { stored = done.error() == QKeychain::NoError; });
    return stored;
}

bool CSecretStore::GaveUp()
{
    return g_gaveUp;
}

void CSecretStore::AskAgain()
{
    g_gaveUp = false;
}

void CSecretStore::SetAnswerBound(std::chrono::milliseconds bound)
{
    g_answerBound = bound;
}

std::chrono::milliseconds CSecretStore::AnswerBound()
{
    return g_answerBound;
}

} // namespace lw
