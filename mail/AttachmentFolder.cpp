/*
 * Writes each attachment to its own new file in a private temporary folder made on first use. It
 * tracks every file it made, so that Remove and RemoveAll delete only those.
 */
#include "mail/AttachmentFolder.h"

#include "mail/MailCommon.h"
#include "resources/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace lw {

std::optional<std::string> CAttachmentFolder::Write(const std::string& data, std::string* error)
{
    if (m_path.empty()) {
        std::error_code ignored;
        // mkdtemp replaces the XXXXXX with a unique name and creates the folder with mode 0700.
        std::string pattern =
            (std::filesystem::temp_directory_path(ignored) / "letterweb-mail-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            PutMailError(error, std::string("cannot create attachment folder: ") + std::strerror(errno));
            return std::nullopt;
        }
        m_path = pattern;
    }
    // The counter makes each name new within the folder. O_EXCL with O_NOFOLLOW refuses any path
    // that already exists, link or not.
    const std::string file = m_path + "/attachment-" + std::to_string(++m_counter);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        PutMailError(error, "cannot create " + file + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // The file is recorded before writing, so that Remove can delete a partly written file on
    // failure.
    m_files.insert(file);
    const bool written = WriteAll(fd, data);
    if (::close(fd) != 0 || !written) {
        Remove(file);
        PutMailError(error, "cannot write " + file);
        return std::nullopt;
    }
    return file;
}

void CAttachmentFolder::Remove(const std::string& file)
{
    if (m_files.erase(file) != 0)
        ::unlink(file.c_str());
}

void CAttachmentFolder::RemoveAll()
{
    for (const auto& file : m_files)
        ::unlink(file.c_str());
    m_files.clear();
    // The folder goes only after its files, since rmdir removes only an empty directory.
    if (!m_path.empty())
        ::rmdir(m_path.c_str());
    m_path.clear();
}

} // namespace lw
