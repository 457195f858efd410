// Turns POSIX signals into calls on the event-loop thread (a self-pipe watched by the loop), so
// that a signal runs the same code as the matching desktop command.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <map>
#include <memory>

namespace lw {

class CSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit CSignalWatcher(QObject* parent = nullptr);
    ~CSignalWatcher() override;

    // Runs `handler` on the loop's thread whenever `signalNumber` arrives.
    void Watch(int signalNumber, std::function<void()> handler);

private:
    void OnReadable();

    int m_pipe[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<int, std::function<void()>> m_handlers;
};

} // namespace lw
