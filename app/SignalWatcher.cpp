/*
 * Uses a self-pipe to move signals onto the event loop. ForwardSignal writes the signal number as
 * one byte to a non-blocking pipe, and a QSocketNotifier on the read end wakes the loop.
 * OnReadable then runs the handler stored for that number. The write end sits in a file-scope
 * variable because the signal handler cannot reach the object, so a later watcher takes it over.
 */
#include "app/SignalWatcher.h"

#include "app/GuardedApplication.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace lw {
namespace {

// -1 while no watcher exists; a write to it fails and the signal is lost.
int g_writeEnd = -1;

void ForwardSignal(int signalNumber)
{
    // errno is restored so the interrupted code never sees a change made by write.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}

} // namespace

CSignalWatcher::CSignalWatcher(QObject* parent) : QObject(parent)
{
    // O_NONBLOCK keeps the handler from blocking on a full pipe and ends OnReadable's loop once
    // the pipe is empty; O_CLOEXEC keeps the pipe out of started programs.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_writeEnd = m_pipe[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &CSignalWatcher::OnReadable);
}

CSignalWatcher::~CSignalWatcher()
{
    // Default dispositions come back before the write end is cleared and closed.
    for (const auto& entry : m_handlers)
        std::signal(entry.first, SIG_DFL);
    g_writeEnd = -1;
    m_notifier.reset();
    for (int fd : m_pipe)
        if (fd >= 0)
            ::close(fd);
}

void CSignalWatcher::Watch(int signalNumber, std::function<void()> handler)
{
    m_handlers[signalNumber] = std::move(handler);
    struct sigaction action
    {};
    action.sa_handler = ForwardSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART restarts system calls the signal interrupts instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

void CSignalWatcher::OnReadable()
{
    unsigned char byte = 0;
    // Reads until the pipe is empty, so signals queued together run in arrival order; bytes with
    // no handler are skipped.
    while (::read(m_pipe[0], &byte, 1) == 1) {
        const auto it = m_handlers.find(byte);
        if (it == m_handlers.end())
            continue;
        // A handler that throws must not keep the signals read with it from theirs.
        const std::string what = "signal " + std::to_string(byte);
        GuardedCall(what.c_str(), it->second);
    }
}

} // namespace lw
