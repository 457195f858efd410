// The application: start-up, the one configuration document, the desktop face and its three
// commands, the idle work, and the hand-over of configuration files from later starts.
#pragma once

#include "app/AppCommands.h"
#include "app/VeduZovDoc.h"
#include "resources/Messages.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace lw {

class CDesktopFace;
class CInstanceChannel;
class CSignalWatcher;

class CVeduZovApp : public QObject, public CAppCommands
{
    Q_OBJECT

public:
    struct Options
    {
        CDesktopFace* face = nullptr; // the desktop face and its message boxes; none headless
        QString configFile;           // a configuration file to open instead of a new configuration
        bool singleInstance = true;
        bool fixedPort = true; // port 0 (any free port) is refused; tests allow it
    };

    explicit CVeduZovApp(Options options, QObject* parent = nullptr);
    ~CVeduZovApp() override;

    // The start-up sequence. FALSE when the program must end (the first document was refused).
    bool Start();

    // CAppCommands
    void RetrieveMail() override;
    void ShowProperties() override;
    void ShowAbout() override;
    void CloseApplication() override;

    // Opens a configuration file handed over by the desktop or a later start; a file that
    // cannot be opened leaves a new configuration in its place.
    void OpenDocumentFile(const QString& path);
    // The settings changed from the command line (a hand-over message or SIGHUP).
    void ReloadSettings();

    CVeduZovDoc* CurrentDocument() const { return m_currentDoc.get(); }
    CMessageSink& Messages() const { return *m_messages; }
    const QString& HostName() const { return m_hostName; }
    QStringList RecentFiles() const;

    // One idle pass: TRUE while idle work remains.
    bool OnIdle();

private:
    void WakeIdle();
    void PrintStartupBlock() const;
    bool AskMailLogin(CMailProfile& profile, const std::string& reason);
    void AddRecentFile(const QString& path);

    Options m_options;
    QString m_hostName;
    std::unique_ptr<CMessageSink> m_stderrMessages;
    CMessageSink* m_messages = nullptr; // the face's, or standard error
    std::unique_ptr<CVeduZovDoc> m_currentDoc;
    std::unique_ptr<CInstanceChannel> m_instance;
    std::unique_ptr<CSignalWatcher> m_signals;
    QTimer m_idleTimer;
    bool m_closed = false;
    bool m_started = false;
};

} // namespace lw
