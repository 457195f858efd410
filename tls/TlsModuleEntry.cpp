// The entry point of letterweb-tls.so, the one symbol the program looks up in it. What else it
// uses of the program (file helpers) it takes from the program, which exports its symbols.
#include "tls/GnutlsEngine.h"

extern "C" __attribute__((visibility("default"))) const lw::CTlsEngine* letterweb_tls_engine()
{
    return &lw::GnutlsEngine();
}
