/*
 * Gives the rest of the program whole writes to a descriptor and whole reads of a regular file on
 * top of POSIX calls. Both retry after EINTR and go on after short counts. On failure errno is
 * left describing the cause.
 */
#include "resources/FileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A count of zero is treated as a failure, which ends the loop instead of retrying
        // forever.
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> ReadWholeFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    int failure = 0;
    struct stat status
    {};
    if (::fstat(fd, &status) != 0)
        failure = errno;
    else if (!S_ISREG(status.st_mode))
        failure = EINVAL;
    if (failure == 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        try {
            // The buffer is sized from fstat; an allocation failure becomes ENOMEM instead of an
            // exception.
            content.resize(static_cast<std::size_t>(status.st_size));
        } catch (const std::bad_alloc&) {
            failure = ENOMEM;
        }
    }
    std::size_t done = 0;
    // Reads stop once the stat size is filled, so bytes a writer adds meanwhile are left out; an
    // early end of file ends the loop and the size is cut to `done`.
    while (failure == 0 && done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = errno;
        else if (got == 0)
            break;
        else
            done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failure != 0) {
        // The failure was saved before close, so close cannot change the errno the caller sees.
        errno = failure;
        return std::nullopt;
    }
    content.resize(done);
    return content;
}

} // namespace lw
