#include "app/DesktopModule.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

namespace lw {

std::vector<std::string> DesktopModuleCandidates(const std::string& programFolder)
{
    const std::filesystem::path folder(programFolder);
    return {(folder / DesktopModuleFileName).string(),
            (folder.parent_path() / "lib" / "letterweb" / DesktopModuleFileName).string()};
}

std::unique_ptr<CDesktopFace> LoadDesktopFace(int& argc, char** argv, std::string* error)
{
    // The program's own file, not argv[0]: a start through $PATH or a link names something else.
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed) {
        *error = "cannot find the program's own file: " + failed.message();
        return nullptr;
    }
    std::string path;
    const std::vector<std::string> candidates = DesktopModuleCandidates(program.parent_path().string());
    for (const std::string& candidate : candidates) {
        if (std::filesystem::exists(candidate, failed)) {
            path = candidate;
            break;
        }
    }
    if (path.empty()) {
        *error = std::string("no ") + DesktopModuleFileName + " in " +
                 candidates[0].substr(0, candidates[0].rfind('/')) + " or " +
                 candidates[1].substr(0, candidates[1].rfind('/'));
        return nullptr;
    }
    // Bound at once, so that a module built for another program fails here, not in mid-run. It
    // stays loaded to the end: Qt keeps pointers into it.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : path + " does not load";
        return nullptr;
    }
    auto factory = reinterpret_cast<DesktopFaceFactory>(::dlsym(module, DesktopFaceFactoryName));
    if (factory == nullptr) {
        *error = path + " has no " + DesktopFaceFactoryName;
        ::dlclose(module);
        return nullptr;
    }
    const char* why = nullptr;
    std::unique_ptr<CDesktopFace> face(factory(argc, argv, &why));
    if (!face)
        *error = why != nullptr ? why : "the desktop module made no face";
    return face;
}

} // namespace lw
