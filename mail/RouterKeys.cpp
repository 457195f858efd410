#include "mail/RouterKeys.h"

#include "resources/FileIo.h"

#include <QStandardPaths>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lw {
namespace {

constexpr const char* KeysFileName = "router-keys";

// One line of the file: the name is everything before the last blank, so a name with blanks in it
// reads back whole. A line that does not read is kept as it is, for whoever wrote it.
struct CKeyLine
{
    std::string text;
    std::string name;
    std::optional<lean::CKey> key;
};

CKeyLine ReadKeyLine(std::string text)
{
    CKeyLine line;
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
    line.text = std::move(text);
    const std::size_t blank = line.text.find_last_of(" \t");
    if (blank != std::string::npos && blank > 0) {
        line.key = lean::ParseKey(std::string_view(line.text).substr(blank + 1));
        if (line.key)
            line.name = line.text.substr(0, blank);
    }
    return line;
}

// What the file holds: nothing and no error when it does not exist yet; false with `why` when it
// cannot be read or others could read it (a key they may have seen is no secret any more).
bool ReadKeysFile(const std::filesystem::path& file, std::vector<CKeyLine>& lines, std::string& why)
{
    lines.clear();
    const CUniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0) {
        if (errno == ENOENT)
            return true;
        why = "the router keys file " + file.string() + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "the router keys file " + file.string() + " is not a regular file";
        return false;
    }
    if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        why = "the router keys file " + file.string() +
              " is not used: others may read or change it (it must be yours alone: chmod 600)";
        return false;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "the router keys file " + file.string() + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        if (end > start)
            lines.push_back(ReadKeyLine(content.substr(start, end - start)));
        start = end + 1;
    }
    return true;
}

void MakePrivateFolder(const std::filesystem::path& folder)
{
    // Every folder made on the way is private, like the mail folders beside the file.
    const std::string full = folder.string() + "/";
    for (auto slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1))
        ::mkdir(full.substr(0, slash).c_str(), 0700);
}

// Replaces the file by `lines` at once: a new file made 0600 from its first moment (mkstemp), then
// renamed over the old one, so that a reader sees the old keys or the new, never half of them.
void WriteKeysFile(const std::filesystem::path& file, const std::vector<CKeyLine>& lines)
{
    auto fail = [&file](const std::string& what) {
        throw std::runtime_error("the router keys file " + file.string() + " cannot be written: " + what +
                                 ": " + std::strerror(errno));
    };
    MakePrivateFolder(file.parent_path());
    // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) about "literal" + string.
    std::string hidden(".");
    hidden += file.filename().string();
    hidden += ".XXXXXX";
    std::string temporary = (file.parent_path() / hidden).string();
    const int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (raw < 0)
        fail("a new file cannot be made");
    CUniqueFd fd(raw);
    std::string content;
    for (const CKeyLine& line : lines)
        content += line.text + "\n";
    if (!WriteAll(fd.Get(), content) || ::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("writing failed");
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        fail("renaming failed");
    }
}

// Holds the lock beside the file while one program reads, changes and writes it, so that two
// programs adding routers at once keep both keys.
int OpenKeysLock(const std::filesystem::path& file)
{
    MakePrivateFolder(file.parent_path());
    return ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

class CKeysFileLock
{
public:
    explicit CKeysFileLock(const std::filesystem::path& file) : m_fd(OpenKeysLock(file))
    {
        if (m_fd.Get() < 0)
            throw std::runtime_error("the router keys file " + file.string() +
                                     " cannot be locked: " + std::strerror(errno));
        while (::flock(m_fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    CUniqueFd m_fd;
};

void CheckRouterName(std::string_view name)
{
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::runtime_error("a router name with a control character cannot have a key");
    if (name.empty())
        throw std::runtime_error("a router without a name cannot have a key");
}

} // namespace

CRouterKeys::CRouterKeys(std::filesystem::path dataFolder) : m_file(std::move(dataFolder))
{
    m_file /= KeysFileName;
}

CRouterKeys CRouterKeys::Default()
{
    return CRouterKeys(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() +
                       "/letterweb");
}

std::optional<lean::CKey> CRouterKeys::Find(std::string_view routerName, std::string* why) const
{
    std::vector<CKeyLine> lines;
    std::string problem;
    if (!ReadKeysFile(m_file, lines, problem)) {
        if (why != nullptr)
            *why = problem;
        return std::nullopt;
    }
    for (const CKeyLine& line : lines)
        if (line.key && line.name == routerName)
            return line.key;
    return std::nullopt;
}

lean::CKey CRouterKeys::Ensure(std::string_view routerName)
{
    CheckRouterName(routerName);
    const CKeysFileLock lock(m_file);
    std::vector<CKeyLine> lines;
    if (std::string why; !ReadKeysFile(m_file, lines, why))
        throw std::runtime_error(why);
    for (const CKeyLine& line : lines)
        if (line.key && line.name == routerName)
            return *line.key;
    CKeyLine added;
    added.name = std::string(routerName);
    added.key = lean::NewKey();
    added.text = added.name + " " + lean::KeyText(*added.key);
    lines.push_back(added);
    WriteKeysFile(m_file, lines);
    return *added.key;
}

bool CRouterKeys::Remove(std::string_view routerName)
{
    // A key left behind when the file cannot be changed harms nobody: it stays as secret as it was.
    try {
        const CKeysFileLock lock(m_file);
        std::vector<CKeyLine> lines;
        if (std::string why; !ReadKeysFile(m_file, lines, why))
            return false;
        const auto before = lines.size();
        std::erase_if(lines,
                      [routerName](const CKeyLine& line) { return line.key && line.name == routerName; });
        if (lines.size() == before)
            return false;
        WriteKeysFile(m_file, lines);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace lw
