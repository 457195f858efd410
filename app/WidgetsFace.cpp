/*
 * Desktop face built on Qt Widgets: it owns the application object and the main frame, passes
 * title and mail-state updates to the frame only while one exists, and runs the modal dialogs.
 * CloseDialogs marks the message sink as closing, then closes modal windows one by one.
 */
#include "app/WidgetsFace.h"

#include "app/AboutDialog.h"
#include "app/MailLoginDialog.h"
#include "app/MainFrame.h"
#include "app/OptionsSheet.h"

#include <QDialog>

namespace lw {

CWidgetsFace::CWidgetsFace(std::unique_ptr<QApplication> application) : m_application(std::move(application))
{}

CWidgetsFace::~CWidgetsFace()
{
    // The body runs before any member is destroyed, so the frame is released ahead of the other
    // members.
    m_frame.reset();
}

void CWidgetsFace::CreateFrame(CAppCommands& commands)
{
    m_frame = CMainFrame::Create(commands);
}

void CWidgetsFace::ShowFrame()
{
    if (m_frame)
        m_frame->Show();
}

void CWidgetsFace::SetTitle(const QString& documentTitle)
{
    if (m_frame)
        m_frame->SetTitle(documentTitle);
}

void CWidgetsFace::SetMailState(const QString& state)
{
    if (m_frame)
        m_frame->SetMailState(state);
}

void CWidgetsFace::DestroyFrame()
{
    m_frame.reset();
}

bool CWidgetsFace::AskMailLogin(CMailProfile& profile, const QString& reason)
{
    CMailLoginDialog dialog(profile, reason);
    // On cancel, `profile` is left untouched.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    profile = dialog.Profile();
    return true;
}

void CWidgetsFace::RunOptionsSheet(CVeduZovDoc& document, CRouterList& routers)
{
    COptionsSheet sheet(document, routers, m_messages);
    sheet.exec();
}

void CWidgetsFace::ShowAbout()
{
    CAboutDlg dialog;
    dialog.exec();
}

void CWidgetsFace::CloseDialogs()
{
    m_messages.SetClosing();
    // Capped at 16 passes, so a modal widget that will not close cannot loop forever.
    for (int guard = 0; guard < 16; ++guard) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

} // namespace lw
