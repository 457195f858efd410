#include "app/SecretStore.h"

#include "app/SecretBackend.h"
#include "resources/Strings.h"

namespace lw {
namespace {

// The settings are read and written on the serving thread only.
std::chrono::milliseconds g_answerBound = CSecretStore::DefaultAnswerBound;
bool g_gaveUp = false;
bool g_loadTried = false;
CSecretBackend* g_backend = nullptr;
std::string g_loadProblem;

QString Service()
{
    return QString::fromUtf8(LoadString(IdsAppName));
}

// The keychain, loaded at the first call; null once it could not be.
CSecretBackend* Backend()
{
    if (!g_loadTried) {
        g_loadTried = true;
        g_backend = LoadSecretBackend(&g_loadProblem);
    }
    return g_backend;
}

// The keychain runs its jobs one after the other, so every job after one that timed out would
// wait behind it: the service is given up for the run.
CSecretBackend::EAnswer Noted(CSecretBackend::EAnswer answer)
{
    if (answer == CSecretBackend::EAnswer::TimedOut)
        g_gaveUp = true;
    return answer;
}

} // namespace

CSecretStore::CReadResult CSecretStore::Read(const QString& key)
{
    CReadResult result;
    CSecretBackend* backend = g_gaveUp ? nullptr : Backend();
    if (backend == nullptr)
        return result;
    switch (Noted(backend->Read(Service(), key, g_answerBound, result.secret))) {
    case CSecretBackend::EAnswer::Found:
        result.answer = EAnswer::Found;
        break;
    case CSecretBackend::EAnswer::NotStored:
        result.answer = EAnswer::NotStored;
        break;
    case CSecretBackend::EAnswer::Failed:
        result.answer = EAnswer::Unavailable;
        break;
    case CSecretBackend::EAnswer::TimedOut:
        result.answer = EAnswer::TimedOut;
        break;
    }
    if (result.answer != EAnswer::Found)
        result.secret.clear();
    return result;
}

bool CSecretStore::Write(const QString& key, const QString& secret)
{
    CSecretBackend* backend = g_gaveUp ? nullptr : Backend();
    if (backend == nullptr)
        return false;
    const CSecretBackend::EAnswer answer = Noted(backend->Write(Service(), key, secret, g_answerBound));
    return answer == CSecretBackend::EAnswer::Found ||
           (secret.isEmpty() && answer == CSecretBackend::EAnswer::NotStored);
}

bool CSecretStore::GaveUp()
{
    return g_gaveUp;
}

std::string CSecretStore::LoadProblem()
{
    return g_backend == nullptr ? g_loadProblem : std::string();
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
