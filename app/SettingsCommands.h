// Configuring a gateway without a desktop: the command-line forms that do what the options
// sheet does, on the settings store, with its checks and its messages.
//
//   --list-routers
//   --add-router NAME TYPE ADDRESS RETURNED-ADDRESS
//   --delete-router NAME
//   --activate-router NAME
//   --router-key NAME        the key of a letterweb router, alone on one line
//   --show-settings
//   --set KEY VALUE          KEY one of SettableKeys()
//
// Refusals go to the message sink (standard error when run) and give exit status 1; a wrong
// number of arguments gives 2.
#pragma once

#include <QSettings>
#include <QStringList>
#include <optional>
#include <ostream>
#include <string>

namespace lw {

class CMessageSink;

// The settings that --set may change, as "Section/Key".
const QStringList& SettableKeys();

// A value for one of SettableKeys() as --set and the options sheet check it: the form to store,
// or the text that refuses it. Mail keys are checked together with the rest of the stored
// profile in `settings`, which is left as it was.
struct CSettingCheck
{
    QVariant stored;
    std::string refusal; // empty when accepted
    bool Accepted() const { return refusal.empty(); }
};
CSettingCheck CheckSetting(const QString& key, const QString& value, QSettings& settings);

// Whether `option` starts one of the forms above.
bool IsSettingsCommand(const QString& option);
// TRUE for the settings commands that only read (a running Letterweb has nothing to reload, and
// their output is theirs alone: --router-key's key goes into a keys file as printed).
bool IsReadingSettingsCommand(const QString& option);

// Runs the form that starts at args[0] on `settings`: the exit status. Listings go to `out`.
int RunSettingsCommand(const QStringList& args, QSettings& settings, CMessageSink& messages,
                       std::ostream& out);

// A port as the settings or a configuration file may hold it: a decimal number from 1 to 65535,
// blanks around it allowed. Nothing for anything else.
std::optional<int> ParsePort(const QString& text);

} // namespace lw
