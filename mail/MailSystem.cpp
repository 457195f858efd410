#include "MailSystem.h"

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vmime/contentDispositionField.hpp>
#include <vmime/contentTypeField.hpp>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/smtp/SMTPExceptions.hpp>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/vmime.hpp>

namespace lw {
namespace {

// Ids travel through the session in 512-byte buffers, as Simple MAPI's long identifiers did.
constexpr std::size_t MaxIdLength = 511;
constexpr std::size_t MaxAddressLength = 254;
constexpr std::size_t MaxHeaderBytes = 1024 * 1024;

int Fail(std::string* error, int code, const std::string& text)
{
    if (error != nullptr)
        *error = text;
    return code;
}

std::string FromQ(const QString& text)
{
    return text.toStdString();
}

QString ToQ(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// vmime chains the lower-level cause; both halves help the user ("connection error: timed out").
std::string Describe(const std::exception& e)
{
    const auto* v = dynamic_cast<const vmime::exception*>(&e);
    if (v == nullptr)
        return e.what();
    std::string text = std::string(v->name()) + ": " + v->what();
    for (const vmime::exception* other = v->other(); other != nullptr; other = other->other())
        text += "; " + std::string(other->name()) + ": " + other->what();
    return text;
}

// Failures of the connection itself, after which the session must be opened again.
bool IsConnectionProblem(const std::exception& e)
{
    return dynamic_cast<const vmime::exceptions::socket_exception*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::operation_timed_out*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::not_connected*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_greeting_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::tls_exception*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::authentication_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::security::cert::certificateException*>(&e) != nullptr;
}

// Failures that say nothing about the profile: the server was not reached or stopped answering.
bool IsReachProblem(const std::exception& e)
{
    return dynamic_cast<const vmime::exceptions::socket_exception*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_error*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::operation_timed_out*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::not_connected*>(&e) != nullptr ||
           dynamic_cast<const vmime::exceptions::connection_greeting_error*>(&e) != nullptr;
}

// What the user is told: the server's own words where it gave some, else the library's account
// of what went wrong with the connection.
std::string Reason(const std::exception& e)
{
    if (const auto* smtp = dynamic_cast<const vmime::net::smtp::SMTPCommandError*>(&e))
        return "the server answered " + std::to_string(smtp->statusCode()) + " " + Trim(smtp->response());
    if (const auto* command = dynamic_cast<const vmime::exceptions::command_error*>(&e))
        return "the server answered " + Trim(command->response());
    if (dynamic_cast<const vmime::exceptions::operation_timed_out*>(&e) != nullptr)
        return "no answer from the server in time";
    if (dynamic_cast<const vmime::exceptions::authentication_error*>(&e) != nullptr)
        return "log-on refused: " +
               Trim(static_cast<const vmime::exceptions::authentication_error&>(e).response());
    return Describe(e);
}

// ---- profile URLs

struct CMailUrl
{
    std::string scheme{};
    std::string host{};
    int port = 0; // 0: the protocol's default
    std::string path{};
};

bool IsHostChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// scheme://host[:port][/] for servers, scheme:///absolute/path for local stores. The path is
// taken as it is written (the embedded profile pastes a plain path behind "maildir://").
std::optional<CMailUrl> ParseMailUrl(const std::string& text, std::string* error)
{
    const auto separator = text.find("://");
    if (separator == std::string::npos || separator == 0) {
        Fail(error, MailFailure, "not a mail URL: \"" + text + "\"");
        return std::nullopt;
    }
    CMailUrl url;
    url.scheme = Lower(text.substr(0, separator));
    const std::string rest = text.substr(separator + 3);
    if (url.scheme == "maildir" || url.scheme == "sendmail") {
        if (rest.size() < 2 || rest[0] != '/') {
            Fail(error, MailFailure, url.scheme + " URL needs an absolute path: \"" + text + "\"");
            return std::nullopt;
        }
        url.path = rest;
        while (url.path.size() > 1 && url.path.back() == '/')
            url.path.pop_back();
        return url;
    }
    std::string authority = rest;
    if (!authority.empty() && authority.back() == '/')
        authority.pop_back();
    // Not echoed: whatever stands before the @ may be a password.
    if (authority.find('@') != std::string::npos) {
        Fail(error, MailFailure,
             url.scheme + " URL with a user name: the account comes from the log-on settings, not the URL");
        return std::nullopt;
    }
    const auto malformed = [&](const char* what) {
        Fail(error, MailFailure, std::string("malformed ") + what + " in \"" + text + "\"");
        return std::nullopt;
    };
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return malformed("host");
        url.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return malformed("host");
        hasPort = !after.empty();
        if (hasPort)
            portText = after.substr(1);
        in6_addr address{};
        if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1)
            return malformed("IPv6 address");
    } else {
        const auto colon = authority.find(':');
        url.host = authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort)
            portText = authority.substr(colon + 1);
        if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), IsHostChar))
            return malformed("host");
    }
    if (hasPort) {
        if (portText.empty() || portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(portText) < 1 || std::stoi(portText) > 65535)
            return malformed("port");
        url.port = std::stoi(portText);
    }
    return url;
}

bool IsLoopbackHost(const std::string& host)
{
    if (Lower(host) == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// ---- addresses

bool IsValidLocalPart(const std::string& local)
{
    static constexpr std::string_view Specials = "!#$%&'*+/=?^_`{|}~.-";
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string::npos)
        return false;
    return std::all_of(local.begin(), local.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || Specials.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool IsValidDomain(const std::string& domain)
{
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        in_addr v4{};
        return inet_pton(AF_INET, domain.substr(1, domain.size() - 2).c_str(), &v4) == 1;
    }
    if (domain.empty() || domain.size() > 253)
        return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        const std::string label = domain.substr(start, dot == std::string::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(),
                         [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }))
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool IsValidAddress(const std::string& address)
{
    const auto at = address.rfind('@');
    return address.size() <= MaxAddressLength && at != std::string::npos &&
           IsValidLocalPart(address.substr(0, at)) && IsValidDomain(address.substr(at + 1));
}

// "user@domain", "<user@domain>" or "Display Name <user@domain>".
std::optional<CMailRecipient> ParseRecipient(const std::string& text)
{
    const std::string trimmed = Trim(text);
    CMailRecipient recipient;
    const auto open = trimmed.rfind('<');
    if (open != std::string::npos) {
        if (trimmed.back() != '>')
            return std::nullopt;
        recipient.address = trimmed.substr(open + 1, trimmed.size() - open - 2);
        recipient.name = Trim(trimmed.substr(0, open));
        if (recipient.name.size() >= 2 && recipient.name.front() == '"' && recipient.name.back() == '"')
            recipient.name = recipient.name.substr(1, recipient.name.size() - 2);
        if (std::any_of(recipient.name.begin(), recipient.name.end(),
                        [](unsigned char c) { return c < 0x20 || c == '<' || c == '>'; }))
            return std::nullopt;
    } else {
        recipient.address = trimmed;
    }
    if (!IsValidAddress(recipient.address))
        return std::nullopt;
    return recipient;
}

std::string FallbackAddress()
{
    std::string user = "letterweb";
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && IsValidLocalPart(entry->pw_name))
        user = entry->pw_name;
    char host[256] = {};
    std::string domain = "localhost";
    if (::gethostname(host, sizeof host - 1) == 0 && IsValidDomain(host))
        domain = host;
    return user + "@" + domain;
}

// ---- line ends

// Lone LF becomes CR LF; CR LF and lone CR stay.
std::string ToCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// CR LF becomes LF: the convention of Maildir files and of sendmail's standard input.
std::string ToLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::size_t LongestLine(const std::string& text)
{
    std::size_t longest = 0, current = 0;
    for (const char c : text) {
        current = c == '\n' ? 0 : current + 1;
        longest = std::max(longest, current);
    }
    return longest;
}

// ---- files

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a whole file, or only up to the end of its header when headerOnly.
bool ReadFile(const std::string& path, bool headerOnly, std::string& data)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    data.clear();
    char buffer[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headerOnly) {
            auto end = data.find("\n\n");
            if (end == std::string::npos)
                end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                data.resize(end + 1);
                break;
            }
            if (data.size() > MaxHeaderBytes)
                break;
        }
    }
    ::close(fd);
    return ok;
}

