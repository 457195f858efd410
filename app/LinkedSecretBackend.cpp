// The keychain built into the program: for the tests, which link QtKeychain anyway.
#include "app/SecretKeychain.h"

namespace lw {

CSecretBackend* LoadSecretBackend(std::string* /*error*/)
{
    return &KeychainBackend();
}

} // namespace lw
