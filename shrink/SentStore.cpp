/*
 * Keeps page bodies in a folder under 16-hex-digit names, handing storage, reading and pruning to
 * a CKeptFolder that is given IsSentStoreName as its name test. Keep checks the name first. A
 * regular file already there with the same size counts as the same body, and Keep only sets its
 * times to now, so pruning by age and by least recent use treats it as just sent. Any other case
 * goes to the folder's Write.
 */
#include "shrink/SentStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace lw {
namespace {

constexpr std::size_t NameDigits = 16;

// A null error pointer means the caller wants no text.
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

CSentStore::CSentStore(std::string folder, std::int64_t keptSeconds, std::uint64_t maxBytes)
    : m_files(std::move(folder), keptSeconds, maxBytes, IsSentStoreName)
{}

bool CSentStore::Keep(const std::string& name, std::string_view bytes, std::string* error)
{
    if (!IsSentStoreName(name)) {
        SetError(error, "'" + name + "' is no name of the sent pages' store");
        return false;
    }
    const std::string path = m_files.PathOf(name);
    struct stat info
    {};
    // Named by its hash: a file of that name and size holds these bytes already.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
        // A null times argument sets both the access and modification times to now.
        if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        SetError(error, "cannot mark " + path + " as sent: " + std::strerror(errno));
        return false;
    }
    return m_files.Write(name, bytes, error);
}

std::optional<std::string> CSentStore::Find(const std::string& name) const
{
    return m_files.Read(name);
}

void CSentStore::Prune(std::int64_t now) const
{
    m_files.Prune(now);
}

} // namespace lw
