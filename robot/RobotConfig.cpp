/*
 * Reads the robot's configuration from a QSettings store into a CRobotConfig, and collects every
 * missing or wrong setting as a line in `problems` instead of stopping at the first one. Small
 * helpers read trimmed text, lists split by commas or spaces, and whole numbers with a lower
 * bound. Secrets come from files read through ReadOwnerOnlyFile. Beside the reader, the file opens
 * the robot's native-format store and words two notices for the start log: an older INI file that
 * is no longer read, and a From address that no mail server vouches for.
 */
#include "robot/RobotConfig.h"

#include "robot/OwnerOnlyFile.h"
#include "robot/PageMode.h"
#include "robot/RobotKeys.h"
#include "robot/RobotState.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <optional>

namespace lw {
namespace {

// The byte bound handed to ReadOwnerOnlyFile for the password file.
constexpr std::size_t MaxPasswordBytes = 1024;

std::string Text(QSettings& settings, const char* key)
{
    // An INI value with a comma reads as a list: kept whole, so that it is checked, not lost.
    const QVariant value = settings.value(QString::fromLatin1(key));
    // For example, Robot/TrustedAuthServ=mx, example reads as the list "mx" and "example". Joined
    // again it holds a space, so the check on that key reports it instead of keeping one half.
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", ")).trimmed().toStdString();
    return value.toString().trimmed().toStdString();
}

std::vector<std::string> List(QSettings& settings, const char* key)
{
    std::vector<std::string> out;
    // A plain value gives a one-item list, so "a@x b@y, @z" arrives as the items "a@x b@y" and
    // "@z" and leaves here as three entries.
    for (const QString& item : settings.value(QString::fromLatin1(key)).toStringList()) {
        // A hand-written "a b, c" is read as one or more items; spaces separate too.
        for (const QString& word : item.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            out.push_back(word.trimmed().toStdString());
    }
    return out;
}

int Number(QSettings& settings, const char* key, int fallback, int lowest, std::vector<std::string>& problems)
{
    const QVariant value = settings.value(QString::fromLatin1(key));
    // An absent key quietly takes the fallback. A key that is present but empty fails toInt and is
    // reported.
    if (!value.isValid())
        return fallback;
    bool ok = false;
    const int number = value.toString().trimmed().toInt(&ok);
    // Text, overflow and values under the bound are all reported, and the fallback is used:
    // Robot/RequestsPerHour=0 with a lowest of 1 yields a problem and 30.
    if (!ok || number < lowest) {
        problems.push_back(std::string(key) + " must be a whole number of at least " +
                           std::to_string(lowest) + ", not '" + value.toString().toStdString() + "'");
        return fallback;
    }
    return number;
}

bool ReadSecretFile(const std::string& path, std::string& secret, std::string& problem)
{
    if (!ReadOwnerOnlyFile("Robot/PasswordFile", path, MaxPasswordBytes, secret, problem))
        return false;
    // Only trailing CR and LF are cut, so a file saved with a final newline gives the password
    // alone. Spaces stay part of it.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    return true;
}

} // namespace

