// letterweb: HTTP proxy and web-by-mail gateway.
#include "app/DesktopModule.h"
#include "app/GuardedApplication.h"
#include "app/HttpsSetting.h"
#include "app/InstanceChannel.h"
#include "app/SettingsCommands.h"
#include "app/VeduZovApp.h"
#include "cache/CacheDatabase.h"
#include "mail/RouterTypes.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "server/FileLimit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Builds the help text at run time because the TYPE values for --add-router come from
// RouterTypesText(). Help asked for with --help goes to standard output; after wrong arguments it
// goes to standard error.
void PrintUsage(FILE* out)
{
    const std::string usage =
        "Usage:\n"
        "  letterweb [--headless] [CONFIG.hsc]   run the proxy and mail gateway\n"
        "  letterweb --create-cache PATH         create an empty cache database and exit\n"
        "  letterweb --create-default-cache      when no cache is configured, create one under\n"
        "                                        $XDG_DATA_HOME/letterweb and record it in the settings\n"
        "  letterweb --export-ca [FILE]          write the certificate of the local authority for https://\n"
        "                                        pages (PEM; standard output without FILE), making the\n"
        "                                        authority under $XDG_DATA_HOME/letterweb when missing;\n"
        "                                        install it in the browser (README, \"HTTPS pages\")\n"
        "  letterweb --help | --version\n"
        "\n"
        "Configuring without a desktop (the settings store; a running Letterweb reads them again):\n"
        "  letterweb --show-settings\n"
        "  letterweb --set KEY VALUE               KEY: Server/Port, Server/Cache, Server/Listen (addresses\n"
        "                                        or *), Server/AllowFrom (networks), Server/RequestTimeout,\n"
        "                                        Server/StallTimeout (seconds), Server/HTTPS (on, off,\n"
        "                                        auto: on once the authority exists), Server/HTTPSPorts\n"
        "                                        (ports CONNECT may reach, default 443), Filter/DontRequest\n"
        "                                        (URL patterns never mailed), Gateway/UserName,\n"
        "                                        Gateway/UserAddress, Mail/Inbox, Mail/Sender,\n"
        "                                        Mail/CAFile, Mail/Timeout, Mail/MaxMailKB (the largest\n"
        "                                        mail a letterweb robot sends, default 1024, at least 32),\n"
        "                                        Gateway/PageMode (how pages are asked for: text, the\n"
        "                                        article alone; lean, the default: no scripts, small\n"
        "                                        images; full: every byte as served),\n"
        "                                        Gateway/PageBudgetKB (KB a text or lean page may take\n"
        "                                        with its images and style sheets, default 100, 10 to\n"
        "                                        100000; the robot leaves out the rest),\n"
        "                                        Gateway/DefaultRouterName, Gateway/DefaultRouterAddress\n"
        "  letterweb --list-routers               the active router is marked with *\n"
        "  letterweb --add-router NAME TYPE ADDRESS RETURNED-ADDRESS   TYPE: " +
        lw::RouterTypesText() +
        "\n"
        "  letterweb --delete-router NAME\n"
        "  letterweb --activate-router NAME\n"
        "  letterweb --router-key NAME            print the key of a letterweb router, alone on one line:\n"
        "                                        its robot's Robot/KeysFile holds it (README, \"Pairing\n"
        "                                        with your own robot\"); "
        "$XDG_DATA_HOME/letterweb/router-keys\n"
        "                                        keeps it, readable by you alone\n"
        "Refusals are written to standard error with exit status 1 (2 for wrong arguments).\n";
    std::fputs(usage.c_str(), out);
}

// Creates $XDG_DATA_HOME/letterweb/Cache.db and records it as "Server"/"Cache", unless a cache
// is configured already. Gives the exit status.
int CreateDefaultCache()
{
    QSettings settings = lw::OpenSettings();
    const QString configured = settings.value(lw::CacheKey()).toString();
    // There are three cases. A configured file that exists is only reported. A configured file
    // that is missing is created at that path, and the settings are left as they are. With nothing
    // configured, a Cache.db under the data folder is created and recorded.
    if (!configured.isEmpty()) {
        // A configured file that is missing is made where the settings say it is.
        if (!QFile::exists(configured)) {
            std::string error;
            // The parent folder is made first, so that a configured path in a folder that does not
            // exist yet can still be created.
            if (!QDir().mkpath(QFileInfo(configured).absolutePath()) ||
                !lw::CCacheDatabase::Create(configured.toStdString(), &error)) {
                std::fprintf(
                    stderr,
                    "letterweb: the configured cache database %s is missing and cannot be created: %s\n",
                    qPrintable(configured), error.c_str());
                return 1;
            }
            std::printf("cache database created: %s\n", qPrintable(configured));
            return 0;
        }
        std::printf("cache database: %s\n", qPrintable(configured));
        return 0;
    }
    // On Linux, GenericDataLocation follows $XDG_DATA_HOME, which is the folder the usage text
    // names.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/letterweb");
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "letterweb: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    const QString path = folder + QStringLiteral("/Cache.db");
    std::string error;
    // A Cache.db already in the folder is kept as it is and only recorded in the settings.
    if (!QFile::exists(path) && !lw::CCacheDatabase::Create(path.toStdString(), &error)) {
        std::fprintf(stderr, "letterweb: cannot create the cache database %s: %s\n", qPrintable(path),
                     error.c_str());
        return 1;
    }
    // sync() writes the key before the process exits, so a later start or a running instance finds
    // it in the store.
    settings.setValue(lw::CacheKey(), path);
    settings.sync();
    std::printf("cache database: %s\n", qPrintable(path));
    return 0;
}

