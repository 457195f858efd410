#include "robot/SentBundles.h"

#include "resources/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

constexpr std::string_view BundleFirstLine = "letterweb-robot bundle 1\n";

std::string FileOf(const std::string& folder, const std::string& id)
{
    return folder + "/" + id;
}

std::string Header(const CSentBundle& bundle)
{
    std::string text(BundleFirstLine);
    text += "gateway " + bundle.gateway + "\n";
    text += "capacity " + std::to_string(bundle.capacity) + "\n";
    text += "answers";
    for (const std::int64_t row : bundle.answers)
        text += " " + std::to_string(row);
    return text + "\n\n";
}

template <typename Number> std::optional<Number> ParseWhole(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The next line of `text` without its LF; nothing when there is no whole line left.
std::optional<std::string_view> NextLine(std::string_view& text)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
}

std::optional<CSentBundle> ParseBundleFile(const std::string& id, std::string_view text)
{
    if (text.substr(0, BundleFirstLine.size()) != BundleFirstLine)
        return std::nullopt;
    text.remove_prefix(BundleFirstLine.size());
    CSentBundle bundle;
    bundle.id = id;
    const auto gateway = NextLine(text);
    const auto capacity = NextLine(text);
    const auto answers = NextLine(text);
    const auto blank = NextLine(text);
    if (!gateway || !capacity || !answers || !blank || !blank->empty() ||
        gateway->substr(0, 8) != "gateway " || capacity->substr(0, 9) != "capacity " ||
        answers->substr(0, 7) != "answers")
        return std::nullopt;
    bundle.gateway = std::string(gateway->substr(8));
    const auto size = ParseWhole<std::size_t>(capacity->substr(9));
    if (!size || *size == 0)
        return std::nullopt;
    bundle.capacity = *size;
    std::string_view rows = answers->substr(7);
    while (!rows.empty()) {
        if (rows.front() != ' ')
            return std::nullopt;
        rows.remove_prefix(1);
        const std::size_t end = std::min(rows.find(' '), rows.size());
        const auto row = ParseWhole<std::int64_t>(rows.substr(0, end));
        if (!row)
            return std::nullopt;
        bundle.answers.push_back(*row);
        rows.remove_prefix(end);
    }
    bundle.packed = std::string(text);
    return bundle;
}

struct CKeptFile
{
    std::string path{};
    std::int64_t time = 0;
    std::uint64_t bytes = 0;
};

std::vector<CKeptFile> KeptFiles(const std::string& folder)
{
    std::vector<CKeptFile> files;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info
        {};
        const std::string path = folder + "/" + name;
        if (!IsBundleId(name) || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        files.push_back(
            {path, static_cast<std::int64_t>(info.st_mtime), static_cast<std::uint64_t>(info.st_size)});
    }
    ::closedir(dir);
    return files;
}

} // namespace

bool IsBundleId(const std::string& id)
{
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool CSentBundles::Keep(const CSentBundle& bundle, std::string* error)
{
    if (!IsBundleId(bundle.id)) {
        if (error != nullptr)
            *error = "'" + bundle.id + "' is no bundle id";
        return false;
    }
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error != nullptr)
            *error = "cannot create " + m_folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string path = FileOf(m_folder, bundle.id);
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error != nullptr)
            *error = "cannot create " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, Header(bundle) + bundle.packed);
    const int savedErrno = errno;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : savedErrno;
        ::unlink(temporary.c_str());
        if (error != nullptr)
            *error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

std::optional<CSentBundle> CSentBundles::Find(const std::string& id) const
{
    if (!IsBundleId(id))
        return std::nullopt;
    const std::optional<std::string> text = ReadWholeFile(FileOf(m_folder, id));
    if (!text)
        return std::nullopt;
    return ParseBundleFile(id, *text);
}

void CSentBundles::Prune(std::int64_t now) const
{
    std::vector<CKeptFile> files = KeptFiles(m_folder);
    std::sort(files.begin(), files.end(),
              [](const CKeptFile& a, const CKeptFile& b) { return a.time > b.time; });
    std::uint64_t total = 0;
    for (const CKeptFile& file : files) {
        total += file.bytes;
        if (file.time < now - m_keptSeconds || total > m_maxBytes)
            ::unlink(file.path.c_str());
    }
}

} // namespace lw