bool IsDirectory(const std::string& path)
{
    struct stat info
    {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsMaildir(const std::string& path)
{
    return IsDirectory(path + "/cur") && IsDirectory(path + "/new") && IsDirectory(path + "/tmp");
}

// ---- Maildir: messages are files in new/ and cur/ named "unique[:2,flags]"; the unique part
// never changes, so it is the message's identifier.

struct CMaildirEntry
{
    std::string unique{};
    std::string folder{}; // "new" or "cur"
    std::string file{};
};

std::string UniqueOf(const std::string& file)
{
    return file.substr(0, file.find(':'));
}

bool IsMaildirId(const std::string& id)
{
    return !id.empty() && id.size() <= MaxIdLength && id[0] != '.' &&
           id.find_first_of(std::string("/:\0", 3)) == std::string::npos;
}

// Delivery order as far as the names tell it: "seconds.M<microseconds>..." first, then the name.
bool MaildirOrder(const CMaildirEntry& a, const CMaildirEntry& b)
{
    const auto key = [](const std::string& name) {
        constexpr unsigned long long Limit = 1000000000000000ULL;
        unsigned long long seconds = 0, micros = 0;
        std::size_t i = 0;
        while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && seconds < Limit)
            seconds = seconds * 10 + static_cast<unsigned>(name[i++] - '0');
        if (name.compare(i, 2, ".M") == 0) {
            i += 2;
            while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])) && micros < Limit)
                micros = micros * 10 + static_cast<unsigned>(name[i++] - '0');
        }
        return std::make_pair(seconds, micros);
    };
    const auto ka = key(a.unique), kb = key(b.unique);
    return ka != kb ? ka < kb : a.unique < b.unique;
}

bool ListMaildir(const std::string& path, std::vector<CMaildirEntry>& entries)
{
    entries.clear();
    for (const char* folder : {"new", "cur"}) {
        DIR* dir = ::opendir((path + "/" + folder).c_str());
        if (dir == nullptr)
            return false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            entries.push_back({UniqueOf(name), folder, name});
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), MaildirOrder);
    return true;
}

// The one file whose unique part is id; nothing when there is none or, against the rules, more.
std::optional<CMaildirEntry> LocateInMaildir(const std::string& path, const std::string& id)
{
    std::optional<CMaildirEntry> found;
    for (const char* folder : {"new", "cur"}) {
        DIR* dir = ::opendir((path + "/" + folder).c_str());
        if (dir == nullptr)
            return std::nullopt;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.' || UniqueOf(name) != id)
                continue;
            if (found) {
                ::closedir(dir);
                return std::nullopt;
            }
            found = CMaildirEntry{id, folder, name};
        }
        ::closedir(dir);
    }
    return found;
}

// A read message moves to cur/ and gets the S (seen) flag, as a mail reader would do it.
void MarkSeenInMaildir(const std::string& path, const CMaildirEntry& entry)
{
    std::string flags;
    const auto info = entry.file.find(":2,");
    if (info != std::string::npos)
        flags = entry.file.substr(info + 3);
    if (entry.folder == "cur" && flags.find('S') != std::string::npos)
        return;
    if (flags.find('S') == std::string::npos)
        flags += 'S';
    std::sort(flags.begin(), flags.end());
    const std::string from = path + "/" + entry.folder + "/" + entry.file;
    const std::string to = path + "/cur/" + entry.unique + ":2," + flags;
    // Losing a race with another reader only loses the flag.
    ::rename(from.c_str(), to.c_str());
}

std::string NewMaildirName()
{
    static unsigned counter = 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string hostName;
    for (const char* c = host; *c != '\0'; ++c) {
        if (*c == '/')
            hostName += "\\057";
        else if (*c == ':')
            hostName += "\\072";
        else
            hostName += *c;
    }
    return std::to_string(seconds) + ".M" + std::to_string(micros) + "P" + std::to_string(::getpid()) + "Q" +
           std::to_string(++counter) + "." + (hostName.empty() ? "localhost" : hostName);
}

// Written to tmp/ first and renamed into new/, so a reader never sees half a message.
int DeliverToMaildir(const std::string& path, const std::string& content, std::string* error)
{
    const std::string name = NewMaildirName();
    const std::string temporary = path + "/tmp/" + name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Fail(error, MailFailure, "cannot create " + temporary + ": " + std::strerror(errno));
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        return Fail(error, MailFailure, "cannot write " + temporary + ": " + std::strerror(savedErrno));
    }
    const std::string target = path + "/new/" + name;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        return Fail(error, MailFailure, "cannot move mail to " + target + ": " + std::strerror(renameErrno));
    }
    return MailOk;
}

// ---- attachment files

// One private folder (0700) per logged-on mail system; files inside get generated names and mode
// 0600, so nothing a mail says decides where its attachments land.
class CAttachmentFolder
{
public:
    CAttachmentFolder() = default;
    CAttachmentFolder(const CAttachmentFolder&) = delete;
    CAttachmentFolder& operator=(const CAttachmentFolder&) = delete;
    ~CAttachmentFolder() { RemoveAll(); }

    std::optional<std::string> Write(const std::string& data, std::string* error)
    {
        if (m_path.empty()) {
            std::error_code ignored;
            std::string pattern =
                (std::filesystem::temp_directory_path(ignored) / "letterweb-mail-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                Fail(error, MailFailure,
                     std::string("cannot create attachment folder: ") + std::strerror(errno));
                return std::nullopt;
            }
            m_path = pattern;
        }
        const std::string file = m_path + "/attachment-" + std::to_string(++m_counter);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            Fail(error, MailFailure, "cannot create " + file + ": " + std::strerror(errno));
            return std::nullopt;
        }
        m_files.insert(file);
        const bool written = WriteAll(fd, data);
        if (::close(fd) != 0 || !written) {
            Remove(file);
            Fail(error, MailFailure, "cannot write " + file);
            return std::nullopt;
        }
        return file;
    }

    // Only files this folder made are removed, whatever path a caller hands in.
    void Remove(const std::string& file)
    {
        if (m_files.erase(file) != 0)
            ::unlink(file.c_str());
    }

    void RemoveAll()
    {
        for (const auto& file : m_files)
            ::unlink(file.c_str());
        m_files.clear();
        if (!m_path.empty())
            ::rmdir(m_path.c_str());
        m_path.clear();
    }

private:
    std::string m_path;
    std::set<std::string> m_files;
    unsigned long m_counter = 0;
};

// ---- reading a message

std::string ConvertedText(const vmime::text& text)
{
    try {
        return text.getConvertedText(vmime::charsets::UTF_8);
    } catch (const std::exception&) {
        return text.getWholeBuffer();
    }
}

void FillEnvelope(const vmime::header& header, CMailMessage& message)
{
    if (const auto field = header.findField(vmime::fields::FROM)) {
        const auto value = field->getValue();
        auto box = vmime::dynamicCast<const vmime::mailbox>(value);
        if (const auto list = vmime::dynamicCast<const vmime::mailboxList>(value);
            !box && list && list->getMailboxCount() > 0)
            box = list->getMailboxAt(0);
        if (const auto list = vmime::dynamicCast<const vmime::addressList>(value); !box && list) {
            for (std::size_t i = 0; !box && i < list->getAddressCount(); ++i)
                box = vmime::dynamicCast<const vmime::mailbox>(list->getAddressAt(i));
        }
        if (box) {
            message.senderName = ConvertedText(box->getName());
            message.senderAddress = box->getEmail().toString();
        }
    }
    if (const auto field = header.findField(vmime::fields::SUBJECT)) {
        if (const auto text = vmime::dynamicCast<const vmime::text>(field->getValue()))
            message.subject = ConvertedText(*text);
    }
}

vmime::mediaType PartType(const vmime::bodyPart& part)
{
    if (const auto field = part.getHeader()->findField(vmime::fields::CONTENT_TYPE)) {
        if (const auto type = vmime::dynamicCast<const vmime::mediaType>(field->getValue()))
            return *type;
    }
    return vmime::mediaType(vmime::mediaTypes::TEXT, vmime::mediaTypes::TEXT_PLAIN);
}

// Marked as a file: disposition "attachment", or a file name in either header.
bool LooksAttached(const vmime::bodyPart& part)
{
    const auto header = part.getHeader();
    if (const auto field =
            header->findField<vmime::contentDispositionField>(vmime::fields::CONTENT_DISPOSITION)) {
        if (Lower(field->getValue<vmime::contentDisposition>()->getName()) != "inline" ||
            field->hasParameter("filename"))
            return true;
    }
    if (const auto field = header->findField<vmime::contentTypeField>(vmime::fields::CONTENT_TYPE))
        return field->hasParameter("name");
    return false;
}

