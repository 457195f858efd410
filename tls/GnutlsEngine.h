// The TLS engine on GnuTLS: the one object both the built-in engine and letterweb-tls.so hand out.
#pragma once

#include "tls/TlsEngine.h"

namespace lw {

const CTlsEngine& GnutlsEngine();

} // namespace lw
