// The desktop face in Qt Widgets: message boxes, the tray icon or small window, "Mail Login",
// "Server Options" and the About box.
#pragma once

#include "app/DesktopFace.h"
#include "app/QtMessages.h"

#include <QApplication>
#include <memory>

namespace lw {

class CMainFrame;

class CWidgetsFace : public CDesktopFace
{
public:
    // `application`, when given, is kept until the face is gone; tests make their own.
    explicit CWidgetsFace(std::unique_ptr<QApplication> application = nullptr);
    ~CWidgetsFace() override;

    CMessageSink& Messages() override { return m_messages; }
    void CreateFrame(CAppCommands& commands) override;
    void ShowFrame() override;
    void SetTitle(const QString& documentTitle) override;
    void SetMailState(const QString& state) override;
    void DestroyFrame() override;
    bool AskMailLogin(CMailProfile& profile, const QString& reason) override;
    void RunOptionsSheet(CVeduZovDoc& document, CRouterList& routers) override;
    void ShowAbout() override;
    void CloseDialogs() override;

    CMainFrame* Frame() const { return m_frame.get(); }

private:
    std::unique_ptr<QApplication> m_application; // first made, last gone
    CQtMessages m_messages;
    std::unique_ptr<CMainFrame> m_frame;
};

} // namespace lw
