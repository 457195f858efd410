// The gateway's secret store: letterweb-secrets.so, loaded when a password is first read or
// written. Linked into the program itself, in place of the built-in keychain the tests get
// (app/CMakeLists.txt).
#include "app/ProgramModule.h"
#include "app/SecretBackend.h"

namespace lw {

CSecretBackend* LoadSecretBackend(std::string* error)
{
    using Factory = CSecretBackend* (*)();
    auto factory = reinterpret_cast<Factory>(
        LoadProgramModule("letterweb-secrets.so", "letterweb_secret_backend", error));
    return factory != nullptr ? factory() : nullptr;
}

} // namespace lw
