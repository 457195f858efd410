// The program's desktop presence: a tray icon whose tool tip is the caption and whose menu offers
// "Retrieve Mail...", "Properties...", "About Letterweb..." and "Close"; where no system tray
// runs, a small window offering the same, shown minimized.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace lw {

class CAppCommands;

class CMainFrame : public QObject
{
    Q_OBJECT

public:
    enum class Face
    {
        Tray,
        Window
    };

    // The tray icon when the desktop has a system tray, the small window otherwise.
    static std::unique_ptr<CMainFrame> Create(CAppCommands& commands);

    CMainFrame(CAppCommands& commands, Face face);
    ~CMainFrame() override;

    // Shows the tray icon, or the window minimized.
    void Show();
    // Caption: the document title followed by " - Letterweb Server".
    void SetTitle(const QString& documentTitle);
    QString Caption() const { return m_caption; }
    // The mail state ("Mail: idle; ..."), shown after the caption in the tool tip and the
    // window's title; empty for none.
    void SetMailState(const QString& state);

    Face Kind() const { return m_face; }
    QMenu* Menu() const { return m_menu.get(); }
    // Null for the window face.
    QSystemTrayIcon* TrayIcon() const { return m_tray.get(); }
    // Null for the tray face.
    QWidget* Window() const { return m_window.get(); }

private:
    void AddCommand(const QString& text, std::function<void()> command);
    void CreateWindow();
    void ShowCaption();

    CAppCommands& m_commands;
    Face m_face;
    QString m_caption;
    QString m_mailState;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<QWidget> m_window;
};

} // namespace lw
