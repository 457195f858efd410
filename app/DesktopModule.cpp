/*
 * Looks up the desktop module's factory and calls it to make the face, turning each failure into a
 * null result with a reason in `error`.
 */
#include "app/DesktopModule.h"

#include "app/ProgramModule.h"

namespace lw {

std::unique_ptr<CDesktopFace> LoadDesktopFace(int& argc, char** argv, std::string* error)
{
    auto factory = reinterpret_cast<DesktopFaceFactory>(
        LoadProgramModule(DesktopModuleFileName, DesktopFaceFactoryName, error));
    if (factory == nullptr)
        return nullptr;
    const char* why = nullptr;
    std::unique_ptr<CDesktopFace> face(factory(argc, argv, &why));
    if (!face)
        *error = why != nullptr ? why : "the desktop face could not be made";
    return face;
}

} // namespace lw
