#include "app/VeduZovApp.h"

#include "app/DesktopFace.h"
#include "app/InstanceChannel.h"
#include "app/SignalWatcher.h"
#include "cache/MailTally.h"
#include "mail/MailSystem.h"
#include "mail/RouterList.h"
#include "resources/AppSettings.h"
#include "resources/Strings.h"
#include "server/AsyncSocket.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <chrono>
#include <csignal>

namespace lw {
namespace {

constexpr int RecentFileCount = 4;
const QString RecentSection = QStringLiteral("Recent File List");

} // namespace

CVeduZovApp::CVeduZovApp(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    m_idleTimer.setInterval(0);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (!OnIdle())
            m_idleTimer.stop();
    });
}

CVeduZovApp::~CVeduZovApp()
{
    if (m_options.face != nullptr)
        m_options.face->DestroyFrame();
    m_currentDoc.reset();
}

bool CVeduZovApp::Start()
{
    CDesktopFace* face = m_options.face;
    if (face != nullptr) {
        m_messages = &face->Messages();
    } else {
        m_stderrMessages = std::make_unique<CStderrMessages>();
        m_messages = m_stderrMessages.get();
    }
    m_hostName = MachineHostName();

    if (m_options.singleInstance) {
        m_instance = std::make_unique<CInstanceChannel>();
        if (!m_instance->Listen()) {
            // A second gateway on the same settings would fight the first for its port and cache.
            m_messages->ShowMessage("Letterweb is already running for the settings " +
                                        OpenSettings().fileName().toStdString() +
                                        ". Use its tray icon, or letterweb --show-settings and the other "
                                        "command-line forms to change it.",
                                    MessageIcon::None);
            m_instance.reset();
            return false;
        }
        connect(m_instance.get(), &CInstanceChannel::OpenRequested, this, &CVeduZovApp::OpenDocumentFile);
        connect(m_instance.get(), &CInstanceChannel::ReloadRequested, this, &CVeduZovApp::ReloadSettings);
    }

    m_currentDoc = std::make_unique<CVeduZovDoc>(*m_messages, m_hostName);
    CVeduZovDoc& doc = *m_currentDoc;
    doc.SetFixedPortRequired(m_options.fixedPort);
    if (face != nullptr) {
        doc.SetLogOnPrompt([this](CMailProfile& profile, const CMailResult& failure) {
            return AskMailLogin(profile, failure.text);
        });
        doc.SetOptionsSheet([face](CVeduZovDoc& document, CRouterList& routers) {
            face->RunOptionsSheet(document, routers);
        });
    }
    connect(&doc, &CVeduZovDoc::IdleWorkArrived, this, &CVeduZovApp::WakeIdle);

    if (face != nullptr) {
        face->CreateFrame(*this);
        connect(&doc, &CVeduZovDoc::TitleChanged, this,
                [face](const QString& title) { face->SetTitle(title); });
        connect(&doc, &CVeduZovDoc::MailStateChanged, this,
                [face](const QString& state) { face->SetMailState(state); });
    } else {
        // The start-up block says it all once; later changes of the title get a line each (a
        // reload that leaves the title as it was says nothing).
        connect(&doc, &CVeduZovDoc::TitleChanged, this,
                [this, shown = QString()](const QString& title) mutable {
                    if (m_started && title != shown)
                        std::fprintf(stderr, "%s\n", qPrintable(title));
                    shown = title;
                });
        // Headless, the passes and their errors are the lines a service log shows.
        connect(&doc, &CVeduZovDoc::MailReport, this,
                [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    }

    bool started = false;
    if (m_options.configFile.isEmpty()) {
        started = doc.NewConfiguration();
    } else {
        started = doc.OpenConfiguration(m_options.configFile, true);
        if (started)
            AddRecentFile(m_options.configFile);
    }
    if (!started)
        return false;

    m_signals = std::make_unique<CSignalWatcher>();
    m_signals->Watch(SIGINT, [this] { CloseApplication(); });
    m_signals->Watch(SIGTERM, [this] { CloseApplication(); });
    m_signals->Watch(SIGUSR1, [this] { RetrieveMail(); });
    m_signals->Watch(SIGHUP, [this] { ReloadSettings(); });
    std::signal(SIGPIPE, SIG_IGN);

    if (face != nullptr) {
        face->SetTitle(doc.Title());
        face->ShowFrame();
    } else {
        PrintStartupBlock();
    }
    m_started = true;
    return true;
}

void CVeduZovApp::PrintStartupBlock() const
{
    CVeduZovDoc& doc = *m_currentDoc; // the router list is read through the mail session
    QSettings settings = OpenSettings();
    std::string block =
        "Letterweb " LETTERWEB_VERSION ", settings " + settings.fileName().toStdString() + "\n";
    if (doc.IsListening()) {
        std::string addresses;
        for (const std::string& address : doc.ListeningAddresses())
            addresses += (addresses.empty() ? "" : ", ") + address;
        block += "  proxy:        port " + std::to_string(doc.ListeningPort()) + " on " + addresses +
                 "; set the browser's HTTP proxy to 127.0.0.1:" + std::to_string(doc.ListeningPort()) +
                 " (other computers: " + ListenKey().toStdString() + " and " + AllowFromKey().toStdString() +
                 ")\n";
    } else
        block += "  proxy:        NOT LISTENING (see the message above)\n";
    block += "  https:        " + doc.HttpsState() + "\n";
    block += "  cache:        " +
             (doc.CachePath().isEmpty() ? std::string("none configured") : doc.CachePath().toStdString()) +
             (doc.CacheOpen() ? std::string() : std::string(" (not open)")) + "\n";
    if (doc.CacheOpen()) {
        try {
            block += "  " + MailTallyText(TodaysMailBytes(doc.CacheDatabase())) + "\n";
        } catch (const CDbError& e) {
            block += std::string("  today's mail: not known (") + e.what() + ")\n";
        }
    }
    const CMailProfile profile =
        MailProfileFromSettings(settings, doc.MailUser().toStdString(), {}, doc.MailAddress().toStdString());
    const CMailProfile embedded = DefaultMailProfile();
    block += "  mail inbox:   " + profile.inbox +
             (profile.inbox == embedded.inbox
                  ? " (embedded Maildir: put the robots' reply mails in its new/ folder)"
                  : "") +
             "\n";
    block += "  mail sender:  " + profile.sender +
             (profile.sender == embedded.sender
                  ? " (embedded Maildir: request mails are left in its new/ folder for any mail tool to send)"
                  : "") +
             "\n";
    if (doc.MailSession() != nullptr) {
        if (const CRouter* router = doc.MailSession()->Routers().GetActiveRouter())
            block += "  active robot: " + router->Name() + " (" + std::string(router->GetType()) + ", " +
                     router->Address() + ")\n";
        else
            block += "  active robot: none\n";
    } else {
        block += "  mail:         off in this run (see the message above)\n";
    }
    block += "  change:       letterweb --show-settings, --set, --list-routers, --add-router (see --help)\n";
    block += doc.Title().toStdString() + "\n";
    std::fputs(block.c_str(), stderr);
    std::fflush(stderr);
}

void CVeduZovApp::OpenDocumentFile(const QString& path)
{
    CVeduZovDoc& doc = *m_currentDoc;
    if (doc.OpenConfiguration(path)) {
        AddRecentFile(path);
        return;
    }
    // The file could not be taken: the running configuration is replaced by a new one.
    doc.NewConfiguration();
}

bool CVeduZovApp::AskMailLogin(CMailProfile& profile, const std::string& reason)
{
    if (!m_options.face->AskMailLogin(profile, QString::fromStdString(reason)))
        return false;
    // What the user typed is the profile from now on, kept as a mail system keeps its own: the
    // inbox, sender and address now, the account with the other settings when the document
    // closes (the password in the secret store).
    QSettings settings = OpenSettings();
    settings.setValue(MailInboxKey(), QString::fromStdString(profile.inbox));
    settings.setValue(MailSenderKey(), QString::fromStdString(profile.sender));
    settings.setValue(UserAddressKey(), QString::fromStdString(profile.address));
    CVeduZovDoc& doc = *m_currentDoc;
    doc.SetMailAccount(QString::fromStdString(profile.userName), QString::fromStdString(profile.password),
                       QString::fromStdString(profile.address));
    return true;
}

void CVeduZovApp::ReloadSettings()
{
    if (!m_closed)
        m_currentDoc->ReloadSettings();
}

void CVeduZovApp::RetrieveMail()
{
    m_currentDoc->RetrieveMail(); // without a mail session nothing happens
}

void CVeduZovApp::ShowProperties()
{
    m_currentDoc->ShowOptions();
}

void CVeduZovApp::ShowAbout()
{
    if (m_options.face != nullptr)
        m_options.face->ShowAbout();
}

void CVeduZovApp::CloseApplication()
{
    if (m_closed)
        return;
    m_closed = true;
    // A signal may arrive while a message box or the options sheet waits for a click: close
    // them, and let nothing said during the close wait for one either.
    if (m_options.face != nullptr)
        m_options.face->CloseDialogs();
    m_currentDoc->CloseConfiguration();
    if (m_options.face != nullptr)
        m_options.face->DestroyFrame();
    QCoreApplication::quit();
}

bool CVeduZovApp::OnIdle()
{
    // Idle work waits while browsers wait: mailing requests can block for a while, and a zero
    // timer fires on every pass of the loop, not only when it is otherwise idle.
    if (CSocketDispatcher::Instance().HasReadySockets())
        return true;
    // Mail is not idle work: the mail worker sends and retrieves on its own thread.
    return m_currentDoc->ProcessPendingHit();
}

void CVeduZovApp::WakeIdle()
{
    if (!m_idleTimer.isActive())
        m_idleTimer.start();
}

QStringList CVeduZovApp::RecentFiles() const
{
    QSettings settings = OpenSettings();
    QStringList files;
    for (int i = 1; i <= RecentFileCount; ++i) {
        const QString file = settings.value(RecentSection + QStringLiteral("/File%1").arg(i)).toString();
        if (!file.isEmpty())
            files << file;
    }
    return files;
}

void CVeduZovApp::AddRecentFile(const QString& path)
{
    QStringList files = RecentFiles();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    files.removeAll(absolute);
    files.prepend(absolute);
    QSettings settings = OpenSettings();
    for (int i = 1; i <= RecentFileCount; ++i) {
        const QString key = RecentSection + QStringLiteral("/File%1").arg(i);
        if (i <= files.size())
            settings.setValue(key, files[i - 1]);
        else
            settings.remove(key);
    }
}

} // namespace lw
