/*
 * Runs page jobs on one worker thread and hands the results back on the serving thread. Post
 * queues a job under the shared mutex and wakes the worker. Run takes the jobs one at a time,
 * points its own cache connection at each job's file, builds the page, queues the result and
 * writes to an eventfd. CWake watches that eventfd in the serving thread's socket dispatcher, and
 * its OnReceive calls DeliverResults, which runs each job's done callback there. The state that
 * both threads touch lives in CShared, and the thread holds its own copy of the shared_ptr to it.
 */
#include "pages/LocalPageBuilder.h"

#include "cache/CacheDatabase.h"
#include "pages/LocalPages.h"
#include "server/AsyncSocket.h"
#include "server/StreamFilter.h" // the socket base holds one

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

// The builder thread's own cache connection, reopened when the document's file changes.
class CBuilderHost : public CPageHost
{
public:
    CCacheDatabase& CacheDatabase() override { return m_database; }

    void Use(const std::string& path)
    {
        // The open connection is kept when the path has not changed; a new path, or a connection
        // that failed to open, is closed and tried again.
        if (path == m_path && m_database.IsOpen())
            return;
        m_database.Close();
        m_path = path;
        if (path.empty() || !m_database.Open(path))
            return; // closed: the page then fails as on a closed cache
        // A listing reads its rows once, in one pass: a page cache of the serving connection's
        // size would only hold memory on this thread between views.
        sqlite3_exec(m_database.Handle(), "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    }

private:
    CCacheDatabase m_database;
    std::string m_path;
};

} // namespace

struct CLocalPageBuilder::CPageJob
{
    std::string cachePath;
    Job build;
    Done done;
    Result page;
};

struct CLocalPageBuilder::CShared
{
    std::mutex mutex;
    std::condition_variable jobsChanged;
    std::deque<CPageJob> jobs;
    std::deque<CPageJob> built;
    bool stopping = false;
    int wakeFd = -1;
};

// The eventfd that tells the serving thread's dispatcher that pages are built.
class CLocalPageBuilder::CWake : public CAsyncSocket
{
public:
    explicit CWake(CLocalPageBuilder& owner) : m_owner(owner) {}

    bool Open()
    {
        // Non-blocking, so the read in OnReceive never stalls the dispatcher.
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return false;
        AttachAccepted(fd);
        AsyncSelect(FdRead);
        return true;
    }

protected:
    void OnReceive(int /*error*/) override
    {
        // Without EFD_SEMAPHORE one read resets the counter, however many writes came before, and
        // DeliverResults then takes every built job at once.
        std::uint64_t count = 0;
        (void)!::read(Handle(), &count, sizeof count);
        m_owner.DeliverResults();
    }

private:
    CLocalPageBuilder& m_owner;
};

CLocalPageBuilder& CLocalPageBuilder::Instance()
{
    static CLocalPageBuilder builder;
    return builder;
}

CLocalPageBuilder::CLocalPageBuilder() : m_shared(std::make_shared<CShared>()) {}

bool CLocalPageBuilder::Start()
{
    // A running thread means the eventfd is open too, so Start does nothing more.
    if (m_thread.joinable())
        return true;
    auto wake = std::make_unique<CWake>(*this);
    if (!wake->Open())
        return false;
    // wakeFd is set before the thread is created, so Run sees it without any other handshake.
    m_shared->wakeFd = wake->Handle();
    try {
        m_thread = std::thread(&CLocalPageBuilder::Run, m_shared);
    } catch (const std::system_error&) {
        // The wake object is not kept when the thread cannot be made.
        m_shared->wakeFd = -1;
        return false;
    }
    m_wake = std::move(wake);
    return true;
}

CLocalPageBuilder::~CLocalPageBuilder()
{
    std::deque<CPageJob> dropped;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stopping = true;
        // Jobs not yet begun are moved out under the lock and are destroyed only when the
        // destructor ends, after the join, with the mutex released. Setting stopping makes Run
        // return before its next job, or before it queues the job it has just built.
        dropped.swap(m_shared->jobs);
        m_shared->jobsChanged.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

bool CLocalPageBuilder::Build(std::string cachePath, int index, std::string url, RetrievalOutcome retrieval,
                              Done done)
{
    return Post(
        std::move(cachePath),
        [index, url = std::move(url), retrieval](CPageHost& host) {
            return BuildReadingPage(host, index, url, retrieval);
        },
        std::move(done));
}

bool CLocalPageBuilder::Post(std::string cachePath, Job build, Done done)
{
    if (!Start())
        return false;
    std::lock_guard lock(m_shared->mutex);
    m_shared->jobs.push_back({std::move(cachePath), std::move(build), std::move(done), std::nullopt});
    m_shared->jobsChanged.notify_one();
    return true;
}

void CLocalPageBuilder::Run(const std::shared_ptr<CShared>& shared)
{
    CBuilderHost host; // made, used and closed on this thread only
    for (;;) {
        CPageJob job;
        {
            std::unique_lock lock(shared->mutex);
            shared->jobsChanged.wait(lock, [&] { return !shared->jobs.empty() || shared->stopping; });
            if (shared->stopping)
                return;
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        host.Use(job.cachePath);
        // The page is built outside the lock, so Post can keep queuing jobs meanwhile.
        job.page = job.build(host);
        job.build = nullptr; // what it holds goes here, on this thread
        std::lock_guard lock(shared->mutex);
        // A job that finishes after stopping was set is dropped rather than queued, since nothing
        // would deliver it.
        if (shared->stopping)
            return;
        shared->built.push_back(std::move(job));
        const std::uint64_t one = 1;
        (void)!::write(shared->wakeFd, &one, sizeof one);
    }
}

void CLocalPageBuilder::DeliverResults()
{
    std::deque<CPageJob> built;
    {
        std::lock_guard lock(m_shared->mutex);
        built.swap(m_shared->built);
    }
    // The callbacks run with the lock released, so a callback may call Build or Post again.
    for (CPageJob& job : built)
        job.done(std::move(job.page));
}

} // namespace lw
