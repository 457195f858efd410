#include "app/HitLogger.h"

#include "resources/Messages.h"
#include "resources/Strings.h"
#include "server/HitLog.h"

namespace lw {

bool CHitLogger::ProcessPending(bool logHits, const std::string& baseTitle)
{
    if (m_queue.empty()) {
        m_finished = 0;
        return false;
    }
    CRequestRef request = std::move(m_queue.front());
    m_queue.pop_front();
    if (request->m_finished) {
        Write(*request, logHits, baseTitle);
        if (m_finished > 0)
            --m_finished;
    } else {
        m_queue.push_back(std::move(request)); // still being answered: look again later
    }
    return m_finished > 0 && !m_queue.empty();
}

void CHitLogger::Write(const CRequest& request, bool logHits, const std::string& baseTitle)
{
    if (!logHits)
        return;
    std::string error;
    if (AppendHitLogLine({}, baseTitle, request, &error)) {
        m_failureShown = false;
        return;
    }
    // The line is lost; say so once per run of failures, and let the idle work go on.
    if (!m_failureShown) {
        m_failureShown = true;
        const std::string name = HitLogFileName(baseTitle, request.m_time);
        m_messages.ShowMessage(FormatText(LoadString(IdsHitLogFailed), {name, error}), MessageIcon::None);
    }
}

} // namespace lw
