// The mail password in the desktop's secret service (Secret Service through QtKeychain), never in
// the settings file. Where no secret service runs, the password lives for this run only. The
// keychain and its libraries (SecretBackend.h) are loaded at the first call, and only then.
//
// A secret service may never answer (a locked keyring waiting for a prompt nobody sees, a frozen
// daemon): each wait is bounded, and once one has run out the service is not asked again in
// this run, so that neither a reload nor the close waits for it a second time.
#pragma once

#include <QString>
#include <chrono>
#include <string>

namespace lw {

class CSecretStore
{
public:
    static constexpr std::chrono::milliseconds DefaultAnswerBound{10'000};

    enum class EAnswer
    {
        Found,
        NotStored,   // the service answered: no such entry
        Unavailable, // no service, an error, or one that went silent earlier in this run
        TimedOut,    // this call waited the bound out; the service is given up for the run
    };
    struct CReadResult
    {
        EAnswer answer = EAnswer::Unavailable;
        QString secret;
    };

    static CReadResult Read(const QString& key);
    // TRUE when the secret service took it. An empty secret deletes the entry.
    static bool Write(const QString& key, const QString& secret);

    // Whether a wait ran out in this run (the service is no longer asked).
    static bool GaveUp();
    // Why the keychain itself could not be loaded (its module is missing or broken), once a call
    // has tried; empty otherwise. Every call answers Unavailable then.
    static std::string LoadProblem();
    // Forgets that: the next call waits for the service again. For tests, which each start as a
    // new run would.
    static void AskAgain();
    // How long one call waits for the service. For tests; the program keeps the default.
    static void SetAnswerBound(std::chrono::milliseconds bound);
    static std::chrono::milliseconds AnswerBound();
};

} // namespace lw
