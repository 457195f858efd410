// The entry point of letterweb-desktop.so, the one symbol the program looks up in it.
#include "app/GuardedApplication.h"
#include "app/WidgetsFace.h"

#include <exception>

extern "C" __attribute__((visibility("default"))) lw::CDesktopFace*
letterweb_create_desktop_face(int& argc, char** argv, const char** error)
{
    try {
        auto application = std::make_unique<lw::CGuardedApplication<QApplication>>(argc, argv);
        application->setQuitOnLastWindowClosed(false); // the tray icon keeps the program alive
        return new lw::CWidgetsFace(std::move(application));
    } catch (const std::exception&) {
        *error = "the desktop face could not be made";
        return nullptr;
    }
}
