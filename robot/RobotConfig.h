// The robot's settings: its own store beside the gateway's, in the same INI conventions
// ($XDG_CONFIG_HOME/MURO/Letterweb Robot.ini).
#pragma once

#include "mail/MailSystem.h"
#include "robot/Robot.h"

#include <string>
#include <vector>

class QSettings;

namespace lw {

struct CRobotConfig
{
    CMailProfile profile{};
    CRobotSettings robot{};
    int pollSeconds = 60;
};

// Reads the configuration; `problems` lists every setting that is missing or wrong, in words
// that name the key. The password is read from the file "Robot/PasswordFile", which only its
// owner may read: a daemon has no desktop secret store, and the settings file is no place for it.
CRobotConfig ReadRobotConfig(QSettings& settings, std::vector<std::string>& problems);

// The settings store of the robot.
inline constexpr const char* RobotOrganisation = "MURO";
inline constexpr const char* RobotApplication = "Letterweb Robot";

} // namespace lw
