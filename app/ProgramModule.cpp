/*
 * Finds and loads a shared-object module placed beside the running program or in ../lib/letterweb.
 * The two candidate paths are built from the folder of /proc/self/exe, and the first one that
 * exists is taken. LoadProgramModule then opens that file with dlopen and looks up one symbol in
 * it.
 */
#include "app/ProgramModule.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace lw {

std::vector<std::string> ProgramModuleCandidates(const std::string& programFolder,
                                                 const std::string& fileName)
{
    const std::filesystem::path folder(programFolder);
    // For a program in /usr/bin and fileName x.so, the candidates are /usr/bin/x.so, then
    // /usr/lib/letterweb/x.so.
    return {(folder / fileName).string(), (folder.parent_path() / "lib" / "letterweb" / fileName).string()};
}

std::string FindProgramModule(const std::string& fileName, std::string* error)
{
    // The program's own file, not argv[0]: a start through $PATH or a link names something else.
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) {
        *error = "cannot find the program's own file: " + failed.message();
        return {};
    }
    const std::vector<std::string> candidates =
        ProgramModuleCandidates(program.parent_path().string(), fileName);
    for (const std::string& candidate : candidates) {
        // An error from exists counts as not found. The list always has two entries, so the
        // indexes below stay in range.
        if (std::filesystem::exists(candidate, failed))
            return candidate;
    }
    *error = "no " + fileName + " in " + std::filesystem::path(candidates[0]).parent_path().string() +
             " or " + std::filesystem::path(candidates[1]).parent_path().string();
    return {};
}

void* LoadProgramModule(const std::string& fileName, const char* symbol, std::string* error)
{
    const std::string path = FindProgramModule(fileName, error);
    if (path.empty())
        return nullptr;
    // RTLD_LOCAL keeps the module's symbols out of the lookups of modules loaded later.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : path + " does not load";
        return nullptr;
    }
    void* address = ::dlsym(module, symbol);
    // Only a missing symbol closes the module again. Otherwise it stays open, and its handle is
    // not kept anywhere.
    if (address == nullptr) {
        *error = path + " has no " + symbol;
        ::dlclose(module);
    }
    return address;
}

} // namespace lw
