#include "mail/MailWorker.h"

#include <QSocketNotifier>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

constexpr int WorkerNiceness = 10;

} // namespace

// What the two threads share; it lives as long as either side needs it (a worker left stuck
// after Stop keeps it).
struct CMailWorker::CShared
{
    ~CShared()
    {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    std::shared_ptr<std::atomic<bool>> cancelled;
    int wakeFd = -1;

    std::mutex mutex;
    std::condition_variable unitsChanged;
    std::deque<Unit> units;                    // to the worker
    bool stopping = false;                     // no more units are taken after the queue is drained
    std::deque<std::function<void()>> results; // to the home thread
    bool homeGone = false;                     // results are dropped from now on
    bool finished = false;                     // the worker thread has let go of its state
    std::condition_variable finishedChanged;
};

CMailWorker::CMailWorker(std::string cachePath)
    : m_cancelled(std::make_shared<std::atomic<bool>>(false)), m_shared(std::make_shared<CShared>())
{
    m_shared->cancelled = m_cancelled;
    m_shared->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_shared->wakeFd >= 0) {
        m_wakeNotifier = std::make_unique<QSocketNotifier>(m_shared->wakeFd, QSocketNotifier::Read);
        QObject::connect(m_wakeNotifier.get(), &QSocketNotifier::activated, [this] { DeliverResults(); });
    }
    m_thread = std::thread(&CMailWorker::Run, m_shared, std::move(cachePath));
}

CMailWorker::~CMailWorker()
{
    Stop(std::chrono::milliseconds(1500));
}

void CMailWorker::Run(const std::shared_ptr<CShared>& shared, const std::string& cachePath)
{
    // Mail is idle work: when both threads want the core, the browsers' requests come first, and
    // the worker takes what they leave (a lower weight, not a wait: it still gets its share,
    // so a cache write lock it holds is never stranded). Linux sets the nice value per thread.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), WorkerNiceness);
    {
        // Made, used and destroyed on this thread only.
        CMailSystem mail;
        CCacheDatabase database;
        mail.SetCancelFlag(shared->cancelled);
        std::string error;
        if (!cachePath.empty())
            database.Open(cachePath, &error); // closed on failure: units then meet CDbError

        const std::weak_ptr<CShared> weak = shared;
        CResources resources{mail, database, shared->cancelled, [weak](std::function<void()> result) {
                                 const auto target = weak.lock();
                                 if (!target)
                                     return;
                                 {
                                     std::lock_guard lock(target->mutex);
                                     if (target->homeGone)
                                         return;
                                     target->results.push_back(std::move(result));
                                 }
                                 const std::uint64_t one = 1;
                                 if (target->wakeFd >= 0)
                                     (void)!::write(target->wakeFd, &one, sizeof one);
                             }};
        for (;;) {
            Unit unit;
            {
                std::unique_lock lock(shared->mutex);
                shared->unitsChanged.wait(lock, [&] { return !shared->units.empty() || shared->stopping; });
                if (shared->units.empty())
                    break;
                unit = std::move(shared->units.front());
                shared->units.pop_front();
            }
            unit(resources);
        }
        // The mail system logs off here: the cancel flag keeps the goodbyes from waiting.
    }
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->finishedChanged.notify_all();
}

void CMailWorker::Post(Unit unit)
{
    if (m_stopped)
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->units.push_back(std::move(unit));
    m_shared->unitsChanged.notify_one();
}

void CMailWorker::Cancel()
{
    m_cancelled->store(true);
}

void CMailWorker::DeliverResults()
{
    std::uint64_t count = 0;
    if (m_shared->wakeFd >= 0)
        (void)!::read(m_shared->wakeFd, &count, sizeof count);
    std::deque<std::function<void()>> results;
    {
        std::lock_guard lock(m_shared->mutex);
        results.swap(m_shared->results);
    }
    // A result may stop or even destroy this worker (the session is made anew): what is left
    // is dropped then.
    const std::weak_ptr<const char> alive = m_alive;
    for (auto& result : results) {
        if (alive.expired() || m_stopped)
            return;
        result();
    }
}

bool CMailWorker::Stop(std::chrono::milliseconds bound)
{
    if (m_stopped) {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->finished;
    }
    m_stopped = true;
    Cancel();
    m_wakeNotifier.reset();
    std::unique_lock lock(m_shared->mutex);
    m_shared->homeGone = true;
    m_shared->results.clear();
    m_shared->stopping = true;
    m_shared->unitsChanged.notify_one();
    // Stuck in a call that does not ask the timeout handler (a name lookup, say): the thread
    // and what it owns are left to finish on their own.
    const bool finished =
        m_shared->finishedChanged.wait_for(lock, bound, [this] { return m_shared->finished; });
    lock.unlock();
    if (m_thread.joinable()) {
        // Finished, it only has its return left: waiting for it costs nothing.
        if (finished)
            m_thread.join();
        else
            m_thread.detach();
    }
    return finished;
}

} // namespace lw
