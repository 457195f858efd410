// What the application asks of its desktop face: message boxes, the tray icon or small window,
// the dialogs. The core program knows only this interface; the Qt Widgets code behind it lives
// in a module loaded when a desktop is shown, so that a headless run maps no GUI library.
#pragma once

#include <QString>

namespace lw {

class CAppCommands;
class CMessageSink;
class CRouterList;
class CVeduZovDoc;
struct CMailProfile;

class CDesktopFace
{
public:
    virtual ~CDesktopFace() = default;

    // Message boxes; once the program is closing, standard error.
    virtual CMessageSink& Messages() = 0;

    // The tray icon, or the small window where no system tray runs, offering `commands`.
    // Created at start, shown once the first configuration is open.
    virtual void CreateFrame(CAppCommands& commands) = 0;
    virtual void ShowFrame() = 0;
    virtual void SetTitle(const QString& documentTitle) = 0;
    virtual void SetMailState(const QString& state) = 0;
    virtual void DestroyFrame() = 0;

    // "Mail Login": TRUE with `profile` as the user left it, FALSE when cancelled.
    virtual bool AskMailLogin(CMailProfile& profile, const QString& reason) = 0;
    // "Server Options", modal.
    virtual void RunOptionsSheet(CVeduZovDoc& document, CRouterList& routers) = 0;
    virtual void ShowAbout() = 0;

    // The program closes: dialogs and message boxes waiting for a click are closed, and no
    // later message waits for one.
    virtual void CloseDialogs() = 0;
};

// The one function the desktop module exports. It makes the QApplication (kept by the face,
// which is deleted before the program ends) and the face; null with `error` set when it cannot.
using DesktopFaceFactory = CDesktopFace* (*)(int& argc, char** argv, const char** error);
inline constexpr const char* DesktopFaceFactoryName = "letterweb_create_desktop_face";

} // namespace lw
