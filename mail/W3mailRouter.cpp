#include "W3mailRouter.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

int CW3mailRouter::ComposeRequest(std::string_view url, std::string& recipient, std::string& subject,
                                  std::string& body) const
{
    recipient = Address();
    subject = RequestSubject(*this);
    body = "GET ";
    body += url;
    BreakRequestLines(body, 73, "\\\r\n");
    return 0;
}

ReplyCode CW3mailRouter::ParseReply(const CMailMessage& message, std::string& url) const
{
    if (!IsFrom(message.senderAddress, ReturnAddress()))
        return ReplyNotOurs;
    constexpr std::string_view Marker = "get ";
    const std::size_t marker = message.subject.find(Marker);
    if (marker == std::string::npos)
        return ReplyUnusable;
    url = message.subject.substr(marker + Marker.size());
    return ReplyOk;
}

ReplyCode CW3mailRouter::GetReplyContent(const CMailMessage& message, std::string& url,
                                         std::string& content) const
{
    const ReplyCode result = ParseReply(message, url);
    if (result != ReplyOk)
        return result;
    if (message.attachmentPaths.empty())
        return ReplyUnusable;
    std::string page;
    if (!ReadAttachment(message.attachmentPaths.front(), page))
        return ReplyUnusable;
    content = std::move(page);
    return ReplyOk;
}

bool ReadAttachment(const std::string& path, std::string& content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat status
    {};
    // Only a regular file: a FIFO or device under that name would block or never end.
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (ok) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        try {
            content.resize(static_cast<std::size_t>(status.st_size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // read() may return fewer bytes than asked; a file that shrank meanwhile ends the page early.
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        else if (got == 0)
            break;
        else
            done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (!ok)
        return false;
    content.resize(done);
    return true;
}

} // namespace lw
