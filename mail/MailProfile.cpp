// The mail profile: the embedded default, reading it from settings, and what can be checked
// without the network.
#include "lean/LeanReply.h"
#include "mail/MailAddress.h"
#include "mail/MailCommon.h"
#include "mail/MailSystem.h"
#include "mail/MailUrl.h"
#include "mail/Maildir.h"
#include "resources/AppSettings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

CMailProfile DefaultMailProfile()
{
    const std::string base =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/letterweb";
    CMailProfile profile;
    profile.inbox = "maildir://" + base + "/Inbox";
    profile.sender = "maildir://" + base + "/Outbox";
    return profile;
}

bool CreateMaildir(const std::string& path, std::string* error)
{
    // A relative path, or "/" alone, is refused before anything is made.
    if (path.size() < 2 || path[0] != '/') {
        PutMailError(error, "not an absolute path: \"" + path + "\"");
        return false;
    }
    // Every folder made on the way is private: mail is nobody else's business.
    const std::string full = path + "/";
    // Each prefix that ends before a slash is made in turn, starting past the leading slash: for
    // /a/b the string /a/b/ gives /a, then /a/b. The results of mkdir are not looked at, and
    // folders that already exist stay as they are. Success is judged only by IsMaildir below.
    for (auto slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1))
        ::mkdir(full.substr(0, slash).c_str(), 0700);
    for (const char* sub : {"/cur", "/new", "/tmp"})
        ::mkdir((path + sub).c_str(), 0700);
    if (!IsMaildir(path)) {
        PutMailError(error, "cannot make a Maildir of " + path);
        return false;
    }
    return true;
}

CMailProfile MailProfileFromSettings(QSettings& settings, const std::string& userName,
                                     const std::string& password, const std::string& address)
{
    const CMailProfile defaults = DefaultMailProfile();
    CMailProfile profile;
    profile.userName = userName;
    profile.password = password;
    profile.address = address;
    // Values are trimmed, so a value holding only blanks counts as missing.
    const auto read = [&settings](const QString& key) {
        return TrimBlanks(settings.value(key).toString().toStdString());
    };
    profile.inbox = read(MailInboxKey());
    if (profile.inbox.empty()) {
        profile.inbox = defaults.inbox;
        // Dropping the scheme prefix leaves the absolute path. The result is not checked here, so
        // a folder that could not be made shows up later as "not a Maildir" in CheckMailProfile or
        // LogOn.
        CreateMaildir(profile.inbox.substr(std::strlen("maildir://")));
    }
    profile.sender = read(MailSenderKey());
    if (profile.sender.empty()) {
        profile.sender = defaults.sender;
        CreateMaildir(profile.sender.substr(std::strlen("maildir://")));
    }
    profile.caFile = read(MailCAFileKey());
    bool ok = false;
    const int timeout = settings.value(MailTimeoutKey()).toInt(&ok);
    // A missing, non-numeric, zero or negative value takes the struct's default of 60 seconds.
    profile.timeoutSeconds = ok && timeout > 0 ? timeout : CMailProfile{}.timeoutSeconds;
    // A value below the lowest is raised to it: a smaller mail could not carry a request.
    const int maxMailKB = settings.value(MailMaxMailKBKey()).toInt(&ok);
    // A missing or non-positive value gives the default of 1024; a positive value below
    // lean::MinMailKB becomes lean::MinMailKB.
    profile.maxMailKB = ok && maxMailKB > 0 ? std::max(maxMailKB, lean::MinMailKB) : CMailProfile{}.maxMailKB;
    profile.pageBudgetKB = PageBudgetKBFromSettings(settings);
    return profile;
}

bool AccountNeedsPassword(const std::string& inbox, const std::string& sender, const std::string& userName)
{
    const auto schemeOf = [](const std::string& url) {
        const auto parsed = ParseMailUrl(TrimBlanks(url));
        return parsed ? parsed->scheme : std::string();
    };
    const std::string in = schemeOf(inbox);
    const std::string out = schemeOf(sender);
    return !userName.empty() && (in == "imap" || in == "imaps" || in == "pop3" || in == "pop3s" ||
                                 out == "smtp" || out == "smtps");
}

// Runs the same scheme, address, Maildir and sendmail tests as LogOn, in the same order, but
// connects nothing; the first failure found is the answer. For sendmail, only execute permission
// is tested here.
CMailResult CheckMailProfile(const CMailProfile& profile)
{
    std::string error;
    const auto inbox = ParseMailUrl(profile.inbox, &error);
    if (!inbox)
        return CMailResult(EMailResult::Failure, error);
    const auto sender = ParseMailUrl(profile.sender, &error);
    if (!sender)
        return CMailResult(EMailResult::Failure, error);
    const std::string& in = inbox->scheme;
    const std::string& out = sender->scheme;
    const bool remoteInbox = in == "imap" || in == "imaps" || in == "pop3" || in == "pop3s";
    if (!remoteInbox && in != "maildir")
        return CMailResult(EMailResult::Failure, "unknown inbox scheme \"" + in + "\"");
    if (out != "smtp" && out != "smtps" && out != "sendmail" && out != "maildir")
        return CMailResult(EMailResult::Failure, "unknown sender scheme \"" + out + "\"");
    if (!profile.address.empty() && !IsValidMailAddress(profile.address))
        return CMailResult(EMailResult::Failure, "not a valid From address: \"" + profile.address + "\"");
    if (in == "maildir" && !IsMaildir(inbox->path))
        return CMailResult(EMailResult::Failure,
                           "inbox " + inbox->path + " is not a Maildir (cur, new, tmp)");
    if (out == "maildir" && !IsMaildir(sender->path))
        return CMailResult(EMailResult::Failure,
                           "outbox " + sender->path + " is not a Maildir (cur, new, tmp)");
    if (out == "sendmail" && ::access(sender->path.c_str(), X_OK) != 0)
        return CMailResult(EMailResult::Failure, "no sendmail program at " + sender->path);
    // An IMAP or POP3 inbox needs both a user name and a password. An SMTP sender with no user
    // name logs on without an account, so it needs a password only once a user name is given.
    if (remoteInbox && (profile.userName.empty() || profile.password.empty()))
        return CMailResult(EMailResult::LogOnFailure,
                           "the inbox " + in + "://" + inbox->host + " needs a user name and password");
    if ((out == "smtp" || out == "smtps") && !profile.userName.empty() && profile.password.empty())
        return CMailResult(EMailResult::LogOnFailure,
                           "the sender " + out + "://" + sender->host + " needs a password");
    return EMailResult::Ok;
}

} // namespace lw
