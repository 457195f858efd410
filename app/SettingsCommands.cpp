/*
 * Carries out the headless settings commands on a QSettings store. RunSettingsCommand picks the
 * form by its option and its exact argument count. The router forms build a CRouterList over the
 * store, change it and Save it. --set goes through CheckSetting, which validates the value for its
 * key and turns it into the form to store; SetValue then writes and syncs it. Refusals appear on
 * the message sink with status 1, and only listings and the router key reach the output stream.
 */
#include "app/SettingsCommands.h"

#include "app/HttpsSetting.h"
#include "app/RouterKeyText.h"
#include "cache/CacheDatabase.h"
#include "lean/LeanReply.h"
#include "mail/MailSystem.h"
#include "mail/RouterList.h"
#include "mail/RouterTypes.h"
#include "resources/AppSettings.h"
#include "resources/Messages.h"
#include "resources/QtText.h"
#include "resources/Strings.h"
#include "server/NetAddress.h"

#include <QRegularExpression>

namespace lw {
namespace {

std::string Text(int id)
{
    return std::string(LoadString(id));
}

// Every refusal passes through here, so a refused command always exits with 1.
int Refuse(CMessageSink& messages, const std::string& text)
{
    messages.ShowMessage(text, MessageIcon::None);
    return 1;
}

// args holds the option, then the name, type, address and return address; RunSettingsCommand only
// calls this with exactly five entries.
int AddRouter(const QStringList& args, QSettings& settings, CMessageSink& messages)
{
    // The Add Router dialog's checks, in its order, on the texts as given.
    const QString& name = args[1];
    const QString& type = args[2];
    const QString& address = args[3];
    const QString& returnAddress = args[4];
    // The limit is checked on the name as given, blanks included, and the limit's value replaces
    // "%1" in the message.
    if (name.size() > CRouterList::MaxNameLength) {
        std::string text = Text(IdsTextTooLong);
        text.replace(text.find("%1"), 2, std::to_string(CRouterList::MaxNameLength));
        return Refuse(messages, text);
    }
    if (name.isEmpty())
        return Refuse(messages, Text(IdsRouterNameMissing));
    if (address.isEmpty() || returnAddress.isEmpty())
        return Refuse(messages, Text(IdsRouterAddressMissing));
    if (type.isEmpty())
        return Refuse(messages, Text(IdsRouterTypeMissing));
    CRouterList routers(settings, messages);
    // The duplicate check and the stored router both use the trimmed name.
    const std::string trimmedName = ToStd(name.trimmed());
    if (routers.FindRouter(trimmedName) != nullptr)
        return Refuse(messages, Text(IdsRouterNameTaken));
    // A keys file that others may read is said before anything changes: the key of a new router
    // must not go where it would be no secret.
    if (std::string why; HasKey(ToStd(type)) && !routers.Keys().Find(trimmedName, &why) && !why.empty())
        return Refuse(messages, Text(IdsRouterNotCreated) + " " + why);
    // A null router gets the list of known types and the rule about semicolons as its explanation.
    if (routers.AddRouter(ToStd(type), trimmedName, ToStd(address.trimmed()),
                          ToStd(returnAddress.trimmed())) == nullptr)
        return Refuse(messages, Text(IdsRouterNotCreated) + " (types: " + RouterTypesText() +
                                    "; no \";\" in any field)");
    // The list is saved only after a successful add.
    routers.Save();
    return 0;
}

// The key alone on its line, for the robot's keys file; nothing on standard output otherwise.
int PrintRouterKey(const QString& name, QSettings& settings, CMessageSink& messages, std::ostream& out)
{
    // A const list: printing a key changes nothing in the store.
    const CRouterList routers(settings, messages);
    std::string why;
    // When there is no key, RouterKeyText explains why, and that text goes to the sink, never to
    // `out`.
    const std::optional<std::string> key = RouterKeyText(routers, ToStd(name), why);
    if (!key)
        return Refuse(messages, why);
    // The key and a newline only, so the output can be appended to a keys file as printed.
    out << *key << '\n';
    return 0;
}

int ListRouters(QSettings& settings, CMessageSink& messages, std::ostream& out)
{
    // One line per router: "* " marks the active one and two spaces mark the others, then name,
    // type, address and return address, separated by tabs.
    CRouterList routers(settings, messages);
    const CRouter* active = routers.GetActiveRouter();
    for (const CRouter* router : routers.Routers())
        out << (router == active ? "* " : "  ") << router->Name() << '\t' << router->GetType() << '\t'
            << router->Address() << '\t' << router->ReturnAddress() << '\n';
    return 0;
}

// The entries of a list value: separated by commas or white space.
std::vector<std::string> ListEntries(const QString& value)
{
    std::vector<std::string> entries;
    // For example, "a, b  c" gives a, b and c; SkipEmptyParts drops empty pieces, so " , " gives
    // no entries at all.
    for (const QString& entry :
         value.split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts))
        entries.push_back(ToStd(entry));
    return entries;
}

QString JoinEntries(const std::vector<std::string>& entries)
{
    // The stored form always uses comma and space, so "a b,c" is kept as "a, b, c".
    QStringList list;
    for (const std::string& entry : entries)
        list << ToQt(entry);
    return list.join(QStringLiteral(", "));
}

CSettingCheck Refused(std::string text)
{
    // The invalid QVariant is never stored; Accepted looks only at the text.
    return {QVariant(), std::move(text)};
}

} // namespace

