// The keychain behind the secret store (SecretStore.h): QtKeychain on the Secret Service, with
// Qt D-Bus, libsecret and GIO behind it. Where it comes from is chosen when a program is linked
// (app/CMakeLists.txt): built in (LinkedSecretBackend.cpp, for the tests), or the module
// letterweb-secrets.so, which the gateway loads when a password is first read or written
// (SecretsModule.cpp).
#pragma once

#include <QString>
#include <chrono>
#include <string>

namespace lw {

class CSecretBackend
{
public:
    enum class EAnswer
    {
        Found,
        NotStored, // the service answered: no such entry
        Failed,    // no service, or an error
        TimedOut,  // the bound ran out before the service answered
    };

    virtual ~CSecretBackend() = default;

    // Each call waits for the service at most `bound`. A call that times out leaves its job to
    // finish on its own; the keychain runs its jobs one after the other, so the caller asks no more.
    virtual EAnswer Read(const QString& service, const QString& key, std::chrono::milliseconds bound,
                         QString& secret) = 0;
    // Found: stored. An empty secret deletes the entry (NotStored: there was none).
    virtual EAnswer Write(const QString& service, const QString& key, const QString& secret,
                          std::chrono::milliseconds bound) = 0;
};

// Defined by what the program links (see above): the backend, or null with the reason.
CSecretBackend* LoadSecretBackend(std::string* error);

} // namespace lw
