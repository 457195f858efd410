// The secret store's backend on QtKeychain: the one object both the built-in backend and
// letterweb-secrets.so hand out.
#pragma once

#include "app/SecretBackend.h"

namespace lw {

CSecretBackend& KeychainBackend();

} // namespace lw
