// letterweb-robot: the other end of the road. Watches one mailbox, fetches what the allowed
// senders ask for, and mails the pages back in the format their gateway reads.
#include "mail/MailSystem.h"
#include "robot/PageFetcher.h"
#include "robot/PageShrinker.h"
#include "robot/Robot.h"
#include "robot/RobotConfig.h"

#include <QSettings>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace lw;

// Printed to stdout for --help and to stderr after an unknown argument. The exit codes named for
// --once are the ones main returns: 1 when the mailbox cannot be reached, a reply was not sent or
// the state failed, and 2 for bad settings or arguments.
constexpr const char* Usage =
    "Usage: letterweb-robot [--once] [--config FILE]\n"
    "       letterweb-robot --help | --version\n"
    "\n"
    "Answers web-by-mail requests (agora \"SOURCE url\", getweb \"GET SOURCE url\", w3mail \"GET url\")\n"
    "from the senders on its allow-list: fetches each page over http or https and mails it back,\n"
    "with the images and style sheets it needs, in the reply format of the asking router. Signed\n"
    "requests of letterweb gateways are answered with all their pages in one compressed bundle.\n"
    "\n"
    "  --once         one pass over the mailbox, then exit (0: done, 1: mail or state file failed,\n"
    "                 2: settings)\n"
    "  --config FILE  read the settings from FILE instead of the robot's settings store\n"
    "\n"
    "Settings ($XDG_CONFIG_HOME/MURO/Letterweb Robot.conf, INI):\n"
    "  Mail/Inbox, Mail/Sender, Mail/CAFile, Mail/Timeout   as for the gateway (no defaults)\n"
    "  Robot/Address           the robot's own address (required)\n"
    "  Robot/UserName          the mail account; Robot/PasswordFile: a file only its owner reads\n"
    "  Robot/KeysFile          a file only its owner reads: one line \"ADDRESS KEY\" per letterweb\n"
    "                          gateway (its Gateway/UserAddress and what --router-key prints there)\n"
    "  Robot/AllowSenders      addresses or @domains it answers (required; others are left alone)\n"
    "  Robot/TrustedAuthServ   the authserv-id of the robot's own mail server: a request counts only\n"
    "                          when that server's Authentication-Results header says dmarc=pass, or\n"
    "                          dkim=pass or spf=pass for the From domain (unset: From lines believed)\n"
    "  Robot/RequestsPerHour   replies per sender (30)  Robot/MaxKBPerDay  reply KB per sender a day\n"
    "                          (20480; 0: no bound)     Robot/PollSeconds  between passes (60)\n"
    "  Robot/OpenHosts         hosts it may fetch although they resolve to internal addresses\n"
    "  Robot/MaxPageKB (10240), Robot/FetchTimeout (120 s), Robot/SendResources (true),\n"
    "  Robot/ResourceBudgetKB (300)\n"
    "  Robot/SentStoreDays (30), Robot/SentStoreMB (200; 0: none kept)   how long and in how much\n"
    "                          the page bodies sent are kept, so that refreshes go as differences\n"
    "The limits are kept in $XDG_DATA_HOME/letterweb-robot/state, the bundles sent to letterweb\n"
    "gateways for a few days in the folder bundles beside it, the page bodies sent in the folder\n"
    "sent.\n"
    "SIGINT or SIGTERM end it after the current mail.\n";

// Writes one line to stderr, stamped with the local time. It also serves as the robot's logger, so
// the robot's lines and main's own share one format.
void Log(const std::string& line)
{
    // "YYYY-MM-DD HH:MM:SS" takes 19 characters plus the terminator, well within 32.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct rather than the shared static one that localtime
    // returns.
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "letterweb-robot %s: %s\n", stamp, line.c_str());
}

// Waits up to `seconds`; TRUE when a stop signal arrived meanwhile.
bool WaitForStop(const sigset_t& stopSignals, int seconds)
{
    timespec timeout{seconds, 0};
    for (;;) {
        // Yields the number of a signal in the set once one is pending. On a timeout it yields -1
        // with errno EAGAIN, and when another signal interrupts it, -1 with EINTR.
        const int signal = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0)
            return true;
        // Only an interruption by some other signal waits again. A timeout (EAGAIN) or any other
        // error counts as no stop.
        if (errno != EINTR)
            return false;
    }
}

} // namespace