std::string DecodedContent(const vmime::bodyPart& part)
{
    std::string data;
    vmime::utility::outputStreamStringAdapter stream(data);
    part.getBody()->getContents()->extract(stream);
    return data;
}

std::string DecodedText(const vmime::bodyPart& part)
{
    std::string data = DecodedContent(part);
    const auto field = part.getHeader()->findField<vmime::contentTypeField>(vmime::fields::CONTENT_TYPE);
    if (!field || !field->hasParameter("charset"))
        return data;
    try {
        const vmime::charset charset = field->getCharset();
        const std::string name = Lower(charset.getName());
        if (name == "utf-8" || name == "us-ascii")
            return data;
        std::string converted;
        vmime::charset::convert(data, converted, charset, vmime::charsets::UTF_8);
        return converted;
    } catch (const std::exception&) {
        // An unknown or broken charset: the bytes as they came are better than nothing.
        return data;
    }
}

// The note text is the first inline text part (plain preferred inside an alternative); every
// other leaf part becomes an attachment, so a page never gets lost for not being "attached".
class CPartWalk
{
public:
    std::optional<std::string> note;
    std::vector<std::shared_ptr<const vmime::bodyPart>> attachments;

    void Walk(const std::shared_ptr<const vmime::bodyPart>& part)
    {
        const auto body = part->getBody();
        const vmime::mediaType type = PartType(*part);
        if (body->getPartCount() > 0) {
            if (Lower(type.getType()) == vmime::mediaTypes::MULTIPART &&
                Lower(type.getSubType()) == vmime::mediaTypes::MULTIPART_ALTERNATIVE) {
                std::shared_ptr<const vmime::bodyPart> chosen = body->getPartAt(0);
                for (std::size_t i = 0; i < body->getPartCount(); ++i) {
                    const vmime::mediaType childType = PartType(*body->getPartAt(i));
                    if (Lower(childType.getType()) == "text" && Lower(childType.getSubType()) == "plain") {
                        chosen = body->getPartAt(i);
                        break;
                    }
                }
                Walk(chosen);
                return;
            }
            for (std::size_t i = 0; i < body->getPartCount(); ++i)
                Walk(body->getPartAt(i));
            return;
        }
        const std::string major = Lower(type.getType()), minor = Lower(type.getSubType());
        if (!note && major == "text" && (minor == "plain" || minor == "html") && !LooksAttached(*part)) {
            note = DecodedText(*part);
            return;
        }
        attachments.push_back(part);
    }
};

int FillWhole(const std::string& raw, CMailMessage& message, CAttachmentFolder& folder, std::string* error)
{
    auto parsed = vmime::make_shared<vmime::message>();
    parsed->parse(raw);
    FillEnvelope(*parsed->getHeader(), message);
    CPartWalk walk;
    walk.Walk(parsed);
    message.noteText = ToCrLf(walk.note.value_or(std::string()));
    for (const auto& part : walk.attachments) {
        const auto file = folder.Write(DecodedContent(*part), error);
        if (!file) {
            for (const auto& written : message.attachmentPaths)
                folder.Remove(written);
            message.attachmentPaths.clear();
            return MailFailure;
        }
        message.attachmentPaths.push_back(*file);
    }
    return MailOk;
}

// ---- vmime plumbing

class CTimeoutHandler : public vmime::net::timeoutHandler
{
public:
    CTimeoutHandler(std::chrono::seconds limit, std::shared_ptr<const std::atomic<bool>> cancelled)
        : m_limit(limit), m_cancelled(std::move(cancelled))
    {}

    // vmime resets at the start of an operation and whenever data moves, so this limits the time
    // without progress, not the length of a big transfer. It asks every 50 ms or so while it
    // waits on a socket, which is what lets a cancelled worker stop within moments.
    bool isTimeOut() override
    {
        if (m_cancelled && m_cancelled->load(std::memory_order_relaxed))
            return true;
        return std::chrono::steady_clock::now() - m_start >= m_limit;
    }
    void resetTimeOut() override { m_start = std::chrono::steady_clock::now(); }
    bool handleTimeOut() override { return false; }

private:
    std::chrono::seconds m_limit;
    std::shared_ptr<const std::atomic<bool>> m_cancelled;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

class CTimeoutHandlerFactory : public vmime::net::timeoutHandlerFactory
{
public:
    CTimeoutHandlerFactory(int seconds, std::shared_ptr<const std::atomic<bool>> cancelled)
        : m_limit(seconds), m_cancelled(std::move(cancelled))
    {}
    vmime::shared_ptr<vmime::net::timeoutHandler> create() override
    {
        return vmime::make_shared<CTimeoutHandler>(m_limit, m_cancelled);
    }

private:
    std::chrono::seconds m_limit;
    std::shared_ptr<const std::atomic<bool>> m_cancelled;
};

class CAuthenticator : public vmime::security::sasl::defaultSASLAuthenticator
{
public:
    CAuthenticator(std::string userName, std::string password)
        : m_userName(std::move(userName)), m_password(std::move(password))
    {}
    const vmime::string getUsername() const override { return m_userName; }
    const vmime::string getPassword() const override { return m_password; }

    // One mechanism, the strongest both sides know: a wrong password is wrong in every
    // mechanism, and servers delay each failed attempt by seconds.
    const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>> getAcceptableMechanisms(
        const std::vector<vmime::shared_ptr<vmime::security::sasl::SASLMechanism>>& available,
        vmime::shared_ptr<vmime::security::sasl::SASLMechanism> suggested) const override
    {
        if (suggested)
            return {suggested};
        return defaultSASLAuthenticator::getAcceptableMechanisms(available, suggested);
    }

private:
    std::string m_userName;
    std::string m_password;
};

// vmime's own verifier checks the chain by issuer names only and trusts nothing by default, and
// vmime hands it a reverse-DNS name for numeric hosts; so the chain is verified by GnuTLS
// against the system store plus the profile's CA file, for the host the profile names.
class CTrustVerifier : public vmime::security::cert::certificateVerifier
{
public:
    CTrustVerifier() = default;
    CTrustVerifier(const CTrustVerifier&) = delete;
    CTrustVerifier& operator=(const CTrustVerifier&) = delete;
    ~CTrustVerifier() override
    {
        if (m_trust != nullptr)
            gnutls_x509_trust_list_deinit(m_trust, 1);
    }

    bool Load(const std::string& caFile, std::string* error)
    {
        if (gnutls_x509_trust_list_init(&m_trust, 0) < 0) {
            m_trust = nullptr;
            Fail(error, MailLogonFailure, "cannot set up certificate verification");
            return false;
        }
        gnutls_x509_trust_list_add_system_trust(m_trust, 0, 0);
        if (!caFile.empty() && gnutls_x509_trust_list_add_trust_file(m_trust, caFile.c_str(), nullptr,
                                                                     GNUTLS_X509_FMT_PEM, 0, 0) <= 0) {
            Fail(error, MailLogonFailure, "no certificate could be read from CA file " + caFile);
            return false;
        }
        return true;
    }

    void SetHost(const std::string& host) { m_host = host; }

    void verify(vmime::shared_ptr<vmime::security::cert::certificateChain> chain,
                const vmime::string& /* vmime's idea of the host name */) override
    {
        using namespace vmime::security::cert;
        if (m_trust == nullptr || !chain || chain->getCount() == 0)
            throw certificateNotTrustedException();
        std::vector<gnutls_x509_crt_t> certificates;
        const auto release = [&certificates] {
            for (auto certificate : certificates)
                gnutls_x509_crt_deinit(certificate);
        };
        try {
            for (std::size_t i = 0; i < chain->getCount(); ++i) {
                const auto x509 = vmime::dynamicCast<X509Certificate>(chain->getAt(i));
                if (!x509)
                    throw unsupportedCertificateTypeException(chain->getAt(i)->getType());
                std::string der;
                vmime::utility::outputStreamStringAdapter stream(der);
                x509->write(stream, X509Certificate::FORMAT_DER);
                gnutls_x509_crt_t certificate = nullptr;
                gnutls_x509_crt_init(&certificate);
                certificates.push_back(certificate);
                gnutls_datum_t datum{reinterpret_cast<unsigned char*>(der.data()),
                                     static_cast<unsigned>(der.size())};
                if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) < 0)
                    throw certificateException("the server sent a certificate that cannot be read");
            }
            unsigned char address[16] = {};
            gnutls_typed_vdata_st data[2] = {};
            if (inet_pton(AF_INET, m_host.c_str(), address) == 1) {
                data[0] = {GNUTLS_DT_IP_ADDRESS, address, 4};
            } else if (inet_pton(AF_INET6, m_host.c_str(), address) == 1) {
                data[0] = {GNUTLS_DT_IP_ADDRESS, address, 16};
            } else {
                data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                           reinterpret_cast<unsigned char*>(const_cast<char*>(m_host.c_str())), 0};
            }
            data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                       reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
            unsigned status = 0;
            const int result = gnutls_x509_trust_list_verify_crt2(m_trust, certificates.data(),
                                                                  static_cast<unsigned>(certificates.size()),
                                                                  data, 2, 0, &status, nullptr);
            if (result < 0 || status != 0) {
                std::string reason = "certificate of " + m_host + " not trusted";
                gnutls_datum_t text{};
                if (result >= 0 &&
                    gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
                    reason += ": " + Trim(std::string(reinterpret_cast<const char*>(text.data), text.size));
                    gnutls_free(text.data);
                }
                throw certificateException(reason);
            }
        } catch (...) {
            release();
            throw;
        }
        release();
    }

