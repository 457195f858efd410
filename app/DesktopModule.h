// Finds and loads the desktop module (ProgramModule.h). Nothing else of the program needs Qt
// Widgets or Qt Gui.
#pragma once

#include "app/DesktopFace.h"

#include <memory>
#include <string>

namespace lw {

inline constexpr const char* DesktopModuleFileName = "letterweb-desktop.so";

// Loads the module and makes the face with its QApplication. Null with `error` saying why
// (no module found, a module that does not load, or a face that could not be made): the caller
// runs headless then.
std::unique_ptr<CDesktopFace> LoadDesktopFace(int& argc, char** argv, std::string* error);

} // namespace lw
