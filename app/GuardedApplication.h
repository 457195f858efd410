// The last guard between our handlers and Qt's event loop: Qt cannot unwind through its own
// frames, so an exception leaving a slot, a timer or a socket notifier would end the program.
// Every event passes through notify(); one that throws is logged as one line on standard error,
// naming the receiver and the event, and the loop goes on. Only running out of memory ends the
// loop (exit status 1): the next allocation would fail where no guard stands.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <string>
#include <utility>

namespace lw {

// Called inside a catch block: logs the exception in flight with what was being done. FALSE
// when the program cannot go on (out of memory), after asking the event loop to end with 1.
bool ReportEscapedException(const std::string& what) noexcept;

// Runs `call`; an exception is reported and swallowed. TRUE when `call` returned normally.
template <class Call> bool GuardedCall(const char* what, Call&& call) noexcept
{
    try {
        std::forward<Call>(call)();
        return true;
    } catch (...) {
        ReportEscapedException(what);
        return false;
    }
}

// "the Timer event for QTimer "name"" and the like.
std::string DescribeEvent(const QObject* receiver, const QEvent* event);

// QCoreApplication headless, QApplication in the desktop module.
template <class Application> class CGuardedApplication : public Application
{
public:
    using Application::Application;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return Application::notify(receiver, event);
        } catch (...) {
            ReportEscapedException(DescribeEvent(receiver, event));
            return false;
        }
    }
};

} // namespace lw
