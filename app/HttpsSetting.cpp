/*
 * Parses the HTTPS mode and port settings, names the authority's folder, and writes the
 * authority's certificate out. CHttpsAuthorityOwner::Read uses the two parsers and
 * AuthorityFolder; ExportAuthority loads the authority with creation allowed, so it works before
 * any Read has made one.
 */
#include "app/HttpsSetting.h"

#include "app/SettingsCommands.h"
#include "resources/AppSettings.h"
#include "tls/LocalAuthority.h"
#include "tls/TlsEngine.h"

#include <QSaveFile>
#include <QStandardPaths>
#include <sys/stat.h>

namespace lw {

std::optional<HttpsMode> ParseHttpsMode(const QString& text)
{
    // Case and surrounding spaces do not count: " On " parses as On.
    const QString word = text.trimmed().toLower();
    if (word.isEmpty() || word == QStringLiteral("auto"))
        return HttpsMode::Auto;
    for (const char* on : {"on", "yes", "true", "1"})
        if (word == QLatin1String(on))
            return HttpsMode::On;
    for (const char* off : {"off", "no", "false", "0"})
        if (word == QLatin1String(off))
            return HttpsMode::Off;
    return std::nullopt;
}

const char* HttpsModeName(HttpsMode mode)
{
    switch (mode) {
    case HttpsMode::On:
        return "on";
    case HttpsMode::Off:
        return "off";
    case HttpsMode::Auto:
        break;
    }
    return "auto";
}

std::set<int> ParseHttpsPorts(const std::vector<std::string>& entries, std::vector<std::string>* invalid)
{
    std::set<int> ports;
    for (const std::string& entry : entries) {
        if (const std::optional<int> port = ParsePort(QString::fromStdString(entry)))
            ports.insert(*port);
        else if (invalid != nullptr)
            invalid->push_back(entry);
    }
    // Tested on the input, not the result: entries that are all invalid give an empty set, so no
    // port is allowed, while no entries at all give the default.
    if (entries.empty())
        ports.insert(DefaultHttpsPort);
    return ports;
}

std::string AuthorityFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/letterweb";
}

bool ExportAuthority(const std::string& folder, const std::string& file, std::ostream& out, bool* created,
                     std::string* error)
{
    struct stat info
    {};
    // Checked before loading, since loading with creation on makes the files; lstat counts a
    // dangling symbolic link as existing too.
    const bool existed = ::lstat((folder + "/" + CLocalAuthority::CertificateFileName).c_str(), &info) == 0;
    const LocalAuthorityPtr authority = LoadLocalAuthority(folder, true, error);
    if (!authority)
        return false;
    if (created != nullptr)
        *created = !existed;
    const std::string& pem = authority->CertificatePem();
    if (file.empty()) {
        out << pem;
        out.flush();
        // The stream's state after flushing tells whether writing to it failed.
        return static_cast<bool>(out);
    }
    // Whole or not at all: a browser importing a half-written file would report a puzzling error.
    QSaveFile target(QString::fromStdString(file));
    // QSaveFile writes to a temporary file and commit renames it into place, so a failure at any
    // of these steps leaves the target untouched.
    if (!target.open(QIODevice::WriteOnly) ||
        target.write(pem.data(), static_cast<qint64>(pem.size())) != static_cast<qint64>(pem.size()) ||
        !target.commit()) {
        if (error != nullptr)
            *error = file + ": " + target.errorString().toStdString();
        return false;
    }
    return true;
}

} // namespace lw
