#include "app/MainFrame.h"

#include "app/AppCommands.h"
#include "app/ProgramIcon.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace lw {
namespace {

const QString WindowTitle = QStringLiteral("Letterweb Server");

// The stand-in for the tray: a row of buttons, one per menu command.
class CFrameWindow : public QWidget
{
public:
    explicit CFrameWindow(QAction* closeAction)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
          m_closeAction(closeAction)
    {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The user closing the window (a spontaneous event from the window manager) is the
        // Close command, so the window never goes away while the program runs on. A close from
        // code is accepted: QCoreApplication::quit() closes every window first, and gives up
        // quitting when one refuses.
        if (!event->spontaneous()) {
            event->accept();
            return;
        }
        event->ignore();
        m_closeAction->trigger();
    }

private:
    QAction* m_closeAction;
};

} // namespace

std::unique_ptr<CMainFrame> CMainFrame::Create(CAppCommands& commands)
{
    const Face face = QSystemTrayIcon::isSystemTrayAvailable() ? Face::Tray : Face::Window;
    return std::make_unique<CMainFrame>(commands, face);
}

CMainFrame::CMainFrame(CAppCommands& commands, Face face)
    : m_commands(commands), m_face(face), m_caption(WindowTitle), m_menu(std::make_unique<QMenu>())
{
    AddCommand(QStringLiteral("Retrieve Mail..."), [this] { m_commands.RetrieveMail(); });
    AddCommand(QStringLiteral("Properties..."), [this] { m_commands.ShowProperties(); });
    AddCommand(QStringLiteral("About Letterweb..."), [this] { m_commands.ShowAbout(); });
    m_menu->addSeparator();
    AddCommand(QStringLiteral("Close"), [this] { m_commands.CloseApplication(); });

    // Only Close ends the program: without this, closing the About box or a message box, the
    // only visible windows beside a tray icon, would quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ProgramIcon());

    if (m_face == Face::Tray) {
        m_tray = std::make_unique<QSystemTrayIcon>(ProgramIcon());
        m_tray->setContextMenu(m_menu.get());
        m_tray->setToolTip(m_caption);
        // The context menu opens on the secondary button by itself; open it on a plain click too.
        connect(m_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger)
                        m_menu->popup(QCursor::pos());
                });
    } else {
        CreateWindow();
    }
}

CMainFrame::~CMainFrame() = default;

void CMainFrame::AddCommand(const QString& text, std::function<void()> command)
{
    QAction* action = m_menu->addAction(text);
    // Queued, so that the command runs after the menu has finished with its action: Close may
    // destroy this frame, and with it the menu.
    connect(action, &QAction::triggered, this, std::move(command), Qt::QueuedConnection);
}

void CMainFrame::CreateWindow()
{
    const QList<QAction*> actions = m_menu->actions();
    auto window = std::make_unique<CFrameWindow>(actions.back());
    auto* layout = new QHBoxLayout(window.get());
    // The window keeps the size of its buttons: there is nothing else to show.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    for (QAction* action : actions) {
        if (action->isSeparator())
            continue;
        // A QToolButton would show the action's icon text, which drops the trailing "...".
        auto* button = new QPushButton(action->text(), window.get());
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        layout->addWidget(button);
    }
    window->addActions(actions);
    window->setContextMenuPolicy(Qt::ActionsContextMenu);
    window->setWindowTitle(m_caption);
    window->setWindowIcon(ProgramIcon());
    m_window = std::move(window);
}

void CMainFrame::Show()
{
    if (m_tray) {
        m_tray->show();
        return;
    }
    // Shown, then minimized: on X11 a window minimized before it is mapped keeps a normal initial
    // state, which window managers honour; minimizing a mapped window asks them to iconify it.
    m_window->show();
    m_window->setWindowState(m_window->windowState() | Qt::WindowMinimized);
}

void CMainFrame::SetTitle(const QString& documentTitle)
{
    m_caption = documentTitle + QStringLiteral(" - ") + WindowTitle;
    ShowCaption();
}

void CMainFrame::SetMailState(const QString& state)
{
    m_mailState = state;
    ShowCaption();
}

void CMainFrame::ShowCaption()
{
    // The tool tip has room for a second line; a window caption has one line only.
    if (m_tray)
        m_tray->setToolTip(m_mailState.isEmpty() ? m_caption : m_caption + QLatin1Char('\n') + m_mailState);
    if (m_window)
        m_window->setWindowTitle(m_mailState.isEmpty() ? m_caption
                                                       : m_caption + QStringLiteral(" | ") + m_mailState);
}

} // namespace lw
