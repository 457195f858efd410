// What the local pages need from the document: the cache database and the mail session.
#pragma once

#include <chrono>
#include <functional>

namespace lw {

class CCacheDatabase;

// How a retrieval pass asked for by the new-pages page stood when its page was answered.
enum class RetrievalOutcome
{
    Finished,     // the pass ended (or there is no mail session): the cache holds what arrived
    StillRunning, // the wait bound passed first: the page lists what is stored so far
};

class CPageHost
{
public:
    using RetrievalDone = std::function<void(RetrievalOutcome)>;

    virtual ~CPageHost() = default;
    // The document's cache database connection; it may be closed (operations then throw).
    virtual CCacheDatabase& CacheDatabase() = 0;
    // Tells the mail session that rows wait to be mailed; nothing without a session.
    virtual void SetSendPending() {}
    // Asks the mail session to store the replies waiting in the inbox. `done` runs later on this
    // (the serving) thread, exactly once: when the pass has ended, or when `wait` has passed
    // while it still runs. Without a mail session it runs at once with Finished. The caller
    // keeps whatever `done` refers to alive until it has run. By value: a session keeps it.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual void RequestRetrieval(std::chrono::milliseconds /*wait*/, RetrievalDone done)
    {
        done(RetrievalOutcome::Finished);
    }
};

} // namespace lw