// Each branch either refuses or replaces `stored`. A settable key that matches no branch keeps the
// value as the text given.
CSettingCheck CheckSetting(const QString& key, const QString& value, QSettings& settings)
{
    // An unknown key is refused with the full list of settable keys.
    if (!SettableKeys().contains(key))
        return Refused("Unknown setting " + ToStd(key) + ". Settings that can be set: " +
                       ToStd(SettableKeys().join(QStringLiteral(", "))) + ".");
    QVariant stored = value;
    if (key == PortKey()) {
        // The shape is checked first, so "-1" or "80x" get the not-a-positive-integer text.
        // ParsePort then refuses "0" or "123456" with the can't-listen text.
        static const QRegularExpression number(QStringLiteral("^[ \\t]*[0-9]+[ \\t]*$"));
        if (!number.match(value).hasMatch())
            return Refused(Text(IdsNotPositiveInteger) + " (" + ToStd(key) + ": \"" + ToStd(value) + "\")");
        const std::optional<int> port = ParsePort(value);
        if (!port)
            return Refused(FormatText(LoadString(IdsCantListen), {ToStd(value.trimmed())}) +
                           " A port is a number from 1 to 65535.");
        // The port is stored as an int, not as the text typed.
        stored = *port;
    } else if (key == PageModeKey()) {
        // "Full " becomes "full" both for the check and in the store.
        const QString mode = value.trimmed().toLower();
        if (!PageModeNames().contains(mode))
            return Refused(ToStd(key) + " is text, lean or full, not \"" + ToStd(value) + "\".");
        stored = mode;
    } else if (key == HttpsKey()) {
        const std::optional<HttpsMode> mode = ParseHttpsMode(value);
        // A blank value is refused even if ParseHttpsMode accepts it. Any accepted spelling is
        // stored as HttpsModeName's canonical name.
        if (!mode || value.trimmed().isEmpty())
            return Refused(ToStd(key) + " is on, off or auto, not \"" + ToStd(value) + "\".");
        stored = QString::fromLatin1(HttpsModeName(*mode));
    } else if (key == ListenKey()) {
        // Empty: loopback again. "*": every interface.
        const std::vector<std::string> entries = ListEntries(value);
        for (const std::string& entry : entries)
            if (entry != "*" && !CNetAddress::Parse(entry))
                return Refused(ToStd(key) +
                               " is a list of addresses (such as \"127.0.0.1, 192.168.1.5\") or " +
                               "\"*\" for every interface; not an address: " + entry);
        stored = JoinEntries(entries);
    } else if (key == AllowFromKey()) {
        const std::vector<std::string> entries = ListEntries(value);
        // Every entry must be address/bits, and the first bad one is named; an empty value is
        // accepted as empty text.
        for (const std::string& entry : entries)
            if (!CNetwork::Parse(entry))
                return Refused(ToStd(key) + " is a list of networks (address/bits, such as " +
                               "\"192.168.1.0/24\"); not a network: " + entry);
        stored = JoinEntries(entries);
    } else if (key == DontRequestKey()) {
        // Patterns are taken as written; an empty list mails everything.
        stored = JoinEntries(ListEntries(value));
    } else if (key == RequestTimeoutKey() || key == StallTimeoutKey()) {
        // At most six digits, so the largest value is 999999 seconds; "0" is accepted.
        static const QRegularExpression number(QStringLiteral("^[ \\t]*[0-9]{1,6}[ \\t]*$"));
        if (!number.match(value).hasMatch())
            return Refused(ToStd(key) + " is a number of seconds (0 turns the deadline off), not \"" +
                           ToStd(value) + "\".");
        stored = value.trimmed().toInt();
    } else if (key == HttpsPortsKey()) {
        const std::vector<std::string> entries = ListEntries(value);
        QStringList ports;
        std::vector<std::string> invalid;
        // ParseHttpsPorts returns the valid ports and collects the rest in `invalid`. An empty
        // list, or any invalid entry, refuses the whole value and names only the first invalid
        // one.
        for (int port : ParseHttpsPorts(entries, &invalid))
            ports << QString::number(port);
        if (entries.empty() || !invalid.empty())
            return Refused(ToStd(key) + " is a list of ports from 1 to 65535, such as \"443, 8443\"" +
                           (invalid.empty() ? std::string(".") : "; not a port: " + invalid.front()));
        // One text, so that --show-settings shows it as it would show a single port.
        stored = ports.join(QStringLiteral(", "));
    } else if (key == CacheKey()) {
        // The path is accepted only if the database opens now. It is stored as the text given, and
        // the refusal adds the command that creates it.
        CCacheDatabase database;
        std::string error;
        if (!database.Open(ToStd(value), &error))
            return Refused(error + "\nCreate it with: letterweb --create-cache " + ToStd(value));
    } else if (key == MailMaxMailKBKey()) {
        bool ok = false;
        const int kilobytes = value.trimmed().toInt(&ok);
        // Both bounds are inclusive; text that is not a number leaves ok false and is refused.
        if (!ok || kilobytes < lean::MinMailKB || kilobytes > HighestMaxMailKB)
            return Refused(
                FormatText(LoadString(IdsMaxMailKBRange), {ToStd(key), std::to_string(lean::MinMailKB),
                                                           std::to_string(HighestMaxMailKB), ToStd(value)}));
        stored = kilobytes;
    } else if (key == PageBudgetKBKey()) {
        bool ok = false;
        const int kilobytes = value.trimmed().toInt(&ok);
        if (!ok || kilobytes < LowestPageBudgetKB || kilobytes > HighestPageBudgetKB)
            return Refused(FormatText(LoadString(IdsPageBudgetKBRange),
                                      {ToStd(key), std::to_string(LowestPageBudgetKB),
                                       std::to_string(HighestPageBudgetKB), ToStd(value)}));
        stored = kilobytes;
    } else if (key == MailTimeoutKey()) {
        bool ok = false;
        const int seconds = value.trimmed().toInt(&ok);
        // Unlike the request and stall timeouts, 0 is refused here.
        if (!ok || seconds <= 0)
            return Refused(Text(IdsNotPositiveInteger) + " (" + ToStd(key) + ": \"" + ToStd(value) + "\")");
        stored = seconds;
    } else if (key.startsWith(MailSection() + QLatin1Char('/')) || key == UserAddressKey()) {
        // What the mail layer can check without the network: schemes, paths, the From address.
        const QString previous = settings.value(key).toString();
        settings.setValue(key, value);
        CMailProfile profile =
            MailProfileFromSettings(settings, ToStd(settings.value(UserNameKey()).toString()), "-",
                                    ToStd(settings.value(UserAddressKey()).toString()));
        const CMailResult check = CheckMailProfile(profile);
        const bool refused = check == EMailResult::Failure;
        // The previous state is restored before the refusal is returned, so both paths leave the
        // store as it was. A key that was absent is removed again, not left empty.
        if (previous.isNull())
            settings.remove(key);
        else
            settings.setValue(key, previous);
        if (refused)
            return Refused(check.text);
    }
    // Accepted: the converted value with an empty refusal.
    return {stored, {}};
}

