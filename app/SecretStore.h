// The mail password in the desktop's secret service (Secret Service through QtKeychain), never in
// the settings file. Where no secret service runs, the password lives for this run only.
#pragma once

#include <QString>
#include <optional>

namespace lw {

class CSecretStore
{
public:
    // The stored secret; nullopt when none is stored or no secret service answers.
    static std::optional<QString> Read(const QString& key);
    // TRUE when the secret service took it. An empty secret deletes the entry.
    static bool Write(const QString& key, const QString& secret);
};

} // namespace lw
