/*
 * Drives CMainFrame in both faces, tray icon and plain window, against a CRecordingCommands stub
 * that logs each command name it receives. The parameterised suite builds a fresh frame for each
 * test and checks what both faces share. The menu lists its items and separator in MenuItems
 * order, and each item reaches its command only once the event loop runs. Close may delete the
 * frame from inside its own handler, and the caption follows SetTitle. Face-specific tests then
 * check the tray icon's menu and icon, the window's buttons, size and quit behaviour, the window
 * fallback of Create, and that ProgramIcon renders.
 */
#include "app/MainFrame.h"

#include "app/AppCommands.h"
#include "app/ProgramIcon.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {

// Readable names for the parameterised cases.
void PrintTo(CMainFrame::Face face, std::ostream* out)
{
    *out << (face == CMainFrame::Face::Tray ? "tray" : "window");
}

namespace {

// Each override appends its own name to m_calls, so a test can compare the exact sequence of
// commands the frame reached.
class CRecordingCommands : public CAppCommands
{
public:
    void RetrieveMail() override { m_calls.emplace_back("RetrieveMail"); }
    void ShowProperties() override { m_calls.emplace_back("ShowProperties"); }
    void ShowAbout() override { m_calls.emplace_back("ShowAbout"); }
    // The call is logged before m_onClose runs, so it is recorded even when the hook destroys the
    // frame that triggered it.
    void CloseApplication() override
    {
        m_calls.emplace_back("CloseApplication");
        if (m_onClose)
            m_onClose();
    }

