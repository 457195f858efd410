// Whole writes to a descriptor and whole reads of a file, the way every part of the program
// needs them: going on after EINTR and short counts; and the owner of a descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace lw {

// Closes the descriptor it holds (a negative one is none) when it goes.
class CUniqueFd
{
public:
    explicit CUniqueFd(int fd = -1) : m_fd(fd) {}
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    ~CUniqueFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Writes all of `bytes`. False on any failure (errno tells which).
bool WriteAll(int fd, std::string_view bytes);

// The whole content of the regular file at `path`; nothing when it cannot be opened or read,
// or is no regular file (errno tells which). A FIFO or device under that name would block or
// never end, so it is refused; a file that shrinks meanwhile gives what was there.
std::optional<std::string> ReadWholeFile(const std::string& path);

} // namespace lw