// Reads the arguments and settings, then loops: log on to the mailbox when needed, run one robot
// pass, and wait the poll interval unless a stop signal comes.
int main(int argc, char** argv)
{
    bool once = false;
    std::string configFile;
    // --help and --version end the program wherever they appear, even after other arguments.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("letterweb-robot %s\n", LETTERWEB_VERSION);
            return 0;
        }
        if (arg == "--once") {
            once = true;
        } else if (arg == "--config" && i + 1 < argc) {
            configFile = argv[++i];
        } else {
            std::fprintf(stderr, "letterweb-robot: unknown argument '%s'\n\n%s", arg.c_str(), Usage);
            return 2;
        }
    }

    // Stop signals are taken synchronously between mails, so no mail is left half answered.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The stop signals are blocked from here on, so they stay pending instead of ending the
    // process, until sigtimedwait in WaitForStop collects them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed connection then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> problems;
    CRobotConfig config;
    {
        // Without --config the robot's own settings store is opened; with it, the named file is
        // read as INI.
        QSettings settings = configFile.empty()
                                 ? OpenRobotSettings()
                                 : QSettings(QString::fromStdString(configFile), QSettings::IniFormat);
        // The notice about an old settings file concerns only the default store, not a file named
        // with --config.
        if (configFile.empty()) {
            if (const std::string notice = OldSettingsFileNotice(settings.fileName()); !notice.empty())
                Log(notice);
        }
        // Every problem is gathered before anything is reported, so one run lists them all before
        // exiting with 2.
        config = ReadRobotConfig(settings, problems);
        if (!problems.empty()) {
            std::fprintf(stderr, "letterweb-robot: the settings in %s need attention:\n",
                         settings.fileName().toStdString().c_str());
            for (const std::string& problem : problems)
                std::fprintf(stderr, "  %s\n", problem.c_str());
            return 2;
        }
    }
    InitialiseFetching();
    CMailSystem mail;
    // The send callback captures `mail` by reference. `mail` is declared before `robot`, so it is
    // destroyed after it and outlives every send.
    CRobot robot(
        config.robot, mail,
        [&mail](const CMailRecipient& to, const std::string& message, std::string* error) {
            return mail.SendMessage(to, message, error);
        },
        Log);
    Log("started: mailbox " + config.profile.inbox + ", replies through " + config.profile.sender + " as " +
        config.robot.address + ", limits kept in " + config.robot.statePath);
    if (const std::string notice = TrustNotice(config); !notice.empty())
        Log(notice);
    for (const std::string& notice : config.notices)
        Log(notice);
    if (!CanRecompressImages())
        Log("built without libvips: images of lean pages are sent as fetched, not recompressed");

    for (;;) {
        std::string error;
        // LogOn runs only when no session is open. A session is kept between passes unless a pass
        // had failures.
        if (!mail.IsLoggedOn() && mail.LogOn(config.profile, &error) != MailOk) {
            Log("cannot reach the mailbox: " + error);
            // With --once an unreachable mailbox ends the run with 1. Otherwise logging on is
            // tried again after the poll interval.
            if (once)
                return 1;
        } else {
            const CRobot::PassResult result = robot.RunPass();
            // A pass that answered nothing and failed nothing logs nothing, so mails that are only
            // left alone add no line each poll.
            if (result.answered + result.failed > 0)
                Log("pass: " + std::to_string(result.answered) + " answered, " +
                    std::to_string(result.failed) + " not sent, " + std::to_string(result.leftAlone) +
                    " left alone");
            if (once)
                return result.failed > 0 || result.stateFailed ? 1 : 0;
            // A connection that failed during the pass is made afresh next time.
            if (result.failed > 0)
                mail.LogOff();
        }
        // Stops are honoured only here, between passes, so a pass always finishes. The wait lasts
        // pollSeconds each time.
        if (WaitForStop(stopSignals, config.pollSeconds))
            break;
    }
    Log("stopped");
    return 0;
}
