// letterweb: HTTP proxy and web-by-mail gateway.
#include "AppSettings.h"
#include "CacheDatabase.h"
#include "FileLimit.h"
#include "InstanceChannel.h"
#include "VeduZovApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void PrintUsage(FILE* out)
{
    std::fputs(
        "Usage:\n"
        "  letterweb [--headless] [CONFIG.hsc]   run the proxy and mail gateway\n"
        "  letterweb --create-cache PATH         create an empty cache database and exit\n"
        "  letterweb --create-default-cache      when no cache is configured, create one under\n"
        "                                        $XDG_DATA_HOME/letterweb and record it in the settings\n"
        "  letterweb --help | --version\n",
        out);
}

// Creates $XDG_DATA_HOME/letterweb/Cache.db and records it as "Server"/"Cache", unless a cache
// is configured already. Gives the exit status.
int CreateDefaultCache()
{
    QSettings settings = lw::OpenSettings();
    const QString configured = settings.value(QStringLiteral("Server/Cache")).toString();
    if (!configured.isEmpty()) {
        std::printf("cache database: %s\n", qPrintable(configured));
        return 0;
    }
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/letterweb");
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "letterweb: cannot create %s\n", qPrintable(folder));
        return 1;
    }
    const QString path = folder + QStringLiteral("/Cache.db");
    std::string error;
    if (!QFile::exists(path) && !lw::CCacheDatabase::Create(path.toStdString(), &error)) {
        std::fprintf(stderr, "letterweb: cannot create the cache database %s: %s\n", qPrintable(path),
                     error.c_str());
        return 1;
    }
    settings.setValue(QStringLiteral("Server/Cache"), path);
    settings.sync();
    std::printf("cache database: %s\n", qPrintable(path));
    return 0;
}

bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // Every browser connection is a descriptor: take what the system allows, not the default 1,024.
    lw::RaiseOpenFileLimit();
    bool headless = false;
    QString configFile;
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
            QCoreApplication app(argc, argv);
            return CreateDefaultCache();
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

    lw::CVeduZovApp::Options options;
    options.desktop = !headless && HasDisplay();
    options.configFile = configFile;
    std::unique_ptr<QCoreApplication> application;
    if (options.desktop) {
        auto* gui = new QApplication(argc, argv);
        gui->setQuitOnLastWindowClosed(false); // the tray icon keeps the program alive
        application.reset(gui);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("letterweb"));

    // A later start with a file hands it to the instance already running.
    if (!configFile.isEmpty() && lw::CInstanceChannel::HandToRunningInstance(configFile))
        return 0;

    lw::CVeduZovApp app(options);
    if (!app.Start())
        return 1;
    return QCoreApplication::exec();
}
