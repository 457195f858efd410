/*
 * Keeps one engine for the whole program: the first call to TlsEngine loads it, and each later
 * call returns that engine or the first reason it failed. Authorities come from the engine and go
 * back to it through CAuthorityDeleter's DeleteAuthority.
 */
#include "tls/TlsEngine.h"

namespace lw {
namespace {

bool g_tried = false;
const CTlsEngine* g_engine = nullptr;
std::string g_problem;

} // namespace

const CTlsEngine* TlsEngine(std::string* error)
{
    // A failed load is never retried, because g_tried stays set.
    if (!g_tried) {
        g_tried = true;
        g_engine = LoadTlsEngine(&g_problem);
    }
    if (g_engine == nullptr && error != nullptr)
        *error = g_problem;
    return g_engine;
}

void CAuthorityDeleter::operator()(CLocalAuthority* authority) const
{
    // Only an engine makes authorities, so it is loaded when one is deleted.
    if (authority != nullptr)
        TlsEngine(nullptr)->DeleteAuthority(authority);
}

LocalAuthorityPtr LoadLocalAuthority(const std::string& folder, bool create, std::string* error)
{
    const CTlsEngine* engine = TlsEngine(error);
    if (engine == nullptr)
        return nullptr;
    return LocalAuthorityPtr(engine->LoadAuthority(folder, create, error));
}

} // namespace lw