private:
    gnutls_x509_trust_list_t m_trust = nullptr;
    std::string m_host;
};

void InitialiseVmime()
{
    static std::once_flag once;
    std::call_once(once, [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
}

// The server took the log-on but has no inbox to open.
class CInboxUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class EInbox
{
    Imap,
    Pop3,
    Maildir
};
enum class ESender
{
    Smtp,
    Sendmail,
    Maildir
};

} // namespace

// ---- profile helpers

CMailProfile DefaultMailProfile()
{
    const std::string base =
        FromQ(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + "/letterweb";
    CMailProfile profile;
    profile.inbox = "maildir://" + base + "/Inbox";
    profile.sender = "maildir://" + base + "/Outbox";
    return profile;
}

bool CreateMaildir(const std::string& path, std::string* error)
{
    if (path.size() < 2 || path[0] != '/') {
        Fail(error, MailFailure, "not an absolute path: \"" + path + "\"");
        return false;
    }
    // Every folder made on the way is private: mail is nobody else's business.
    const std::string full = path + "/";
    for (auto slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1))
        ::mkdir(full.substr(0, slash).c_str(), 0700);
    for (const char* sub : {"/cur", "/new", "/tmp"})
        ::mkdir((path + sub).c_str(), 0700);
    if (!IsMaildir(path)) {
        Fail(error, MailFailure, "cannot make a Maildir of " + path);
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
    const auto read = [&settings](const char* key) {
        return Trim(FromQ(settings.value(QStringLiteral("Mail/") + QLatin1String(key)).toString()));
    };
    profile.inbox = read("Inbox");
    if (profile.inbox.empty()) {
        profile.inbox = defaults.inbox;
        CreateMaildir(profile.inbox.substr(std::strlen("maildir://")));
    }
    profile.sender = read("Sender");
    if (profile.sender.empty()) {
        profile.sender = defaults.sender;
        CreateMaildir(profile.sender.substr(std::strlen("maildir://")));
    }
    profile.caFile = read("CAFile");
    bool ok = false;
    const int timeout = settings.value(QStringLiteral("Mail/Timeout")).toInt(&ok);
    profile.timeoutSeconds = ok && timeout > 0 ? timeout : CMailProfile{}.timeoutSeconds;
    return profile;
}

int CheckMailProfile(const CMailProfile& profile, std::string* error)
{
    const auto inbox = ParseMailUrl(profile.inbox, error);
    if (!inbox)
        return MailFailure;
    const auto sender = ParseMailUrl(profile.sender, error);
    if (!sender)
        return MailFailure;
    const std::string& in = inbox->scheme;
    const std::string& out = sender->scheme;
    const bool remoteInbox = in == "imap" || in == "imaps" || in == "pop3" || in == "pop3s";
    if (!remoteInbox && in != "maildir")
        return Fail(error, MailFailure, "unknown inbox scheme \"" + in + "\"");
    if (out != "smtp" && out != "smtps" && out != "sendmail" && out != "maildir")
        return Fail(error, MailFailure, "unknown sender scheme \"" + out + "\"");
    if (!profile.address.empty() && !IsValidAddress(profile.address))
        return Fail(error, MailFailure, "not a valid From address: \"" + profile.address + "\"");
    if (in == "maildir" && !IsMaildir(inbox->path))
        return Fail(error, MailFailure, "inbox " + inbox->path + " is not a Maildir (cur, new, tmp)");
    if (out == "maildir" && !IsMaildir(sender->path))
        return Fail(error, MailFailure, "outbox " + sender->path + " is not a Maildir (cur, new, tmp)");
    if (out == "sendmail" && ::access(sender->path.c_str(), X_OK) != 0)
        return Fail(error, MailFailure, "no sendmail program at " + sender->path);
    if (remoteInbox && (profile.userName.empty() || profile.password.empty()))
        return Fail(error, MailLogonFailure,
                    "the inbox " + in + "://" + inbox->host + " needs a user name and password");
    if ((out == "smtp" || out == "smtps") && !profile.userName.empty() && profile.password.empty())
        return Fail(error, MailLogonFailure,
                    "the sender " + out + "://" + sender->host + " needs a password");
    return MailOk;
}

// ---- the mail system

class CMailSystem::CImpl
{
public:
    ~CImpl() { LogOff(); }

    int LogOn(const CMailProfile& profile, std::string* error);
    void LogOff();
    bool IsLoggedOn() const { return m_loggedOn; }
    int WalkLength() const { return static_cast<int>(m_walk.size()); }
    int SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                 std::string* error);
    int FindNext(const std::string& previousId, std::string& foundId, std::string* error);
    int ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error);
    int DeleteMail(const std::string& id, std::string* error);
    void FreeMessage(CMailMessage& message);

private:
    void ApplyServerProperties(vmime::net::service& service, const CMailUrl& url, bool implicitTls);
    void ConnectInbox();
    void DisconnectInbox(bool polite);
    void EnsureInbox();
    void ConnectTransport();
    void DisconnectTransport(bool polite);
    std::vector<std::string> ListInbox(bool refresh);
    std::vector<std::string> ListPop3();
    std::optional<std::size_t> Pop3Number(const std::string& id, bool relist);
    vmime::shared_ptr<vmime::net::message> ImapMessage(const std::string& id);
    vmime::shared_ptr<vmime::net::message> WalkMessage(const std::string& id);
    bool FetchEnvelopes(const std::string& id);
    void ExpungeMarked();
    int ReadRemote(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error);
    int ReadMaildir(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error);
    int DeleteRemote(const std::string& id, std::string* error);
    int DeleteMaildir(const std::string& id, std::string* error);
    int SendComposed(const std::string& raw, const vmime::shared_ptr<vmime::message>& message,
                     const std::string& to, std::string* error);
    int NetworkFailure(const std::exception& e, std::string* error);

public:
    std::shared_ptr<const std::atomic<bool>> m_cancelled;

private:
    bool m_loggedOn = false;
    CMailProfile m_profile;
    std::string m_from;
    CMailUrl m_inboxUrl;
    CMailUrl m_senderUrl;
    EInbox m_inboxKind = EInbox::Maildir;
    ESender m_senderKind = ESender::Maildir;

    vmime::shared_ptr<vmime::net::session> m_session;
    vmime::shared_ptr<CTrustVerifier> m_inboxVerifier;
    vmime::shared_ptr<CTrustVerifier> m_senderVerifier;
    vmime::shared_ptr<vmime::net::store> m_store;
    vmime::shared_ptr<vmime::net::folder> m_folder;
    vmime::shared_ptr<vmime::net::transport> m_transport;
    // POP3 message numbers hold only within one connection: UIDL -> numbers (more than one
    // number means the server broke the uniqueness rule, and the message is left alone).
    std::unordered_map<std::string, std::vector<std::size_t>> m_pop3Numbers;

    // The walk: identifiers in the order find-next hands them out, re-read when a walk starts.
    std::vector<std::string> m_walk;
    std::unordered_map<std::string, std::size_t> m_walkIndex;
    // Set once find-next has walked past the last message: deletes from then on take effect at
    // once instead of waiting for the next walk.
    bool m_walkOver = true;
    // IMAP: the message objects of the last listing on the current connection, so that reads
    // and deletes need not look a message up by UID again, and which of them hold their
    // envelope already (fetched in batches, by sequence number, and checked by UID).
    std::unordered_map<std::string, vmime::shared_ptr<vmime::net::message>> m_imapMessages;
    std::set<std::string> m_imapEnvelopes;
    // IMAP: messages this process marked \Deleted and has not expunged yet. The mark is on the
    // server already; the expunge comes once, when the walk ends, the next one starts, or at
    // log-off. Until then these identifiers are not found any more.
    std::set<std::string> m_imapMarked;

    CAttachmentFolder m_attachments;
};

