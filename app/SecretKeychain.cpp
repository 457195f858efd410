#include "app/SecretKeychain.h"

#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <qt6keychain/keychain.h>

namespace lw {
namespace {

// Keychain jobs report through a signal; the settings are read and written at fixed points of
// the document's sequences, so wait for the answer here, within the bound. `take` runs when
// the job has finished in time. A job still running after the bound is left to finish on its
// own (it deletes itself then): the service holds its address in a callback, so it must not be
// destroyed under it.
bool RunBounded(QKeychain::Job* job, std::chrono::milliseconds bound,
                const std::function<void(const QKeychain::Job&)>& take)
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
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(bound);
    job->start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

class CKeychainBackend : public CSecretBackend
{
public:
    EAnswer Read(const QString& service, const QString& key, std::chrono::milliseconds bound,
                 QString& secret) override
    {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setKey(key);
        EAnswer answer = EAnswer::Failed;
        const bool answered = RunBounded(job, bound, [&](const QKeychain::Job& done) {
            if (done.error() == QKeychain::NoError) {
                answer = EAnswer::Found;
                secret = job->textData();
            } else if (done.error() == QKeychain::EntryNotFound) {
                answer = EAnswer::NotStored;
            }
        });
        return answered ? answer : EAnswer::TimedOut;
    }

    EAnswer Write(const QString& service, const QString& key, const QString& secret,
                  std::chrono::milliseconds bound) override
    {
        EAnswer answer = EAnswer::Failed;
        QKeychain::Job* job = nullptr;
        if (secret.isEmpty()) {
            auto* deletion = new QKeychain::DeletePasswordJob(service);
            deletion->setKey(key);
            job = deletion;
        } else {
            auto* writing = new QKeychain::WritePasswordJob(service);
            writing->setKey(key);
            writing->setTextData(secret);
            job = writing;
        }
        const bool answered = RunBounded(job, bound, [&answer](const QKeychain::Job& done) {
            if (done.error() == QKeychain::NoError)
                answer = EAnswer::Found;
            else if (done.error() == QKeychain::EntryNotFound)
                answer = EAnswer::NotStored;
        });
        return answered ? answer : EAnswer::TimedOut;
    }
};

} // namespace

CSecretBackend& KeychainBackend()
{
    static CKeychainBackend backend;
    return backend;
}

} // namespace lw
