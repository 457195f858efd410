/*
 * Works on Maildir folders through POSIX calls. It lists and orders the message files in new/ and
 * cur/, finds one by its unique part, marks it seen by renaming it into cur/ with the S flag,
 * reads a file whole or up to its header's end, and delivers new mail by writing into tmp/ and
 * renaming into new/. The unique part, the name before ':', is the key throughout, while
 * CMaildirEntry's folder and file say where the message lies now. Another reader may rename the
 * same file at any time, so moves are single renames and a vanished file is reported as nothing or
 * false.
 */
#include "mail/Maildir.h"

#include "mail/MailCommon.h"
#include "resources/FileIo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// A header-only read of a file with no blank line stops once past this, at most one 64 KiB chunk
// beyond 1 MiB, instead of reading the whole file.
constexpr std::size_t MaxHeaderBytes = 1024 * 1024;

std::string UniqueOf(const std::string& file)
{
    // "123.M4P5.h:2,S" gives "123.M4P5.h"; a name with no ':' comes back whole, since find returns
    // npos.
    return file.substr(0, file.find(':'));
}

// "seconds.M<microseconds>..." first, then the name.
bool MaildirOrder(const CMaildirEntry& a, const CMaildirEntry& b)
{
    // Leading digits are the seconds and digits after ".M" the microseconds; each stops growing at
    // 10^15, so the multiplication cannot overflow. "1700.M25P9.h" gives (1700, 25), and a name
    // with no digits gives (0, 0).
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
    // Equal keys fall back to comparing the whole unique part, which keeps the order strict for
    // std::sort.
    return ka != kb ? ka < kb : a.unique < b.unique;
}

std::string NewMaildirName()
{
    // The counter is shared by all threads, so two names made in one microsecond by one process
    // still differ.
    static std::atomic<unsigned> counter = 0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
    // One byte is kept back from gethostname, so the name stays terminated even when it is
    // truncated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string hostName;
    for (const char* c = host; *c != '\0'; ++c) {
        // '/' and ':' become octal escapes, so the host can neither leave the folder nor be taken
        // for the flag separator.
        if (*c == '/')
            hostName += "\\057";
        else if (*c == ':')
            hostName += "\\072";
        else
            hostName += *c;
    }
    // Makes "seconds.M<micros>P<pid>Q<count>.<host>", whose leading fields MaildirOrder reads
    // back.
    return std::to_string(seconds) + ".M" + std::to_string(micros) + "P" + std::to_string(::getpid()) + "Q" +
           std::to_string(++counter) + "." + (hostName.empty() ? "localhost" : hostName);
}

} // namespace

bool IsDirectory(const std::string& path)
{
    struct stat info
    {};
    // lstat does not follow links, so a symlink to a directory does not count.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsMaildir(const std::string& path)
{
    return IsDirectory(path + "/cur") && IsDirectory(path + "/new") && IsDirectory(path + "/tmp");
}

bool IsMaildirId(const std::string& id)
{
    // The three-character set includes NUL, so an embedded NUL is refused as well.
    return !id.empty() && id.size() <= MaxMailIdLength && id[0] != '.' &&
           id.find_first_of(std::string("/:\0", 3)) == std::string::npos;
}

bool ListMaildir(const std::string& path, std::vector<CMaildirEntry>& entries)
{
    entries.clear();
    // If either folder cannot be opened, the function returns false and keeps whatever new/
    // already yielded.
    for (const char* folder : {"new", "cur"}) {
        DIR* dir = ::opendir((path + "/" + folder).c_str());
        if (dir == nullptr)
            return false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Skips ".", ".." and hidden files.
            if (name.empty() || name[0] == '.')
                continue;
            entries.push_back({UniqueOf(name), folder, name});
        }
        ::closedir(dir);
    }
    std::sort(entries.begin(), entries.end(), MaildirOrder);
    return true;
}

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
            // A second match returns nothing rather than pick one, closing the directory first.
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

std::optional<CMaildirEntry> MarkSeenInMaildir(const std::string& path, const CMaildirEntry& entry)
{
    std::string flags;
    // "abc:2,RF" gives flags "RF"; a name without ":2," starts with no flags.
    const auto info = entry.file.find(":2,");
    if (info != std::string::npos)
        flags = entry.file.substr(info + 3);
    // Already in cur/ and seen: no rename is needed.
    if (entry.folder == "cur" && flags.find('S') != std::string::npos)
        return entry;
    if (flags.find('S') == std::string::npos)
        flags += 'S';
    // "RF" plus "S" sorts to "FRS", keeping flags in ASCII order.
    std::sort(flags.begin(), flags.end());
    const std::string from = path + "/" + entry.folder + "/" + entry.file;
    CMaildirEntry moved{entry.unique, "cur", entry.unique + ":2," + flags};
    const std::string to = path + "/cur/" + moved.file;
    // Losing a race with another reader only loses the flag.
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::nullopt;
    return moved;
}

bool ReadMessageFile(const std::string& path, bool headerOnly, std::string& data)
{
    // O_NOFOLLOW refuses a symlink as the last path component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    data.clear();
    char buffer[65536];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read broken by a signal is simply tried again.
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
            // The whole buffer is searched after each chunk, so a blank line split across two
            // reads is still found.
            auto end = data.find("\n\n");
            if (end == std::string::npos)
                end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                data.resize(end + 1);
                break;
            }
            // With no blank line found, the read stops here and still reports success with what it
            // has.
            if (data.size() > MaxHeaderBytes)
                break;
        }
    }
    // Restores read's errno after close, so callers can test it, for example for ENOENT.
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return ok;
}

CMailResult DeliverToMaildir(const std::string& path, const std::string& content)
{
    const std::string name = NewMaildirName();
    const std::string temporary = path + "/tmp/" + name;
    // O_EXCL never reuses an existing tmp/ file that happens to share the name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return CMailResult(EMailResult::Failure, "cannot create " + temporary + ": " + std::strerror(errno));
    // Synced before the rename, so the data is on disk before the name appears in new/.
    const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    // A failing close counts as a failed write, and the partial tmp/ file is removed.
    if (::close(fd) != 0 || !written) {
        ::unlink(temporary.c_str());
        return CMailResult(EMailResult::Failure,
                           "cannot write " + temporary + ": " + std::strerror(savedErrno));
    }
    const std::string target = path + "/new/" + name;
    // The rename is the delivery itself: until it succeeds, nothing shows in new/.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        return CMailResult(EMailResult::Failure,
                           "cannot move mail to " + target + ": " + std::strerror(renameErrno));
    }
    return EMailResult::Ok;
}

} // namespace lw