namespace {

int SetValue(const QString& key, const QString& value, QSettings& settings, CMessageSink& messages)
{
    // Nothing is written unless the check accepts the value.
    const CSettingCheck check = CheckSetting(key, value, settings);
    if (!check.Accepted())
        return Refuse(messages, check.refusal);
    settings.setValue(key, check.stored);
    // sync flushes the value, so the file holds it by the time the command exits.
    settings.sync();
    return 0;
}

void ShowSettings(QSettings& settings, std::ostream& out)
{
    // Keys are printed in SettableKeys order, and a key with no value prints "(default)".
    for (const QString& key : SettableKeys()) {
        const QVariant value = settings.value(key);
        out << ToStd(key) << '=' << (value.isValid() ? ToStd(value.toString()) : std::string("(default)"))
            << '\n';
    }
    // The password itself is never printed, only whether the settings file holds one.
    out << ToStd(UserPasswordKey()) << "="
        << (settings.contains(UserPasswordKey()) ? "(in the settings file)" : "(secret store or none)")
        << '\n';
}

} // namespace

const QStringList& SettableKeys()
{
    // This order is the order --show-settings prints and the unknown-key refusal lists.
    static const QStringList keys = {
        PortKey(),
        CacheKey(),
        ListenKey(),
        AllowFromKey(),
        RequestTimeoutKey(),
        StallTimeoutKey(),
        HttpsKey(),
        HttpsPortsKey(),
        DontRequestKey(),
        UserNameKey(),
        UserAddressKey(),
        MailInboxKey(),
        MailSenderKey(),
        MailCAFileKey(),
        MailTimeoutKey(),
        MailMaxMailKBKey(),
        PageModeKey(),
        PageBudgetKBKey(),
        DefaultRouterNameKey(),
        DefaultRouterAddressKey(),
    };
    return keys;
}