// Writes the authority's certificate to `file` (standard output when empty). A new authority is
// announced to a running instance, which takes it at once when HTTPS is left on "auto".
int ExportCertificateAuthority(const std::string& file)
{
    // ExportAuthority writes to std::cout when `file` is empty. Every remark here goes to standard
    // error, so a PEM sent to standard output stays unmixed.
    const std::string folder = lw::AuthorityFolder();
    bool created = false;
    std::string error;
    if (!lw::ExportAuthority(folder, file, std::cout, &created, &error)) {
        std::fprintf(stderr, "letterweb: cannot export the certificate authority: %s\n", error.c_str());
        return 1;
    }
    if (created)
        std::fprintf(stderr,
                     "letterweb: a new certificate authority was made in %s (its key stays there, readable "
                     "by you only)\n",
                     folder.c_str());
    if (!file.empty())
        std::fprintf(
            stderr,
            "letterweb: certificate written to %s; install it in the browser (README, \"HTTPS pages\")\n",
            file.c_str());
    // Only a newly made authority is announced. Exporting an existing one leaves the running
    // instance alone.
    if (created && lw::CInstanceChannel::AskRunningInstanceToReload())
        std::fprintf(stderr, "letterweb: the running Letterweb has taken the new authority.\n");
    return 0;
}

// An unset variable gives an empty string, which the display probes below treat as "not there".
QString Environment(const char* name)
{
    return qEnvironmentVariable(name);
}

