// Builds the listing pages (browse and new pages) on a thread of its own, with a read connection
// of its own to the cache file: a listing over a large cache takes a tenth of a second or more,
// and on the serving thread every other browser would wait for it (a few views at once held
// them all for seconds). The serving thread only hands the job over and sends the page when it
// is there.
#pragma once

#include "pages/PageHost.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace lw {

class CLocalPageBuilder
{
public:
    // The page's text; none when it failed (the caller writes its error reply).
    using Result = std::optional<std::string>;
    using Done = std::function<void(Result)>;
    // Runs on the builder's thread with its own connection to the cache file.
    using Job = std::function<Result(CPageHost&)>;

    // The builder of the serving thread, made at its first use there.
    static CLocalPageBuilder& Instance();

    CLocalPageBuilder();
    CLocalPageBuilder(const CLocalPageBuilder&) = delete;
    CLocalPageBuilder& operator=(const CLocalPageBuilder&) = delete;
    // Waits for the page being built, if any; pages not yet begun are dropped, and so are
    // pages built but not yet handed over.
    ~CLocalPageBuilder();

    // Has local page `index` (one that only reads the cache) built for `url` from the cache file
    // `cachePath` (empty: no cache open, the page fails). `done` runs later on the thread that
    // made the builder, in a round of its socket dispatcher; pages are built one at a time, in
    // the order asked for. FALSE, with `done` dropped, when the builder's thread or wake-up
    // descriptor cannot be had (descriptors ran out): the caller builds the page itself.
    bool Build(std::string cachePath, int index, std::string url, RetrievalOutcome retrieval, Done done);
    // The same for any job that only reads the cache (and what tests hold the thread with).
    bool Post(std::string cachePath, Job build, Done done);

private:
    struct CPageJob;
    struct CShared;
    class CWake;
    // Starts the thread and its wake-up descriptor unless they run; FALSE when they cannot.
    bool Start();
    static void Run(const std::shared_ptr<CShared>& shared);
    void DeliverResults();

    std::shared_ptr<CShared> m_shared;
    std::unique_ptr<CWake> m_wake;
    std::thread m_thread;
};

} // namespace lw
