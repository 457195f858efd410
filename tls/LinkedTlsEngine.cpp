// The TLS engine built into the program: for the tests, which link GnuTLS anyway.
#include "tls/GnutlsEngine.h"

namespace lw {

const CTlsEngine* LoadTlsEngine(std::string* /*error*/)
{
    return &GnutlsEngine();
}

} // namespace lw
