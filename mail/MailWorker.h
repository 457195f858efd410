// The mail worker: one thread, with its own event loop, on which every call into the mail system
// runs, so that a slow, dear or broken link to a mail server never holds up the thread that
// serves the browsers.
//
// Who owns what:
// - The worker thread owns the CMailSystem (its connections, its attachment folder) and a cache
//   connection of its own to the same file (WAL: it and the serving thread's connection work
//   side by side; a write from either waits on the other through SQLite's busy handler). Both
//   are made, used and destroyed on the worker thread only, by the units posted to it.
// - The thread that made the worker (the serving thread) owns this object; it posts units of
//   work, which run one at a time in the order posted, and gets results back by posting to an
//   object of its own (QMetaObject::invokeMethod, queued). A unit captures its inputs by value
//   (profiles, router snapshots, row IDs) and shares nothing else with the serving thread.
// - The cancel flag is the one thing both threads touch: an atomic flag that the mail system's
//   timeout handler reads while it waits on the network.
#pragma once

#include "CacheDatabase.h"
#include "MailSystem.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QObject;
class QThread;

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
    };
    using Unit = std::function<void(CResources&)>;

    // Starts the thread. Its cache connection opens `cachePath` (if not empty) before the first
    // unit runs.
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
    // most `bound`. FALSE when the thread is still stuck after it (it is then left to the end
    // of the process rather than destroyed under its feet).
    bool Stop(std::chrono::milliseconds bound);

private:
    struct CState;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    std::unique_ptr<QThread> m_thread;
    QObject* m_context = nullptr; // lives on the worker thread; deleted there
    CState* m_state = nullptr;    // worker thread only; deleted there
    bool m_stopped = false;
};

} // namespace lw
