// The entry point of letterweb-secrets.so, the one symbol the program looks up in it.
#include "app/SecretKeychain.h"

extern "C" __attribute__((visibility("default"))) lw::CSecretBackend* letterweb_secret_backend()
{
    return &lw::KeychainBackend();
}
