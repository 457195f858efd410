/*
 * Loads the MIME engine at most once per process and shares it across threads under one mutex.
 * MimeEngine makes the single attempt and keeps its result and reason; the exception helpers only
 * consult an engine already loaded, falling back to the plain text otherwise.
 */
#include "mail/MimeEngine.h"

#include <mutex>

namespace lw {
namespace {

// Loaded once per process: the mail worker loads it, and a robot may read on several threads.
std::mutex g_mutex;
// Set before the load, so a failed load is never retried and every later call reports the same
// problem.
bool g_tried = false;
const CMimeEngine* g_engine = nullptr;
std::string g_problem;

// Reads without loading, so describing an exception never pulls in the library.
const CMimeEngine* LoadedEngine()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_engine;
}

} // namespace

const CMimeEngine* MimeEngine(std::string* error)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tried) {
        g_tried = true;
        g_engine = LoadMimeEngine(&g_problem);
    }
    // The reason is written only on failure; a loaded engine leaves *error untouched.
    if (g_engine == nullptr && error != nullptr)
        *error = g_problem;
    return g_engine;
}

std::string DescribeFailure(const std::exception& e)
{
    const CMimeEngine* engine = LoadedEngine();
    return engine != nullptr ? engine->Describe(e) : e.what();
}

std::string FailureReason(const std::exception& e)
{
    const CMimeEngine* engine = LoadedEngine();
    return engine != nullptr ? engine->Reason(e) : e.what();
}

bool IsReachFailure(const std::exception& e)
{
    const CMimeEngine* engine = LoadedEngine();
    return engine != nullptr && engine->IsReachProblem(e);
}

bool IsConnectionFailure(const std::exception& e)
{
    const CMimeEngine* engine = LoadedEngine();
    return engine != nullptr && engine->IsConnectionProblem(e);
}

} // namespace lw