// Returns true only if something accepts a Unix stream connection at the path. The probe socket is
// closed at once, so nothing is kept open.
bool CanConnect(const QString& socketPath)
{
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un address{};
    // The address is zeroed, so the path must leave room for a closing NUL. A path as long as
    // sun_path, or longer, is refused rather than truncated.
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// An X display on this machine answers on its socket; a remote one is taken on trust.
bool XDisplayReachable()
{
    const QString display = Environment("DISPLAY");
    if (display.isEmpty())
        return false;
    if (!display.startsWith(QLatin1Char(':')))
        return true;
    // For DISPLAY ":0.1", the text after ':' up to '.' is "0", so the socket probed is
    // /tmp/.X11-unix/X0.
    const QString number = display.mid(1).section(QLatin1Char('.'), 0, 0);
    return CanConnect(QStringLiteral("/tmp/.X11-unix/X") + number);
}

bool WaylandReachable()
{
    const QString display = Environment("WAYLAND_DISPLAY");
    if (display.isEmpty())
        return false;
    // A relative name such as "wayland-0" is looked for as $XDG_RUNTIME_DIR/wayland-0. An absolute
    // path is used as it is.
    return CanConnect(display.startsWith(QLatin1Char('/'))
                          ? display
                          : Environment("XDG_RUNTIME_DIR") + QLatin1Char('/') + display);
}

// Whether a desktop can be shown: a platform plugin that needs no display, or a display that
// answers. Qt aborts the program when its platform cannot connect, so this is asked first.
bool HasDisplay(QString* why)
{
    // With QT_QPA_PLATFORM unset, `why` stays empty even when no display answers, so main falls
    // back to headless without a message.
    const QString platforms = Environment("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        return XDisplayReachable() || WaylandReachable();
    // Entries are separated by ';' and may carry options after ':'. For "wayland;xcb", Wayland is
    // probed first and then X. Any platform other than xcb or wayland*, such as offscreen, counts
    // as showable without a probe.
    for (const QString& entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString platform = entry.section(QLatin1Char(':'), 0, 0);
        if (platform == QStringLiteral("xcb")                ? XDisplayReachable()
            : platform.startsWith(QStringLiteral("wayland")) ? WaylandReachable()
                                                             : true)
            return true;
    }
    *why = QStringLiteral("QT_QPA_PLATFORM=%1 but no display answers (DISPLAY=%2, WAYLAND_DISPLAY=%3)")
               .arg(platforms, Environment("DISPLAY"), Environment("WAYLAND_DISPLAY"));
    return false;
}

// `args` leaves out the program name, so args[0] is the command word. main calls this only when
// argc > 1, so that element exists.
int RunSettingsCommand(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QSettings settings = lw::OpenSettings();
    lw::CStderrMessages messages;
    const int status = lw::RunSettingsCommand(args, settings, messages, std::cout);
    // The command's output is flushed before the printf note below, so the two do not come out of
    // order.
    std::cout.flush();
    // Only commands that change the store ask a running instance to reload. When no instance
    // answers, the user is told where the change was stored.
    const bool changes = !lw::IsReadingSettingsCommand(args[0]);
    if (status == 0 && changes) {
        if (lw::CInstanceChannel::AskRunningInstanceToReload())
            std::printf("The running Letterweb has read the changed settings.\n");
        else
            std::printf("Stored in %s; Letterweb takes it at its next start.\n",
                        qPrintable(settings.fileName()));
    }
    return status;
}

} // namespace

int main(int argc, char* argv[])
{
    // Every browser connection is a descriptor: take what the system allows, not the default 1,024.
    lw::RaiseOpenFileLimit();
    // A settings command is recognised only as the first argument. Anywhere else it falls through
    // to the option loop below.
    if (argc > 1 && lw::IsSettingsCommand(QString::fromLocal8Bit(argv[1])))
        return RunSettingsCommand(argc, argv);
    bool headless = false;
    QString configFile;
    // --help, --version, --create-cache, --create-default-cache and --export-ca act as soon as
    // they are met and return. Arguments after them are not checked, but an unknown option or a
    // second file before them already ends the program with status 2.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("letterweb %s\n", LETTERWEB_VERSION);
            return 0;
        }
        if (std::strcmp(arg, "--create-cache") == 0) {
            if (i + 1 >= argc) {
                PrintUsage(stderr);
                return 2;
            }
            std::string error;
            if (!lw::CCacheDatabase::Create(argv[i + 1], &error)) {
                std::fprintf(stderr, "letterweb: cannot create the cache database %s: %s\n", argv[i + 1],
                             error.c_str());
                return 1;
            }
            return 0;
        }
        if (std::strcmp(arg, "--create-default-cache") == 0) {
            // A core application is made only for this command, before the settings and standard
            // paths are used, and it is gone when the command returns.
            QCoreApplication app(argc, argv);
            return CreateDefaultCache();
        }
        if (std::strcmp(arg, "--export-ca") == 0) {
            // --export-ca takes at most one more argument, and it must be the last. A following
            // word that starts with '-' is refused, except "-" alone, which means standard output.
            // For example, "--export-ca ca.pem" writes the file, "--export-ca -" prints, and
            // "--export-ca a b" exits 2.
            if (i + 2 < argc || (i + 1 < argc && argv[i + 1][0] == '-' && argv[i + 1][1] != 0)) {
                PrintUsage(stderr);
                return 2;
            }
            QCoreApplication app(argc, argv);
            const std::string file = i + 1 < argc ? argv[i + 1] : "";
            return ExportCertificateAuthority(file == "-" ? std::string() : file);
        }
        if (std::strcmp(arg, "--headless") == 0) {
            headless = true;
        } else if (arg[0] == '-') {
            std::fprintf(stderr, "letterweb: unknown option %s\n", arg);
            PrintUsage(stderr);
            return 2;
        } else if (configFile.isEmpty()) {
            configFile = QString::fromLocal8Bit(arg);
        } else {
            std::fprintf(stderr, "letterweb: only one configuration file can be opened\n");
            return 2;
        }
    }

    // The desktop face and Qt's GUI libraries are loaded only when a desktop is shown.
    std::unique_ptr<lw::CDesktopFace> face;
    QString noDisplay;
    // With --headless the display is not probed at all, so `noDisplay` stays empty and no message
    // is printed.
    if (!headless && HasDisplay(&noDisplay)) {
        std::string error;
        face = lw::LoadDesktopFace(argc, argv, &error);
        // A face that fails to load is not fatal: the program continues as if --headless had been
        // given.
        if (!face)
            std::fprintf(stderr, "letterweb: the desktop face could not be loaded (%s): running headless.\n",
                         error.c_str());
    } else if (!headless && !noDisplay.isEmpty()) {
        std::fprintf(stderr, "letterweb: %s: running headless.\n", qPrintable(noDisplay));
    }
    std::unique_ptr<QCoreApplication> application;
    // The application object is made here only when there is no face. QCoreApplication::exec below
    // needs one, so a loaded face has to bring its own.
    if (!face)
        application = std::make_unique<lw::CGuardedApplication<QCoreApplication>>(argc, argv);
    lw::CVeduZovApp::Options options;
    options.face = face.get();
    options.configFile = configFile;
    QCoreApplication::setApplicationName(QStringLiteral("letterweb"));

    // A later start with a file hands it to the instance already running.
    if (!configFile.isEmpty() && lw::CInstanceChannel::HandToRunningInstance(configFile)) {
        std::fprintf(stderr, "letterweb: Letterweb is already running; %s was handed over to it.\n",
                     qPrintable(configFile));
        // Handing the file over counts as success, and this process exits without starting its own
        // server.
        return 0;
    }

    lw::CVeduZovApp app(options);
    // If Start fails, the program exits with status 1. Otherwise the event loop's exit code
    // becomes the program's.
    if (!app.Start())
        return 1;
    return QCoreApplication::exec();
}