    std::vector<std::string> m_calls;
    // Empty unless a test sets it; CloseMayDestroyTheFrame uses it to reset the frame, as the
    // application does on exit.
    std::function<void()> m_onClose;
};

// One menu row: the item text and the m_calls entry it must produce; a null call marks the
// separator row.
struct SCommandCase
{
    const char* text;
    const char* call;
};

// The menu from the top; an empty text is the separator.
constexpr SCommandCase MenuItems[] = {
    {"Retrieve Mail...", "RetrieveMail"}, {"Properties...", "ShowProperties"},
    {"About Letterweb...", "ShowAbout"},  {"", nullptr},
    {"Close", "CloseApplication"},
};

// Returns the first action whose text matches exactly, or nullptr when none does.
QAction* FindAction(const CMainFrame& frame, const QString& text)
{
    for (QAction* action : frame.Menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

class MainFrame : public ::testing::TestWithParam<CMainFrame::Face>
{
protected:
    // Declared before m_frame, so the stub is built first and destroyed last, and it outlives
    // every frame that refers to it.
    CRecordingCommands m_commands;
    // Held in a unique_ptr so that a test can destroy the frame part-way through and check that it
    // is gone.
    std::unique_ptr<CMainFrame> m_frame = std::make_unique<CMainFrame>(m_commands, GetParam());
};

TEST_P(MainFrame, MenuOffersTheCommandsAboveClose)
{
    const QList<QAction*> actions = m_frame->Menu()->actions();
    // The count includes the separator: five actions, four commands and one separator.
    ASSERT_EQ(actions.size(), static_cast<qsizetype>(std::size(MenuItems)));
    for (qsizetype i = 0; i < actions.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->text().toStdString(), MenuItems[i].text);
        // The row with a null call must be a separator, and every other row must not be.
        EXPECT_EQ(actions[i]->isSeparator(), MenuItems[i].call == nullptr);
    }
}

TEST_P(MainFrame, EachItemReachesItsCommandAfterTheMenuIsDone)
{
    for (const SCommandCase& item : MenuItems) {
        if (item.call == nullptr)
            continue;
        SCOPED_TRACE(item.text);
        // Cleared for each item so that the check below sees only the current action's command.
        m_commands.m_calls.clear();
        QAction* action = FindAction(*m_frame, QString::fromUtf8(item.text));
        ASSERT_NE(action, nullptr);
        action->trigger();
        // Not yet: the command runs from the event loop, once the menu has let go of its action.
        EXPECT_TRUE(m_commands.m_calls.empty());
        // Runs the queued delivery; after it, this item's command must be recorded exactly once
        // and nothing else.
        QCoreApplication::processEvents();
        EXPECT_EQ(m_commands.m_calls, std::vector<std::string>{item.call});
    }
}

TEST_P(MainFrame, CloseMayDestroyTheFrame)
{
    // The application ends by destroying the frame from its Close handler; the menu that
    // triggered the command goes with it.
    m_commands.m_onClose = [this] { m_frame.reset(); };
    FindAction(*m_frame, QStringLiteral("Close"))->trigger();
    // The command runs inside processEvents, so the handler deletes the frame from within the
    // event loop and not inside trigger().
    QCoreApplication::processEvents();
    EXPECT_EQ(m_frame, nullptr);
    EXPECT_EQ(m_commands.m_calls, std::vector<std::string>{"CloseApplication"});
}

TEST_P(MainFrame, CaptionFollowsTheDocumentTitle)
{
    const auto shownCaption = [this] {
        // The tray face shows the caption as the icon's tooltip and the window face as its title;
        // the lambda reads whichever object exists.
        return m_frame->TrayIcon() ? m_frame->TrayIcon()->toolTip() : m_frame->Window()->windowTitle();
    };
    EXPECT_EQ(shownCaption(), QStringLiteral("Letterweb Server"));

    m_frame->SetTitle(QStringLiteral("default (http://gate:8080)"));
    // Caption is the title followed by " - " and the fixed caption that is shown before any title
    // is set.
    EXPECT_EQ(m_frame->Caption(), QStringLiteral("default (http://gate:8080) - Letterweb Server"));
    EXPECT_EQ(shownCaption(), m_frame->Caption());

    m_frame->SetTitle(QStringLiteral("office.hsc (Error! Not Listening!)"));
    EXPECT_EQ(shownCaption(), QStringLiteral("office.hsc (Error! Not Listening!) - Letterweb Server"));
}

TEST_P(MainFrame, ClosingADialogDoesNotEndTheProgram)
{
    // Beside a tray icon, an About box or a message box is the last window: only Close may end
    // the program.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// Runs every TEST_P once per face; the generator names the cases with a Tray or Window suffix.
INSTANTIATE_TEST_SUITE_P(Faces, MainFrame,
                         ::testing::Values(CMainFrame::Face::Tray, CMainFrame::Face::Window),
                         [](const ::testing::TestParamInfo<CMainFrame::Face>& face) {
                             return face.param == CMainFrame::Face::Tray ? "Tray" : "Window";
                         });

TEST(MainFrameTray, IconCarriesTheMenuAndTheProgramIcon)
{
    CRecordingCommands commands;
    CMainFrame frame(commands, CMainFrame::Face::Tray);
    ASSERT_NE(frame.TrayIcon(), nullptr);
    EXPECT_EQ(frame.Window(), nullptr);
    // The tray icon uses the same menu object that Menu() returns.
    EXPECT_EQ(frame.TrayIcon()->contextMenu(), frame.Menu());
    EXPECT_FALSE(frame.TrayIcon()->icon().isNull());
}

TEST(MainFrameWindow, ButtonsOfferTheCommandsInMenuOrder)
{
    CRecordingCommands commands;
    CMainFrame frame(commands, CMainFrame::Face::Window);
    ASSERT_NE(frame.Window(), nullptr);
    EXPECT_EQ(frame.TrayIcon(), nullptr);

    // The separator has no button, so four buttons are expected, in the same order as the menu.
    const QList<QPushButton*> buttons = frame.Window()->findChildren<QPushButton*>();
    std::vector<std::string> texts;
    for (QPushButton* button : buttons) {
        texts.push_back(button->text().toStdString());
        // Each click only queues its command; all four are recorded after the processEvents below,
        // in click order.
        button->click();
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Retrieve Mail...", "Properties...", "About Letterweb...", "Close"}));
    QCoreApplication::processEvents();
    EXPECT_EQ(commands.m_calls,
              (std::vector<std::string>{"RetrieveMail", "ShowProperties", "ShowAbout", "CloseApplication"}));
}

TEST(MainFrameWindow, StartsMinimizedAndStaysSmall)
{
    CRecordingCommands commands;
    CMainFrame frame(commands, CMainFrame::Face::Window);
    frame.Show();
    QWidget* window = frame.Window();
    EXPECT_TRUE(window->isMinimized());
    // Equal minimum and maximum sizes fix the window's size, so it cannot be resized.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(window->windowIcon().isNull());
}

TEST(MainFrameWindow, LetsTheApplicationQuit)
{
    // QCoreApplication::quit() asks every window to close and gives up when one refuses: a
    // window that turned every close into the Close command would keep the program running.
    CRecordingCommands commands;
    CMainFrame frame(commands, CMainFrame::Face::Window);
    frame.Show();
    // quit is queued to run once exec starts; if the window refuses to close, the watchdog ends
    // the loop with 2 after five seconds, so a hang becomes a failure.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    watchdog.start(5000);
    EXPECT_EQ(QApplication::exec(), 0);
    // Quitting must not go through the Close command.
    EXPECT_TRUE(commands.m_calls.empty());
}

TEST(MainFrameCreate, WithoutASystemTrayTheWindowIsMade)
{
    // Where a tray exists, Create may choose the tray face, so the window fallback can only be
    // checked on a display without one.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "this display has a system tray";
    CRecordingCommands commands;
    const std::unique_ptr<CMainFrame> frame = CMainFrame::Create(commands);
    EXPECT_EQ(frame->Kind(), CMainFrame::Face::Window);
    EXPECT_NE(frame->Window(), nullptr);
}

TEST(ProgramIcon, IsCompiledInAndRenders)
{
    // Needs the resource linked in and the SVG icon engine installed; either missing gives a
    // tray icon with nothing to show.
    const QImage image = ProgramIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(image.isNull());
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            opaque += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    // More than a quarter of the pixels must have some alpha: at 32 by 32, more than 256 of the
    // 1024.
    EXPECT_GT(opaque, image.width() * image.height() / 4);
}

} // namespace
} // namespace lw
