// letterweb: HTTP proxy and web-by-mail gateway.
#include "CacheDatabase.h"
#include "Messages.h"
#include "VeduZovDoc.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signalNumber)
{
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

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
// is configured already. Returns the exit status.
int CreateDefaultCache()
{
    QSettings settings(QStringLiteral("MURO"), QStringLiteral("Letterweb Proxy/Gateway"));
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

} // namespace

int main(int argc, char* argv[])
{
    bool headless = false;
    const char* configFile = nullptr;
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
        } else {
            configFile = arg;
        }
    }
    if (configFile != nullptr) {
        std::fprintf(stderr, "letterweb: configuration files are not supported yet: %s\n", configFile);
        return 2;
    }
    (void)headless; // the desktop face is not built yet: every run is headless for now

    QCoreApplication app(argc, argv);
    lw::CStderrMessages messages;
    lw::CVeduZovDoc doc(messages);

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) > 0) {
        }
        doc.CloseConfiguration();
        QCoreApplication::quit();
    });
    struct sigaction action
    {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QObject::connect(&doc, &lw::CVeduZovDoc::TitleChanged,
                     [](const QString& title) { std::fprintf(stderr, "%s\n", qPrintable(title)); });
    if (!doc.NewConfiguration())
        return 1;
    std::fprintf(stderr, "%s\n", qPrintable(doc.Title()));
    return QCoreApplication::exec();
}
