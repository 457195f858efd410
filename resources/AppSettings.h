// The program's settings store: company "MURO", application "Letterweb Proxy/Gateway". On Linux
// an INI file, $XDG_CONFIG_HOME/MURO/Letterweb Proxy/Gateway.conf.
#pragma once

#include "resources/Strings.h"

#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace lw {

inline QString SettingsCompany()
{
    return QStringLiteral("MURO");
}

inline QString SettingsApplication()
{
    return QString::fromUtf8(LoadString(IdsAppName));
}

inline QSettings OpenSettings()
{
    return QSettings(SettingsCompany(), SettingsApplication());
}

// Every settings key is spelled here once.

// The proxy's port, and the cache database's path.
inline QString PortKey()
{
    return QStringLiteral("Server/Port");
}
inline QString CacheKey()
{
    return QStringLiteral("Server/Cache");
}

// The mail account: its credentials and the From address.
inline QString UserNameKey()
{
    return QStringLiteral("Gateway/UserName");
}
inline QString UserPasswordKey()
{
    return QStringLiteral("Gateway/UserPassword");
}
inline QString UserAddressKey()
{
    return QStringLiteral("Gateway/UserAddress");
}
// The router the list starts with when none is stored.
inline QString DefaultRouterNameKey()
{
    return QStringLiteral("Gateway/DefaultRouterName");
}
inline QString DefaultRouterAddressKey()
{
    return QStringLiteral("Gateway/DefaultRouterAddress");
}
// The mode pages are asked in from the robot: "text" (the article alone), "lean" (the page
// without scripts and the like, images made small: the default) or "full" (every byte as served).
inline QString PageModeKey()
{
    return QStringLiteral("Gateway/PageMode");
}
inline const QStringList& PageModeNames()
{
    static const QStringList names = {QStringLiteral("text"), QStringLiteral("lean"), QStringLiteral("full")};
    return names;
}
inline QString DefaultPageMode()
{
    return QStringLiteral("lean");
}
// The setting's mode; the default when it is missing or holds no mode (the file may be edited by
// hand).
inline std::string PageModeFromSettings(const QSettings& settings)
{
    const QString mode = settings.value(PageModeKey()).toString().trimmed().toLower();
    return (PageModeNames().contains(mode) ? mode : DefaultPageMode()).toStdString();
}
// The bytes (in KB, as sent) that a page asked in text or lean mode may take with its resources:
// the robot leaves out what does not fit and the gateway stores placeholders for it.
inline QString PageBudgetKBKey()
{
    return QStringLiteral("Gateway/PageBudgetKB");
}
inline constexpr int DefaultPageBudgetKB = 100;
inline constexpr int LowestPageBudgetKB = 10;
inline constexpr int HighestPageBudgetKB = 100000;
// The setting's budget; the default when it is missing or out of range (the file may be edited
// by hand).
inline int PageBudgetKBFromSettings(const QSettings& settings)
{
    bool ok = false;
    const int budget = settings.value(PageBudgetKBKey()).toString().trimmed().toInt(&ok);
    return ok && budget >= LowestPageBudgetKB && budget <= HighestPageBudgetKB ? budget : DefaultPageBudgetKB;
}
// The section holding the router list, one entry per router and "End".
inline QString RoutersSection()
{
    return QStringLiteral("Routers");
}

// The mail profile: where replies arrive, how requests leave, extra trusted certificates, the
// network timeout in seconds, and the first step of the retry back-off in seconds.
inline QString MailSection()
{
    return QStringLiteral("Mail");
}
inline QString MailInboxKey()
{
    return QStringLiteral("Mail/Inbox");
}
inline QString MailSenderKey()
{
    return QStringLiteral("Mail/Sender");
}
inline QString MailCAFileKey()
{
    return QStringLiteral("Mail/CAFile");
}
inline QString MailTimeoutKey()
{
    return QStringLiteral("Mail/Timeout");
}
inline QString MailRetryBaseKey()
{
    return QStringLiteral("Mail/RetryBase");
}
// The largest mail of the lean road, in KiB: default 1024, lowest 32.
inline QString MailMaxMailKBKey()
{
    return QStringLiteral("Mail/MaxMailKB");
}
// The largest value the settings take: a reply mail of a gigabyte is no thin link's.
inline constexpr int HighestMaxMailKB = 1024 * 1024;

// Where the server listens and who may use it. "Listen": addresses, or "*" for every interface;
// empty means loopback (127.0.0.1 and ::1). "AllowFrom": networks in CIDR form; empty means
// loopback plus the networks of the addresses listened on.
inline QString ListenKey()
{
    return QStringLiteral("Server/Listen");
}
inline QString AllowFromKey()
{
    return QStringLiteral("Server/AllowFrom");
}
// Seconds a connection may take to send its request head, and a reply may wait for the client
// to take a byte; 0 turns the deadline off.
inline QString RequestTimeoutKey()
{
    return QStringLiteral("Server/RequestTimeout");
}
inline QString StallTimeoutKey()
{
    return QStringLiteral("Server/StallTimeout");
}
// URL patterns ("*" and "?") that are never mailed to a robot: a list setting (see SettingList).
// Missing, it holds the default of the request filter (*/favicon.ico and the like).
inline QString DontRequestKey()
{
    return QStringLiteral("Filter/DontRequest");
}
inline constexpr int DefaultRequestTimeoutSeconds = 30;
inline constexpr int DefaultStallTimeoutSeconds = 60;

// https:// pages through CONNECT. "HTTPS": "on", "off" or "auto" (the default): auto is on once
// the local certificate authority exists, which only --export-ca or "on" makes, so nothing is
// made behind the user's back and a browser without the authority sees CONNECT refused as
// before. "HTTPSPorts": the ports a tunnel may lead to.
inline QString HttpsKey()
{
    return QStringLiteral("Server/HTTPS");
}
inline QString HttpsPortsKey()
{
    return QStringLiteral("Server/HTTPSPorts");
}
inline constexpr int DefaultHttpsPort = 443;

// A list setting: an INI list ("a, b") or one text with entries separated by commas or spaces.
inline std::vector<std::string> SettingList(const QSettings& settings, const QString& key)
{
    const QVariant value = settings.value(key);
    QStringList parts;
    if (value.typeId() == QMetaType::QStringList) {
        for (const QString& item : value.toStringList())
            parts += item.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    } else {
        parts = value.toString().split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    }
    std::vector<std::string> list;
    for (const QString& part : parts)
        list.push_back(part.trimmed().toStdString());
    return list;
}

} // namespace lw