int CMailSystem::CImpl::LogOn(const CMailProfile& profile, std::string* error)
{
    LogOff();
    InitialiseVmime();

    const auto inboxUrl = ParseMailUrl(profile.inbox, error);
    if (!inboxUrl)
        return MailFailure;
    const auto senderUrl = ParseMailUrl(profile.sender, error);
    if (!senderUrl)
        return MailFailure;
    const std::string& in = inboxUrl->scheme;
    const std::string& out = senderUrl->scheme;
    if (in == "imap" || in == "imaps")
        m_inboxKind = EInbox::Imap;
    else if (in == "pop3" || in == "pop3s")
        m_inboxKind = EInbox::Pop3;
    else if (in == "maildir")
        m_inboxKind = EInbox::Maildir;
    else
        return Fail(error, MailFailure, "unknown inbox scheme \"" + in + "\"");
    if (out == "smtp" || out == "smtps")
        m_senderKind = ESender::Smtp;
    else if (out == "sendmail")
        m_senderKind = ESender::Sendmail;
    else if (out == "maildir")
        m_senderKind = ESender::Maildir;
    else
        return Fail(error, MailFailure, "unknown sender scheme \"" + out + "\"");

    if (!profile.address.empty() && !IsValidAddress(profile.address))
        return Fail(error, MailFailure, "not a valid From address: \"" + profile.address + "\"");
    m_from = profile.address.empty() ? FallbackAddress() : profile.address;
    m_profile = profile;
    if (m_profile.timeoutSeconds <= 0)
        m_profile.timeoutSeconds = CMailProfile{}.timeoutSeconds;
    m_inboxUrl = *inboxUrl;
    m_senderUrl = *senderUrl;

    if (m_inboxKind == EInbox::Maildir && !IsMaildir(m_inboxUrl.path))
        return Fail(error, MailFailure, "inbox " + m_inboxUrl.path + " is not a Maildir (cur, new, tmp)");
    if (m_senderKind == ESender::Maildir && !IsMaildir(m_senderUrl.path))
        return Fail(error, MailFailure, "outbox " + m_senderUrl.path + " is not a Maildir (cur, new, tmp)");
    if (m_senderKind == ESender::Sendmail) {
        struct stat info
        {};
        if (::stat(m_senderUrl.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::access(m_senderUrl.path.c_str(), X_OK) != 0)
            return Fail(error, MailFailure, "no sendmail program at " + m_senderUrl.path);
    }

    m_session = vmime::net::session::create();
    // A server that cannot be reached now is no fault of the profile: the log-on stands, and
    // every later operation connects again; the caller hears MailUnreachable.
    std::string unreachable;
    if (m_inboxKind != EInbox::Maildir) {
        m_inboxVerifier = vmime::make_shared<CTrustVerifier>();
        if (!m_inboxVerifier->Load(profile.caFile, error)) {
            LogOff();
            return MailLogonFailure;
        }
        m_inboxVerifier->SetHost(m_inboxUrl.host);
        try {
            ConnectInbox();
        } catch (const std::exception& e) {
            // Logged on but no inbox to open is a store that cannot be opened; anything before
            // that is a refused log-on.
            const std::string what =
                "inbox " + m_inboxUrl.scheme + "://" + m_inboxUrl.host + ": " + Reason(e);
            if (IsReachProblem(e)) {
                DisconnectInbox(false);
                unreachable = what;
            } else {
                const int code =
                    dynamic_cast<const CInboxUnavailable*>(&e) != nullptr ? MailFailure : MailLogonFailure;
                Fail(error, code, what);
                LogOff();
                return code;
            }
        }
    }
    if (m_senderKind == ESender::Smtp) {
        m_senderVerifier = vmime::make_shared<CTrustVerifier>();
        if (!m_senderVerifier->Load(profile.caFile, error)) {
            LogOff();
            return MailLogonFailure;
        }
        m_senderVerifier->SetHost(m_senderUrl.host);
        try {
            ConnectTransport();
        } catch (const std::exception& e) {
            const std::string what =
                "sender " + m_senderUrl.scheme + "://" + m_senderUrl.host + ": " + Reason(e);
            if (IsReachProblem(e)) {
                DisconnectTransport(false);
                unreachable += (unreachable.empty() ? "" : "; ") + what;
            } else {
                Fail(error, MailLogonFailure, what);
                LogOff();
                return MailLogonFailure;
            }
        }
    }
    m_loggedOn = true;
    if (!unreachable.empty())
        return Fail(error, MailUnreachable, unreachable);
    return MailOk;
}

void CMailSystem::CImpl::LogOff()
{
    DisconnectTransport(true);
    if (m_inboxKind == EInbox::Imap && !m_imapMarked.empty() && m_folder) {
        try {
            ExpungeMarked();
        } catch (const std::exception&) {
            // The marks stay on the server; another session's expunge removes the messages.
        }
    }
    DisconnectInbox(true);
    m_inboxVerifier.reset();
    m_senderVerifier.reset();
    m_session.reset();
    m_walk.clear();
    m_walkIndex.clear();
    m_walkOver = true;
    m_imapMarked.clear();
    m_attachments.RemoveAll();
    m_loggedOn = false;
}

void CMailSystem::CImpl::ApplyServerProperties(vmime::net::service& service, const CMailUrl& url,
                                               bool implicitTls)
{
    service.setProperty("server.address", url.host);
    if (url.port != 0)
        service.setProperty("server.port", static_cast<vmime::port_t>(url.port));
    if (!implicitTls) {
        // Off the machine STARTTLS is a must; on loopback it is used when offered, and then
        // verified like anywhere else: a failed verification never falls back to plain text.
        service.setProperty("connection.tls", true);
        service.setProperty("connection.tls.required", !IsLoopbackHost(url.host));
    }
    service.setProperty("options.sasl.fallback", false);
    service.setTimeoutHandlerFactory(
        vmime::make_shared<CTimeoutHandlerFactory>(m_profile.timeoutSeconds, m_cancelled));
}

void CMailSystem::CImpl::ConnectInbox()
{
    DisconnectInbox(true);
    const auto authenticator = vmime::make_shared<CAuthenticator>(m_profile.userName, m_profile.password);
    auto store = m_session->getStore(m_inboxUrl.scheme, authenticator);
    if (!store)
        throw vmime::exceptions::no_factory_available();
    ApplyServerProperties(*store, m_inboxUrl, m_inboxUrl.scheme == "imaps" || m_inboxUrl.scheme == "pop3s");
    store->setCertificateVerifier(m_inboxVerifier);
    m_store = store;
    store->connect();
    try {
        auto folder = store->getDefaultFolder();
        folder->open(vmime::net::folder::MODE_READ_WRITE);
        m_folder = folder;
    } catch (const std::exception& e) {
        if (IsConnectionProblem(e))
            throw;
        throw CInboxUnavailable(Describe(e));
    }
    m_pop3Numbers.clear();
}

void CMailSystem::CImpl::DisconnectInbox(bool polite)
{
    auto folder = std::move(m_folder);
    auto store = std::move(m_store);
    m_folder.reset();
    m_store.reset();
    m_pop3Numbers.clear();
    m_imapMessages.clear();
    m_imapEnvelopes.clear();
    try {
        if (polite && folder && folder->isOpen())
            folder->close(false);
    } catch (const std::exception&) {
    }
    try {
        if (polite && store && store->isConnected())
            store->disconnect();
    } catch (const std::exception&) {
    }
}

void CMailSystem::CImpl::EnsureInbox()
{
    if (!m_store || !m_folder || !m_store->isConnected() || !m_folder->isOpen())
        ConnectInbox();
}

void CMailSystem::CImpl::ConnectTransport()
{
    DisconnectTransport(true);
    const auto authenticator = vmime::make_shared<CAuthenticator>(m_profile.userName, m_profile.password);
    auto transport = m_session->getTransport(m_senderUrl.scheme, authenticator);
    if (!transport)
        throw vmime::exceptions::no_factory_available();
    ApplyServerProperties(*transport, m_senderUrl, m_senderUrl.scheme == "smtps");
    transport->setProperty("options.need-authentication", !m_profile.userName.empty());
    transport->setCertificateVerifier(m_senderVerifier);
    m_transport = transport;
    transport->connect();
}

void CMailSystem::CImpl::DisconnectTransport(bool polite)
{
    auto transport = std::move(m_transport);
    m_transport.reset();
    try {
        if (polite && transport && transport->isConnected())
            transport->disconnect();
    } catch (const std::exception&) {
    }
}

// After a failure the inbox connection is dropped (without our goodbyes when the connection
// itself failed: they could only wait for the timeout again); the next operation connects anew.
int CMailSystem::CImpl::NetworkFailure(const std::exception& e, std::string* error)
{
    const bool connectionLost = IsConnectionProblem(e);
    DisconnectInbox(!connectionLost);
    return Fail(error, IsReachProblem(e) ? MailUnreachable : MailFailure, Reason(e));
}

int CMailSystem::CImpl::SendMail(const CMailRecipient& to, const std::string& subject,
                                 const std::string& noteText, std::string* error)
{
    if (!m_loggedOn)
        return Fail(error, MailFailure, "not logged on");
    if (!IsValidAddress(to.address))
        return Fail(error, MailFailure, "not a valid recipient address: \"" + to.address + "\"");
    try {
        const auto isAscii = [](const std::string& text) {
            return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
        };
        const vmime::charset charset = isAscii(subject) && isAscii(noteText) && isAscii(to.name)
                                           ? vmime::charsets::US_ASCII
                                           : vmime::charsets::UTF_8;
        vmime::messageBuilder builder;
        builder.setExpeditor(vmime::mailbox(m_from));
        // Without a name the recipient is the bare address, not an empty quoted "" display name.
        if (to.name.empty())
            builder.getRecipients().appendAddress(
                vmime::make_shared<vmime::mailbox>(vmime::emailAddress(to.address)));
        else
            builder.getRecipients().appendAddress(vmime::make_shared<vmime::mailbox>(
                vmime::text(to.name, charset), vmime::emailAddress(to.address)));
        // A line end in the subject would start a header line of its own.
        std::string oneLine = subject;
        std::replace_if(
            oneLine.begin(), oneLine.end(), [](unsigned char c) { return c < 0x20; }, ' ');
        builder.setSubject(vmime::text(oneLine, charset));
        builder.getTextPart()->setCharset(charset);
        builder.getTextPart()->setText(vmime::make_shared<vmime::stringContentHandler>(ToCrLf(noteText)));
        auto message = builder.construct();
        // Robots read the raw text of the mail: plain 7bit wherever the text allows it, never
        // the quoted-printable vmime picks for a line that starts with a dot.
        message->getBody()->setEncoding(
            vmime::encoding(charset == vmime::charsets::US_ASCII && LongestLine(noteText) <= 998
                                ? vmime::encodingTypes::SEVEN_BIT
                                : vmime::encodingTypes::QUOTED_PRINTABLE));
        message->getHeader()->MessageId()->setValue(vmime::messageId::generateId());
        message->getHeader()
            ->getField(vmime::fields::X_MAILER)
            ->setValue(vmime::text("Letterweb " LETTERWEB_VERSION));
        std::string raw;
        vmime::utility::outputStreamStringAdapter stream(raw);
        message->generate(stream);
        return SendComposed(raw, message, to.address, error);
    } catch (const std::exception& e) {
        return Fail(error, MailFailure, Describe(e));
    }
}

int CMailSystem::CImpl::SendComposed(const std::string& raw, const vmime::shared_ptr<vmime::message>& message,
                                     const std::string& to, std::string* error)
{
    switch (m_senderKind) {
    case ESender::Maildir:
        return DeliverToMaildir(m_senderUrl.path, ToLf(raw), error);
    case ESender::Sendmail: {
        QProcess process;
        process.setProgram(ToQ(m_senderUrl.path));
        // -i: a line holding a single dot is text, not the end of the mail.
        process.setArguments(
            {QStringLiteral("-i"), QStringLiteral("-f"), ToQ(m_from), QStringLiteral("--"), ToQ(to)});
        const int timeoutMs = m_profile.timeoutSeconds * 1000;
        process.start();
        if (!process.waitForStarted(timeoutMs))
            return Fail(error, MailFailure,
                        "cannot run " + m_senderUrl.path + ": " + FromQ(process.errorString()));
        const std::string lf = ToLf(raw);
        process.write(lf.data(), static_cast<qint64>(lf.size()));
        process.closeWriteChannel();
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished(1000);
            return Fail(error, MailFailure, m_senderUrl.path + " did not finish in time");
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            const std::string output = Trim(FromQ(QString::fromLocal8Bit(process.readAllStandardError())));
            return Fail(error, MailFailure,
                        m_senderUrl.path + " failed (exit " + std::to_string(process.exitCode()) + ")" +
                            (output.empty() ? std::string() : ": " + output.substr(0, 300)));
        }
        return MailOk;
    }
    case ESender::Smtp:
        try {
            // An idle connection is dropped by the server sooner or later; check it first.
            if (m_transport && m_transport->isConnected()) {
                try {
                    m_transport->noop();
                } catch (const std::exception&) {
                    DisconnectTransport(false);
                }
            }
            if (!m_transport || !m_transport->isConnected())
                ConnectTransport();
            m_transport->send(message);
            return MailOk;
        } catch (const std::exception& e) {
            DisconnectTransport(!IsConnectionProblem(e));
            const auto* smtp = dynamic_cast<const vmime::net::smtp::SMTPCommandError*>(&e);
            const int code = smtp != nullptr && smtp->statusCode() >= 500 ? MailRefused
                             : IsReachProblem(e)                          ? MailUnreachable
                                                                          : MailFailure;
            return Fail(error, code, "sender " + m_senderUrl.host + ": " + Reason(e));
        }
    }
    return MailFailure;
}

