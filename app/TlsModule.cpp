// The gateway's TLS engine: letterweb-tls.so, loaded when the authority for https:// pages is
// first loaded or made. Linked into the program itself, in place of the built-in engine the tests
// get (tls/CMakeLists.txt).
#include "app/ProgramModule.h"
#include "tls/TlsEngine.h"

namespace lw {

const CTlsEngine* LoadTlsEngine(std::string* error)
{
    using Factory = const CTlsEngine* (*)();
    std::string why;
    auto factory =
        reinterpret_cast<Factory>(LoadProgramModule("letterweb-tls.so", "letterweb_tls_engine", &why));
    const CTlsEngine* engine = factory != nullptr ? factory() : nullptr;
    if (engine == nullptr)
        *error = "the TLS module could not be loaded (" +
                 (factory != nullptr ? std::string("letterweb-tls.so made no TLS engine") : why) + ")";
    return engine;
}

} // namespace lw
