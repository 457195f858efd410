#include "shrink/SentStore.h"

#include "resources/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace lw {
namespace {

constexpr std::size_t NameDigits = 16;
constexpr std::string_view TemporaryMark = ".new-";
// A file being written is renamed within moments; one this old was left by a writer that died.
constexpr std::int64_t AbandonedSeconds = 3600;

struct CKeptFile
{
    std::string path{};
    std::int64_t time = 0;
    std::uint64_t bytes = 0;
    bool temporary = false;
};

bool IsTemporaryName(std::string_view name)
{
    return name.size() > NameDigits + TemporaryMark.size() && IsSentStoreName(name.substr(0, NameDigits)) &&
           name.substr(NameDigits, TemporaryMark.size()) == TemporaryMark;
}

std::vector<CKeptFile> KeptFiles(const std::string& folder)
{
    std::vector<CKeptFile> files;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const bool temporary = IsTemporaryName(name);
        struct stat info
        {};
        const std::string path = folder + "/" + name;
        if ((!IsSentStoreName(name) && !temporary) || ::lstat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        files.push_back({path, static_cast<std::int64_t>(info.st_mtime),
                         static_cast<std::uint64_t>(info.st_size), temporary});
    }
    ::closedir(dir);
    return files;
}

void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

bool IsSentStoreName(std::string_view name)
{
    return name.size() == NameDigits && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool CSentStore::Keep(const std::string& name, std::string_view bytes, std::string* error)
{
    if (!IsSentStoreName(name)) {
        SetError(error, "'" + name + "' is no name of the sent pages' store");
        return false;
    }
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, "cannot create " + m_folder + ": " + std::strerror(errno));
        return false;
    }
    const std::string path = m_folder + "/" + name;
    struct stat info
    {};
    // Named by its hash: a file of that name and size holds these bytes already.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
        if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        SetError(error, "cannot mark " + path + " as sent: " + std::strerror(errno));
        return false;
    }
    // A name of its own, so that another robot writing the same body at once does not clash.
    std::string temporary = path + std::string(TemporaryMark) + "XXXXXX";
    const CUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        SetError(error, "cannot create a file in " + m_folder + ": " + std::strerror(errno));
        return false;
    }
    if (!WriteAll(fd.Get(), bytes) || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        SetError(error, "cannot write " + path + ": " + std::strerror(failure));
        return false;
    }
    return true;
}

std::optional<std::string> CSentStore::Find(const std::string& name) const
{
    if (!IsSentStoreName(name))
        return std::nullopt;
    return ReadWholeFile(m_folder + "/" + name);
}

void CSentStore::Prune(std::int64_t now) const
{
    std::vector<CKeptFile> files = KeptFiles(m_folder);
    std::sort(files.begin(), files.end(),
              [](const CKeptFile& a, const CKeptFile& b) { return a.time > b.time; });
    std::uint64_t total = 0;
    for (const CKeptFile& file : files) {
        if (file.temporary) {
            if (file.time < now - AbandonedSeconds)
                ::unlink(file.path.c_str());
            continue;
        }
        total += file.bytes;
        if (file.time < now - m_keptSeconds || total > m_maxBytes)
            ::unlink(file.path.c_str());
    }
}

} // namespace lw