std::vector<std::string> CMailSystem::CImpl::ListPop3()
{
    m_pop3Numbers.clear();
    std::vector<std::string> ids;
    const std::size_t count = m_folder->getMessageCount();
    if (count == 0)
        return ids;
    auto messages = m_folder->getMessages(vmime::net::messageSet::byNumber(1, count));
    m_folder->fetchMessages(messages, vmime::net::fetchAttributes(vmime::net::fetchAttributes::UID));
    for (const auto& message : messages) {
        const std::string uid = static_cast<std::string>(message->getUID());
        if (uid.empty() || uid.size() > MaxIdLength)
            continue;
        auto& numbers = m_pop3Numbers[uid];
        if (numbers.empty())
            ids.push_back(uid);
        numbers.push_back(message->getNumber());
    }
    return ids;
}

std::vector<std::string> CMailSystem::CImpl::ListInbox(bool refresh)
{
    std::vector<std::string> ids;
    switch (m_inboxKind) {
    case EInbox::Maildir: {
        std::vector<CMaildirEntry> entries;
        if (!ListMaildir(m_inboxUrl.path, entries))
            throw vmime::exceptions::folder_not_found("cannot read Maildir " + m_inboxUrl.path);
        for (auto& entry : entries) {
            if (IsMaildirId(entry.unique) && (ids.empty() || ids.back() != entry.unique))
                ids.push_back(entry.unique);
        }
        return ids;
    }
    case EInbox::Pop3:
        // A POP3 server shows new mail only to a new session.
        if (refresh)
            ConnectInbox();
        EnsureInbox();
        return ListPop3();
    case EInbox::Imap: {
        // NOOP lets the server report what arrived since the last command.
        if (m_folder) {
            try {
                vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder)->noop();
            } catch (const std::exception&) {
                // A walk starts on a fresh connection if the old one went stale meanwhile.
                if (!refresh)
                    throw;
                DisconnectInbox(false);
            }
        }
        EnsureInbox();
        // What this process marked during the last walk goes before the new one is listed.
        if (refresh)
            ExpungeMarked();
        const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
        const std::string validity = std::to_string(folder->getUIDValidity());
        // By UID range, not by number: vmime's message count lags behind an EXPUNGE, and a
        // number range beyond the last message is an error. The objects are kept for the walk:
        // their sequence numbers are the server's as of this listing.
        std::vector<std::pair<unsigned long, vmime::shared_ptr<vmime::net::message>>> listed;
        for (const auto& message : folder->getMessages(vmime::net::messageSet::byUID("1", "*"))) {
            const std::string uid = static_cast<std::string>(message->getUID());
            if (!uid.empty() && uid.size() <= 10 &&
                std::all_of(uid.begin(), uid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                listed.emplace_back(std::stoul(uid), message);
        }
        std::sort(listed.begin(), listed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        m_imapMessages.clear();
        m_imapEnvelopes.clear();
        for (const auto& [uid, message] : listed) {
            std::string id = validity + ":" + std::to_string(uid);
            if (m_imapMarked.count(id) != 0 || !m_imapMessages.emplace(id, message).second)
                continue;
            ids.push_back(std::move(id));
        }
        return ids;
    }
    }
    return ids;
}

int CMailSystem::CImpl::FindNext(const std::string& previousIdIn, std::string& foundId, std::string* error)
{
    // The caller may hand in one buffer for both, as the retrieval pass's seed and result.
    const std::string previousId = previousIdIn;
    foundId.clear();
    if (!m_loggedOn)
        return Fail(error, MailFailure, "not logged on");
    try {
        if (previousId.empty()) {
            m_walkOver = false;
            m_walk = ListInbox(true);
            m_walkIndex.clear();
            for (std::size_t i = 0; i < m_walk.size(); ++i)
                m_walkIndex.emplace(m_walk[i], i);
            if (m_walk.empty()) {
                m_walkOver = true;
                return MailNoMessages;
            }
            foundId = m_walk.front();
            return MailOk;
        }
        const auto position = m_walkIndex.find(previousId);
        if (position == m_walkIndex.end())
            return Fail(error, MailUnknownMessage, "not an identifier of this walk: \"" + previousId + "\"");
        // Messages deleted during the walk are passed over.
        for (std::size_t next = position->second + 1; next < m_walk.size(); ++next) {
            if (m_imapMarked.count(m_walk[next]) == 0) {
                foundId = m_walk[next];
                return MailOk;
            }
        }
        // At the end: mail that arrived during the walk joins it.
        const std::size_t before = m_walk.size();
        for (const auto& id : ListInbox(false)) {
            if (m_walkIndex.emplace(id, m_walk.size()).second)
                m_walk.push_back(id);
        }
        if (m_walk.size() == before) {
            m_walkOver = true;
            if (m_inboxKind == EInbox::Imap) {
                try {
                    ExpungeMarked();
                } catch (const std::exception& e) {
                    // The marks stay on the server and this process still skips them; the
                    // next walk or the log-off expunges them.
                    DisconnectInbox(!IsConnectionProblem(e));
                }
            }
            return MailNoMessages;
        }
        foundId = m_walk[before];
        return MailOk;
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

std::optional<std::size_t> CMailSystem::CImpl::Pop3Number(const std::string& id, bool relist)
{
    if (relist || m_pop3Numbers.empty())
        ListPop3();
    const auto found = m_pop3Numbers.find(id);
    if (found == m_pop3Numbers.end() || found->second.size() != 1)
        return std::nullopt;
    return found->second.front();
}

// The message with this UID, provided the mailbox is still the one the UID was given for.
vmime::shared_ptr<vmime::net::message> CMailSystem::CImpl::ImapMessage(const std::string& id)
{
    const auto colon = id.find(':');
    if (colon == std::string::npos)
        return nullptr;
    const std::string validity = id.substr(0, colon), uid = id.substr(colon + 1);
    const auto digits = [](const std::string& text) {
        return !text.empty() && text.size() <= 10 &&
               std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (!digits(validity) || !digits(uid) || uid == "0")
        return nullptr;
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    if (std::to_string(folder->getUIDValidity()) != validity)
        return nullptr;
    for (const auto& message : folder->getMessages(vmime::net::messageSet::byUID(uid))) {
        if (static_cast<std::string>(message->getUID()) == uid)
            return message;
    }
    return nullptr;
}

// The message object of the current listing, else the message looked up by UID.
vmime::shared_ptr<vmime::net::message> CMailSystem::CImpl::WalkMessage(const std::string& id)
{
    if (m_imapMarked.count(id) != 0)
        return nullptr;
    if (const auto found = m_imapMessages.find(id); found != m_imapMessages.end())
        return found->second;
    return ImapMessage(id);
}

// Fetches the envelopes of this message and of the next ones of the walk in one command. The
// fetch goes by sequence number (vmime has no other way), so each answer is checked against the
// UID the listing gave: an object whose number no longer names its message is dropped and
// looked up by UID when it is needed. True when this message's envelope is there.
bool CMailSystem::CImpl::FetchEnvelopes(const std::string& id)
{
    constexpr std::size_t BatchSize = 250;
    const auto position = m_walkIndex.find(id);
    if (position == m_walkIndex.end() || m_imapMessages.count(id) == 0)
        return false;
    std::vector<std::string> batchIds;
    std::vector<vmime::shared_ptr<vmime::net::message>> batch;
    for (std::size_t i = position->second; i < m_walk.size() && batch.size() < BatchSize; ++i) {
        const std::string& candidate = m_walk[i];
        const auto found = m_imapMessages.find(candidate);
        if (found == m_imapMessages.end() || m_imapEnvelopes.count(candidate) != 0 ||
            m_imapMarked.count(candidate) != 0)
            continue;
        batchIds.push_back(candidate);
        batch.push_back(found->second);
    }
    if (batch.empty())
        return false;
    // An ENVELOPE fetch is a peek: it leaves \Seen alone. UID comes along to check the numbers.
    m_folder->fetchMessages(batch, vmime::net::fetchAttributes(vmime::net::fetchAttributes::ENVELOPE |
                                                               vmime::net::fetchAttributes::UID));
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string& batchId = batchIds[i];
        if (static_cast<std::string>(batch[i]->getUID()) == batchId.substr(batchId.find(':') + 1))
            m_imapEnvelopes.insert(batchId);
        else
            m_imapMessages.erase(batchId);
    }
    return m_imapEnvelopes.count(id) != 0;
}

// Expunges the messages this process marked. With UIDPLUS only those, by UID; without it a plain
// EXPUNGE, which also removes what other clients marked \Deleted in this mailbox. Either way the
// message objects of the listing are dropped: vmime does not renumber them after this command.
void CMailSystem::CImpl::ExpungeMarked()
{
    if (m_imapMarked.empty())
        return;
    EnsureInbox();
    const auto folder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    const std::string validity = std::to_string(folder->getUIDValidity());
    // Sets of at most 500 UIDs keep each command line well below the servers' limits.
    std::vector<std::string> uidSets;
    std::size_t inSet = 0;
    for (const auto& id : m_imapMarked) {
        // Marks of another UIDVALIDITY name messages that no longer exist under those UIDs.
        const auto colon = id.find(':');
        if (id.substr(0, colon) != validity)
            continue;
        if (uidSets.empty() || inSet == 500) {
            uidSets.emplace_back();
            inSet = 0;
        }
        uidSets.back() += (inSet++ == 0 ? "" : ",") + id.substr(colon + 1);
    }
    m_imapMessages.clear();
    m_imapEnvelopes.clear();
    if (!uidSets.empty()) {
        // vmime keeps the folder's own connection to itself; the store's connection, idle after
        // the log-in, selects the inbox too and sends the UID EXPUNGE. The folder's connection
        // hears of the removals at its next command.
        const auto store = vmime::dynamicCast<vmime::net::imap::IMAPStore>(m_store);
        const auto connection = store ? store->getConnection() : nullptr;
        const auto run = [&](const std::string& command) {
            vmime::net::imap::IMAPCommand::createCommand(command)->send(connection);
            const std::unique_ptr<vmime::net::imap::IMAPParser::response> response(
                connection->readResponse());
            if (response->isBad() ||
                response->response_done()->response_tagged()->resp_cond_state()->status() !=
                    vmime::net::imap::IMAPParser::resp_cond_state::OK)
                throw vmime::exceptions::command_error(command.substr(0, command.find(' ', 4)),
                                                       response->getErrorLog(), "bad response");
        };
        if (connection && connection->hasCapability("UIDPLUS") && folder->getFullPath().getSize() == 1 &&
            Lower(folder->getName().getBuffer()) == "inbox") {
            run("SELECT INBOX");
            for (const auto& uids : uidSets)
                run("UID EXPUNGE " + uids);
            // Until told, the folder's session may still answer for the removed UIDs.
            folder->noop();
        } else {
            m_folder->expunge();
        }
    }
    m_imapMarked.clear();
}

int CMailSystem::CImpl::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message,
                                 std::string* error)
{
    message = CMailMessage{};
    if (!m_loggedOn)
        return Fail(error, MailFailure, "not logged on");
    if (id.empty() || id.size() > MaxIdLength)
        return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
    const int result = m_inboxKind == EInbox::Maildir ? ReadMaildir(id, envelopeOnly, message, error)
                                                      : ReadRemote(id, envelopeOnly, message, error);
    if (result != MailOk)
        FreeMessage(message);
    else
        message.id = id;
    return result;
}

int CMailSystem::CImpl::ReadRemote(const std::string& id, bool envelopeOnly, CMailMessage& message,
                                   std::string* error)
{
    try {
        EnsureInbox();
        vmime::shared_ptr<vmime::net::message> remote;
        if (m_inboxKind == EInbox::Imap) {
            remote = WalkMessage(id);
            if (remote && envelopeOnly) {
                const bool listed = m_imapMessages.count(id) != 0;
                if (!listed || (m_imapEnvelopes.count(id) == 0 && !FetchEnvelopes(id))) {
                    // Not in the listing, or no longer under the number the listing saw: the
                    // message alone, looked up by UID.
                    if (listed)
                        remote = WalkMessage(id);
                    if (remote)
                        m_folder->fetchMessage(
                            remote, vmime::net::fetchAttributes(vmime::net::fetchAttributes::ENVELOPE));
                }
                if (remote) {
                    FillEnvelope(*remote->getHeader(), message);
                    return MailOk;
                }
            }
        } else if (const auto number = Pop3Number(id, false)) {
            remote = m_folder->getMessage(*number);
        }
        if (!remote)
            return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
        if (envelopeOnly) {
            // An IMAP ENVELOPE or a POP3 TOP: neither marks the message as read.
            m_folder->fetchMessage(remote,
                                   vmime::net::fetchAttributes(vmime::net::fetchAttributes::ENVELOPE));
            FillEnvelope(*remote->getHeader(), message);
            return MailOk;
        }
        std::string raw;
        vmime::utility::outputStreamStringAdapter stream(raw);
        // Not a peek: over IMAP this sets \Seen, as reading the whole message should.
        remote->extract(stream, nullptr, 0, static_cast<std::size_t>(-1), false);
        // A UID FETCH of a message another client expunged since the listing answers nothing.
        if (raw.empty() && m_inboxKind == EInbox::Imap && !ImapMessage(id))
            return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
        // vmime's POP3 takes the line end before the closing dot for part of the terminator;
        // every mail ends with a line end.
        if (!raw.empty() && raw.back() != '\n')
            raw += "\r\n";
        return FillWhole(raw, message, m_attachments, error);
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

int CMailSystem::CImpl::ReadMaildir(const std::string& id, bool envelopeOnly, CMailMessage& message,
                                    std::string* error)
{
    if (!IsMaildirId(id))
        return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
    // Another reader may move the file from new/ to cur/ at any moment: look again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto entry = LocateInMaildir(m_inboxUrl.path, id);
        if (!entry)
            return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
        std::string raw;
        if (!ReadFile(m_inboxUrl.path + "/" + entry->folder + "/" + entry->file, envelopeOnly, raw)) {
            if (errno == ENOENT)
                continue;
            return Fail(error, MailFailure, "cannot read message \"" + id + "\": " + std::strerror(errno));
        }
        try {
            if (envelopeOnly) {
                vmime::message parsed;
                parsed.parse(raw);
                FillEnvelope(*parsed.getHeader(), message);
                return MailOk;
            }
            const int result = FillWhole(raw, message, m_attachments, error);
            if (result == MailOk)
                MarkSeenInMaildir(m_inboxUrl.path, *entry);
            return result;
        } catch (const std::exception& e) {
            return Fail(error, MailFailure, Describe(e));
        }
    }
    return Fail(error, MailUnknownMessage, "message \"" + id + "\" keeps moving");
}

int CMailSystem::CImpl::DeleteMail(const std::string& id, std::string* error)
{
    if (!m_loggedOn)
        return Fail(error, MailFailure, "not logged on");
    if (id.empty() || id.size() > MaxIdLength)
        return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
    return m_inboxKind == EInbox::Maildir ? DeleteMaildir(id, error) : DeleteRemote(id, error);
}

int CMailSystem::CImpl::DeleteRemote(const std::string& id, std::string* error)
{
    try {
        EnsureInbox();
        if (m_inboxKind == EInbox::Imap) {
            // Marked by UID: the UID and UIDVALIDITY name exactly one message. The mark is durable
            // at once; the expunge waits for the end of the walk (or comes now, outside one).
            if (!WalkMessage(id))
                return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
            const std::string uid = id.substr(id.find(':') + 1);
            m_folder->deleteMessages(vmime::net::messageSet::byUID(uid));
            m_imapMarked.insert(id);
            m_imapEnvelopes.erase(id);
            if (m_walkOver) {
                try {
                    ExpungeMarked();
                } catch (const std::exception& e) {
                    // The mark holds and the message is not found any more; the next walk or
                    // the log-off expunges it.
                    DisconnectInbox(!IsConnectionProblem(e));
                }
            }
            return MailOk;
        }
        // POP3 deletes by number: list the UIDLs again right now and delete only the one number
        // that carries this UIDL. The deletion takes effect when the session ends, so end it
        // here; the next operation connects anew.
        const auto number = Pop3Number(id, true);
        if (!number)
            return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
        m_folder->deleteMessages(vmime::net::messageSet::byNumber(*number));
        auto folder = std::move(m_folder);
        auto store = std::move(m_store);
        m_folder.reset();
        m_store.reset();
        m_pop3Numbers.clear();
        folder->close(true); // true: no RSET, which would undo the DELE
        store->disconnect();
        return MailOk;
    } catch (const std::exception& e) {
        return NetworkFailure(e, error);
    }
}

int CMailSystem::CImpl::DeleteMaildir(const std::string& id, std::string* error)
{
    if (!IsMaildirId(id))
        return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto entry = LocateInMaildir(m_inboxUrl.path, id);
        if (!entry)
            return Fail(error, MailUnknownMessage, "no message \"" + id + "\"");
        const std::string file = m_inboxUrl.path + "/" + entry->folder + "/" + entry->file;
        if (::unlink(file.c_str()) == 0)
            return MailOk;
        if (errno != ENOENT)
            return Fail(error, MailFailure, "cannot delete " + file + ": " + std::strerror(errno));
        // Renamed by another reader between the look and the unlink: look again.
    }
    return Fail(error, MailFailure, "message \"" + id + "\" keeps moving");
}

void CMailSystem::CImpl::FreeMessage(CMailMessage& message)
{
    for (const auto& file : message.attachmentPaths)
        m_attachments.Remove(file);
    message = CMailMessage{};
}

// ---- public face

CMailSystem::CMailSystem() : m_impl(std::make_unique<CImpl>()) {}

CMailSystem::~CMailSystem() = default;

int CMailSystem::LogOn(const CMailProfile& profile, std::string* error)
{
    try {
        return m_impl->LogOn(profile, error);
    } catch (const std::exception& e) {
        m_impl->LogOff();
        return Fail(error, MailFailure, Describe(e));
    }
}

void CMailSystem::LogOff()
{
    m_impl->LogOff();
}

bool CMailSystem::IsLoggedOn() const
{
    return m_impl->IsLoggedOn();
}

int CMailSystem::WalkLength() const
{
    return m_impl->WalkLength();
}

void CMailSystem::SetCancelFlag(std::shared_ptr<const std::atomic<bool>> cancelled)
{
    m_impl->m_cancelled = std::move(cancelled);
}

int CMailSystem::ResolveName(const std::string& name, CMailRecipient& recipient, std::string* error)
{
    const auto parsed = ParseRecipient(name);
    if (!parsed)
        return Fail(error, MailFailure, "not a mail address: \"" + name + "\"");
    recipient = *parsed;
    return MailOk;
}

int CMailSystem::SendMail(const CMailRecipient& to, const std::string& subject, const std::string& noteText,
                          std::string* error)
{
    return m_impl->SendMail(to, subject, noteText, error);
}

int CMailSystem::FindNext(const std::string& previousId, std::string& foundId, std::string* error)
{
    try {
        return m_impl->FindNext(previousId, foundId, error);
    } catch (const std::exception& e) {
        return Fail(error, MailFailure, Describe(e));
    }
}

int CMailSystem::ReadMail(const std::string& id, bool envelopeOnly, CMailMessage& message, std::string* error)
{
    try {
        return m_impl->ReadMail(id, envelopeOnly, message, error);
    } catch (const std::exception& e) {
        m_impl->FreeMessage(message);
        return Fail(error, MailFailure, Describe(e));
    }
}

int CMailSystem::DeleteMail(const std::string& id, std::string* error)
{
    try {
        return m_impl->DeleteMail(id, error);
    } catch (const std::exception& e) {
        return Fail(error, MailFailure, Describe(e));
    }
}

void CMailSystem::FreeMessage(CMailMessage& message)
{
    m_impl->FreeMessage(message);
}

} // namespace lw
