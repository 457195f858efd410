// The mail worker: one thread on which every call into the mail system runs, so that a slow,
// dear or broken link to a mail server never holds up the thread that serves the browsers.
//
// Who owns what:
// - The worker thread owns the CMailSystem (its connections, its attachment folder) and a cache
//   connection of its own to the same file (WAL: it and the serving thread's connection work
//   side by side; a write from either waits on the other through SQLite's busy handler). Both
//   are made, used and destroyed on the worker thread only.
// - The thread that made the worker (the serving thread, "home") owns this object. It posts
//   units of work, which run one at a time in the order posted; a unit hands results back with
//   CResources::Reply, and they run on the home thread in the order handed back. A unit
//   captures its inputs by value (profiles, router snapshots, row IDs) and shares nothing else.
// - Both queues are guarded by a std::mutex, so that every hand-off is visible to the thread
//   sanitizer; the home thread is woken through an eventfd that carries no data.
// - The cancel flag is an atomic that the mail system's timeout handler reads while it waits on
//   the network.
#pragma once

#include "cache/CacheDatabase.h"
#include "mail/MailSystem.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class QSocketNotifier;

namespace lw {

class CMailWorker
{
public:
    // What a unit runs with; valid only during the unit, on the worker thread.
    struct CResources
    {
        CMailSystem& mail;
        // Open unless the file could not be opened (its operations throw CDbError then).
        CCacheDatabase& database;
        std::shared_ptr<const std::atomic<bool>> cancelled;
        // Runs `result` on the home thread, after the results handed back before it; dropped
        // when the worker is gone by then.
        std::function<void(std::function<void()> result)> Reply;
    };
    using Unit = std::function<void(CResources&)>;

    // Starts the thread. Its cache connection opens `cachePath` (if not empty) before the first
    // unit runs. Results are delivered by the event loop of the calling thread.
    explicit CMailWorker(std::string cachePath);
    CMailWorker(const CMailWorker&) = delete;
    CMailWorker& operator=(const CMailWorker&) = delete;
    // Stop with a bound of 1.5 s.
    ~CMailWorker();

    // Runs `unit` on the worker thread after the units posted before it.
    void Post(Unit unit);
    // Cancels the running unit and every unit still queued (they run with the flag set, so each
    // ends at its first step). Any thread.
    void Cancel();
    bool IsCancelled() const { return m_cancelled->load(); }
    // Cancels, logs off, closes the worker's cache connection and ends the thread, waiting at
    // most `bound`. FALSE when the thread is still stuck after it (it is then left to finish on
    // its own, or to the end of the process, rather than destroyed under its feet). Results not
    // yet delivered are dropped.
    bool Stop(std::chrono::milliseconds bound);

    // Runs the results handed back so far (the event loop does this when the worker wakes it).
    void DeliverResults();

private:
    struct CShared;
    static void Run(const std::shared_ptr<CShared>& shared, const std::string& cachePath);

    std::shared_ptr<std::atomic<bool>> m_cancelled;
    std::shared_ptr<CShared> m_shared;
    std::unique_ptr<QSocketNotifier> m_wakeNotifier;
    std::shared_ptr<const char> m_alive = std::make_shared<const char>('\0');
    bool m_stopped = false;
    // Joined once it has finished within Stop's bound, so that nothing of it (the thread data
    // Qt made for it) outlives the program's end; left to itself when it is stuck.
    std::thread m_thread;
};

} // namespace lw
