// The robot's settings: its own store beside the gateway's, in the same conventions
// ($XDG_CONFIG_HOME/MURO/Letterweb Robot.conf, INI).
#pragma once

#include "mail/MailSystem.h"
#include "robot/Robot.h"

#include <string>
#include <vector>

class QSettings;
class QString;

namespace lw {

struct CRobotConfig
{
    CMailProfile profile{};
    CRobotSettings robot{};
    int pollSeconds = 60;
    // What the settings hold that is ignored, for the log at start (a bad line of the keys file).
    std::vector<std::string> notices{};
};

// Reads the configuration; `problems` lists every setting that is missing or wrong, in words
// that name the key. The password is read from the file "Robot/PasswordFile", which only its
// owner may read: a daemon has no desktop secret store, and the settings file is no place for it.
// The letterweb gateways' keys are read from "Robot/KeysFile", a file of the same kind.
CRobotConfig ReadRobotConfig(QSettings& settings, std::vector<std::string>& problems);

// The settings store of the robot.
inline constexpr const char* RobotOrganisation = "MURO";
inline constexpr const char* RobotApplication = "Letterweb Robot";

// The robot's settings store, named as the gateway's: Qt's native format, which on Linux is an
// INI file ending in ".conf".
QSettings OpenRobotSettings();

// Earlier versions read "Letterweb Robot.ini" beside the store's file: a line saying that such a
// file is not read and naming the one that is; empty when there is none.
std::string OldSettingsFileNotice(const QString& settingsFile);

// What the settings leave to trust, for the log at start; empty when nothing.
std::string TrustNotice(const CRobotConfig& config);

} // namespace lw
