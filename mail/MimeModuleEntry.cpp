// The entry point of letterweb-mime.so, the one symbol the program looks up in it. Everything
// else of the mail layer the module takes from the program, which exports its symbols for it.
#include "mail/VmimeEngine.h"

#include <exception>

extern "C" __attribute__((visibility("default"))) const lw::CMimeEngine* letterweb_mime_engine()
{
    try {
        return &lw::VmimeEngine();
    } catch (const std::exception&) {
        return nullptr;
    }
}
