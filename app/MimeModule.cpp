// The gateway's MIME engine: letterweb-mime.so, loaded at the first mail read or written, or at
// the log-on to a mail server. Linked into the program itself, in place of the built-in engine
// the other programs get (mail/CMakeLists.txt).
#include "app/ProgramModule.h"
#include "mail/MimeEngine.h"

namespace lw {
namespace {

constexpr const char* MimeModuleFileName = "letterweb-mime.so";
using MimeEngineFactory = const CMimeEngine* (*)();

} // namespace

bool FindMimeEngine(std::string* error)
{
    return !FindProgramModule(MimeModuleFileName, error).empty();
}

const CMimeEngine* LoadMimeEngine(std::string* error)
{
    std::string why;
    auto factory = reinterpret_cast<MimeEngineFactory>(
        LoadProgramModule(MimeModuleFileName, "letterweb_mime_engine", &why));
    const CMimeEngine* engine = factory != nullptr ? factory() : nullptr;
    if (engine == nullptr)
        *error = "the mail library module could not be loaded (" +
                 (factory != nullptr ? std::string(MimeModuleFileName) + " made no MIME engine" : why) + ")";
    return engine;
}

} // namespace lw