bool IsSettingsCommand(const QString& option)
{
    static const QStringList options = {
        QStringLiteral("--list-routers"),  QStringLiteral("--add-router"),
        QStringLiteral("--delete-router"), QStringLiteral("--activate-router"),
        QStringLiteral("--show-settings"), QStringLiteral("--set"),
        QStringLiteral("--router-key")};
    return options.contains(option);
}

// Of the settings commands, these three never call setValue or Save.
bool IsReadingSettingsCommand(const QString& option)
{
    return option == QStringLiteral("--list-routers") || option == QStringLiteral("--show-settings") ||
           option == QStringLiteral("--router-key");
}

// For example, " 8080 " gives 8080 and "080" gives 80. "0" and "65536" fail the range check, and
// "123456" fails the five-digit pattern.
std::optional<int> ParsePort(const QString& text)
{
    static const QRegularExpression number(QStringLiteral("^[ \\t]*([0-9]{1,5})[ \\t]*$"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const int port = match.captured(1).toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

int RunSettingsCommand(const QStringList& args, QSettings& settings, CMessageSink& messages,
                       std::ostream& out)
{
    // An empty args yields an empty option, which falls through to the wrong-arguments message.
    const QString option = args.value(0);
    // arity(n) means exactly n arguments after the option; any other count reaches the end and
    // returns 2.
    const auto arity = [&args](int count) { return args.size() == count + 1; };
    if (option == QStringLiteral("--list-routers") && arity(0))
        return ListRouters(settings, messages, out);
    if (option == QStringLiteral("--show-settings") && arity(0)) {
        ShowSettings(settings, out);
        return 0;
    }
    if (option == QStringLiteral("--add-router") && arity(4))
        return AddRouter(args, settings, messages);
    if (option == QStringLiteral("--router-key") && arity(1))
        return PrintRouterKey(args[1], settings, messages, out);
    if (option == QStringLiteral("--delete-router") && arity(1)) {
        CRouterList routers(settings, messages);
        // The message depends on whether the name is still found after the failed delete.
        if (!routers.DeleteRouter(ToStd(args[1])))
            return Refuse(messages, Text(IdsRouterNotDeleted) +
                                        (routers.FindRouter(ToStd(args[1])) != nullptr
                                             ? " It is the active router: activate another first."
                                             : " There is no router of that name."));
        routers.Save();
        return 0;
    }
    if (option == QStringLiteral("--activate-router") && arity(1)) {
        CRouterList routers(settings, messages);
        if (!routers.SetActiveRouter(ToStd(args[1])))
            return Refuse(messages, "There is no router named " + ToStd(args[1]) + ".");
        routers.Save();
        return 0;
    }
    if (option == QStringLiteral("--set") && arity(2))
        return SetValue(args[1], args[2], settings, messages);
    // An unknown option and a wrong count both end here with status 2.
    messages.ShowMessage("Wrong arguments for " + ToStd(option) + "; see letterweb --help.",
                         MessageIcon::None);
    return 2;
}

} // namespace lw
