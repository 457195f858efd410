/*
 * Keeps files in one folder. Each file is written to a temporary name, "<name>.new-XXXXXX", and
 * renamed into place. Files are read back only under names the caller's predicate accepts. Prune
 * removes files by age and by total size, and removes temporary files left behind. Prune
 * recognises a temporary file by the mark with an accepted name before it.
 */
#include "resources/KeptFolder.h"

#include "resources/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lw {
namespace {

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

// `error` may be null when the caller does not want the text.
void SetError(std::string* error, const std::string& text)
{
    if (error != nullptr)
        *error = text;
}

} // namespace

CKeptFolder::CKeptFolder(std::string folder, std::int64_t keptSeconds, std::uint64_t maxBytes,
                         std::function<bool(std::string_view)> isName)
    : m_folder(std::move(folder)), m_keptSeconds(keptSeconds), m_maxBytes(maxBytes),
      m_isName(std::move(isName))
{}

bool CKeptFolder::Write(const std::string& name, std::string_view bytes, std::string* error) const
{
    // An existing folder is used as it is; its mode is not changed.
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, "cannot create " + m_folder + ": " + std::strerror(errno));
        return false;
    }
    const std::string path = PathOf(name);
    // mkostemp replaces the X's with characters of its own and creates the file with mode 0600.
    // Because the file sits in the same folder, the rename replaces the old file in one step, so a
    // reader sees either the old file or the new one.
    std::string temporary = path + std::string(TemporaryMark) + "XXXXXX";
    const CUniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.Get() < 0) {
        SetError(error, "cannot create a file in " + m_folder + ": " + std::strerror(errno));
        return false;
    }
    // errno is taken before unlink can change it, and the partial temporary file is removed.
    if (!WriteAll(fd.Get(), bytes) || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        SetError(error, "cannot write " + path + ": " + std::strerror(failure));
        return false;
    }
    return true;
}

std::optional<std::string> CKeptFolder::Read(const std::string& name) const
{
    // Only names the predicate accepts are turned into a path and read.
    if (!m_isName(name))
        return std::nullopt;
    return ReadWholeFile(PathOf(name));
}

void CKeptFolder::Prune(std::int64_t now) const
{
    std::vector<CKeptFile> files;
    if (DIR* dir = ::opendir(m_folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            const std::size_t mark = name.find(TemporaryMark);
            // An entry counts as temporary only when the text before the mark is itself a kept
            // name.
            const bool temporary = mark != std::string_view::npos && m_isName(name.substr(0, mark));
            struct stat info
            {};
            const std::string path = PathOf(std::string(name));
            // lstat does not follow links, so symbolic links, directories and names the predicate
            // refuses are never removed.
            if ((!temporary && !m_isName(name)) || ::lstat(path.c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            files.push_back({path, static_cast<std::int64_t>(info.st_mtime),
                             static_cast<std::uint64_t>(info.st_size), temporary});
        }
        ::closedir(dir);
    }
    // Newest first, so the running total counts the newest files. Once the total passes maxBytes,
    // every older file goes too. With a limit of 100 and sizes 60, 50 and 10 from newest to
    // oldest, the totals are 60, 110 and 120, so both older files are removed.
    std::sort(files.begin(), files.end(),
              [](const CKeptFile& a, const CKeptFile& b) { return a.time > b.time; });
    std::uint64_t total = 0;
    for (const CKeptFile& file : files) {
        // Temporary files are never counted in the total, and each is removed only after an hour
        // without change.
        if (file.temporary) {
            if (file.time < now - AbandonedSeconds)
                ::unlink(file.path.c_str());
            continue;
        }
        total += file.bytes;
        // `now` must be on the same clock as the files' modification times, in seconds since the
        // epoch.
        if (file.time < now - m_keptSeconds || total > m_maxBytes)
            ::unlink(file.path.c_str());
    }
}

} // namespace lw
