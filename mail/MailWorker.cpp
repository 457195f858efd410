#include "MailWorker.h"

#include <QObject>
#include <QThread>

namespace lw {

struct CMailWorker::CState
{
    CMailSystem mail;
    CCacheDatabase database;
};

CMailWorker::CMailWorker(std::string cachePath)
    : m_cancelled(std::make_shared<std::atomic<bool>>(false)), m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("mail worker"));
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    m_thread->start();
    // The state is made on the worker thread, like everything it holds.
    QMetaObject::invokeMethod(
        m_context,
        [this, path = std::move(cachePath)] {
            m_state = new CState;
            m_state->mail.SetCancelFlag(m_cancelled);
            std::string error;
            if (!path.empty())
                m_state->database.Open(path, &error); // closed on failure: units then meet CDbError
        },
        Qt::QueuedConnection);
}

CMailWorker::~CMailWorker()
{
    Stop(std::chrono::milliseconds(1500));
}

void CMailWorker::Post(Unit unit)
{
    if (m_stopped)
        return;
    QMetaObject::invokeMethod(
        m_context,
        [this, unit = std::move(unit)] {
            CResources resources{m_state->mail, m_state->database, m_cancelled};
            unit(resources);
        },
        Qt::QueuedConnection);
}

void CMailWorker::Cancel()
{
    m_cancelled->store(true);
}

bool CMailWorker::Stop(std::chrono::milliseconds bound)
{
    if (m_stopped)
        return !m_thread;
    m_stopped = true;
    Cancel();
    // Log-off and close run on the worker thread after whatever unit runs now has given up; the
    // context goes with the thread's loop.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            delete m_state; // logs off: the cancel flag keeps the goodbyes from waiting
            m_state = nullptr;
            delete m_context;
            m_context = nullptr;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    if (m_thread->wait(static_cast<unsigned long>(bound.count())))
        return true;
    // Stuck in a call that does not ask the timeout handler (a name lookup, say): the thread
    // and what it owns are left to the end of the process.
    (void)m_thread.release();
    return false;
}

} // namespace lw