CRobotConfig ReadRobotConfig(QSettings& settings, std::vector<std::string>& problems)
{
    CRobotConfig config;
    config.profile.inbox = Text(settings, "Mail/Inbox");
    config.profile.sender = Text(settings, "Mail/Sender");
    config.profile.caFile = Text(settings, "Mail/CAFile");
    config.profile.timeoutSeconds = Number(settings, "Mail/Timeout", 60, 1, problems);
    if (config.profile.inbox.empty())
        problems.push_back("Mail/Inbox is not set: the mailbox the requests arrive in (imap://, imaps://, "
                           "pop3://, pop3s://host[:port] or maildir:///path)");
    if (config.profile.sender.empty())
        problems.push_back("Mail/Sender is not set: how replies are sent (smtp://, smtps://host[:port], "
                           "sendmail:///path or maildir:///path)");

    config.robot.address = Text(settings, "Robot/Address");
    // Only the presence of an '@' is checked here.
    if (config.robot.address.empty() || config.robot.address.find('@') == std::string::npos)
        problems.push_back("Robot/Address must be the robot's own mail address");
    // Replies are sent from the robot's address, so the mail profile carries the same one.
    config.profile.address = config.robot.address;
    config.profile.userName = Text(settings, "Robot/UserName");
    // The password file is optional: without it the password stays empty and no problem is raised.
    if (const std::string path = Text(settings, "Robot/PasswordFile"); !path.empty()) {
        std::string problem;
        if (!ReadSecretFile(path, config.profile.password, problem))
            problems.push_back(problem);
    }

    // An unreadable keys file is a problem. Bad lines only become notices, so the good keys still
    // work.
    if (const std::string path = Text(settings, "Robot/KeysFile"); !path.empty()) {
        std::string problem;
        std::vector<std::string> badLines;
        if (!ReadRobotKeysFile(path, config.robot.keys, badLines, problem))
            problems.push_back(problem);
        for (const std::string& line : badLines)
            config.notices.push_back("Robot/KeysFile " + path + " " + line + ": the line is ignored");
    }

    // The inbox URL doubles as the robot's mailbox, under which the mails left alone are
    // remembered.
    config.robot.mailbox = config.profile.inbox;
    config.robot.allowSenders = List(settings, "Robot/AllowSenders");
    config.robot.trustedAuthServ = Text(settings, "Robot/TrustedAuthServ");
    // The authserv-id must be one token. A space, tab, semicolon, parenthesis or quote means more
    // than the id was pasted.
    if (config.robot.trustedAuthServ.find_first_of(" \t;()\"") != std::string::npos)
        problems.push_back("Robot/TrustedAuthServ must be the authserv-id alone (the first word of the "
                           "mail server's Authentication-Results), not '" +
                           config.robot.trustedAuthServ + "'");
    if (config.robot.allowSenders.empty())
        problems.push_back(
            "Robot/AllowSenders is empty: list the addresses (or @domains) the robot may answer");
    config.robot.requestsPerHour = Number(settings, "Robot/RequestsPerHour", 30, 1, problems);
    // The KB value is scaled to bytes in 64 bits. A value of 0 is allowed, and the default 20480
    // KB gives 20 MB.
    config.robot.bytesPerDay =
        static_cast<std::uint64_t>(Number(settings, "Robot/MaxKBPerDay", 20 * 1024, 0, problems)) * 1024;
    config.robot.fetch.openHosts = List(settings, "Robot/OpenHosts");
    config.robot.fetch.totalTimeoutSeconds = Number(settings, "Robot/FetchTimeout", 120, 1, problems);
    // The default of 10240 KB gives a 10 MB page bound.
    config.robot.fetch.maxBytes =
        static_cast<std::size_t>(Number(settings, "Robot/MaxPageKB", 10 * 1024, 1, problems)) * 1024;
    // This value is not checked and adds no problem.
    config.robot.sendResources = settings.value(QStringLiteral("Robot/SendResources"), true).toBool();
    config.robot.resourceBudget =
        static_cast<std::size_t>(Number(settings, "Robot/ResourceBudgetKB", 300, 0, problems)) * 1024;
    // When unset, the shrink settings keep their own default mode.
    if (const std::string mode = Text(settings, "Robot/DefaultMode"); !mode.empty()) {
        if (const std::optional<EPageMode> parsed = ParsePageMode(mode))
            config.robot.shrink.defaultMode = *parsed;
        else
            problems.push_back("Robot/DefaultMode must be text, lean or full, not '" + mode + "'");
    }
    config.robot.shrink.imageMaxWidth = Number(settings, "Robot/ImageMaxWidth", 800, 16, problems);
    config.robot.shrink.imageQuality = Number(settings, "Robot/ImageQuality", 60, 1, problems);
    // Number bounds only from below, so the upper bound of the quality is checked here and falls
    // back to 60.
    if (config.robot.shrink.imageQuality > 100) {
        problems.push_back("Robot/ImageQuality must be at most 100");
        config.robot.shrink.imageQuality = 60;
    }
    config.robot.sentStoreDays = Number(settings, "Robot/SentStoreDays", DefaultSentStoreDays, 1, problems);
    // A value of 0 is allowed: then no page bodies are kept.
    config.robot.sentStoreMB = Number(settings, "Robot/SentStoreMB", DefaultSentStoreMB, 0, problems);
    config.pollSeconds = Number(settings, "Robot/PollSeconds", 60, 1, problems);
    // The state path is not a setting: it is always the default place.
    config.robot.statePath = DefaultRobotStatePath();
    return config;
}

QSettings OpenRobotSettings()
{
    // Returned as a prvalue, which C++17 builds in place; QSettings, being a QObject, cannot be
    // copied.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(RobotOrganisation),
                     QString::fromLatin1(RobotApplication));
}

std::string OldSettingsFileNotice(const QString& settingsFile)
{
    const QFileInfo current(settingsFile);
    // For ".../MURO/Letterweb Robot.conf" this gives ".../MURO/Letterweb Robot.ini" in the same
    // folder.
    const QString old =
        current.path() + QLatin1Char('/') + QString::fromLatin1(RobotApplication) + QStringLiteral(".ini");
    // There is nothing to say when the store itself is that file or when no such file exists.
    if (old == settingsFile || !QFileInfo::exists(old))
        return {};
    return "the settings file " + old.toStdString() + " is not read: the settings are read from " +
           settingsFile.toStdString();
}

std::string TrustNotice(const CRobotConfig& config)
{
    if (!config.robot.trustedAuthServ.empty())
        return {};
    return "Robot/TrustedAuthServ is not set: a request is taken to come from the address in its "
           "From line, which anybody can write";
}

} // namespace lw
