/*
 * Reads a secret file on one open descriptor. fstat checks that same descriptor's type and mode,
 * so the file that is checked is the file that is read. The contents are then appended in 4 KB
 * chunks until end of file.
 */
#include "robot/OwnerOnlyFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

bool ReadOwnerOnlyFile(const std::string& settingName, const std::string& path, std::size_t maxBytes,
                       std::string& text, std::string& problem)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path names a FIFO; the S_ISREG
    // check then refuses that file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        problem = settingName + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    // Any group or other permission bit fails the check, not only read: 0640 and 0602 fail, while
    // 0600 and 0400 pass.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) {
        ::close(fd);
        problem = settingName + " " + path + " must be a regular file only its owner can read (chmod 600)";
        return false;
    }
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = settingName + " " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) {
            ::close(fd);
            text.clear();
            problem = settingName + " " + path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace lw
