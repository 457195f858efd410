// The hit log's queue: every request is queued as it arrives and written to the day's log once
// its connection has ended, in idle time, so that answering never waits for the disk.
#pragma once

#include "server/Request.h"

#include <deque>
#include <string>

namespace lw {

class CMessageSink;

class CHitLogger
{
public:
    explicit CHitLogger(CMessageSink& messages) : m_messages(messages) {}

    void Record(CRequest& request) { m_queue.push_back(CRequestRef::Share(&request)); }
    // A queued hit's connection has ended: there is idle work.
    void Finished() { ++m_finished; }
    // Looks at one queued hit and, when its connection has ended, logs it under `baseTitle`
    // (only with `logHits`). TRUE while finished hits remain.
    bool ProcessPending(bool logHits, const std::string& baseTitle);
    // One line in the day's log. A failure is said once per run of failures; the line is lost.
    void Write(const CRequest& request, bool logHits, const std::string& baseTitle);
    // Queued hits are released without being logged.
    void Clear() { m_queue.clear(); }

    // The hits waiting to be logged, oldest first.
    const std::deque<CRequestRef>& Queue() const { return m_queue; }

private:
    CMessageSink& m_messages;
    std::deque<CRequestRef> m_queue;
    int m_finished = 0; // queued hits whose connection has ended
    bool m_failureShown = false;
};

} // namespace lw
