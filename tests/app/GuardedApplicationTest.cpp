// An exception that leaves a handler run by the event loop is logged and the program goes on;
// running out of memory ends the loop with status 1. The test's own application object is the
// guarded one the headless program runs.
#include "app/GuardedApplication.h"

#include "app/SignalWatcher.h"

#include <QTimer>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>

namespace lw {
namespace {

struct SLoopRun
{
    int status = -1;
    bool laterWorkRan = false;
    std::string err;
};

// Runs the event loop with `handler` on a zero timer and a later timer that ends the loop.
SLoopRun RunLoopWith(const std::function<void()>& handler)
{
    SLoopRun run;
    QObject context;        // a timer still pending when the loop ends goes with it
    QTimer timer(&context); // as the program's idle timer
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, handler);
    timer.start(0);
    QTimer::singleShot(20, &context, [&run] {
        run.laterWorkRan = true;
        QCoreApplication::exit(7);
    });
    testing::internal::CaptureStderr();
    run.status = QCoreApplication::exec();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

TEST(GuardedApplication, ThrowingSlotIsLoggedAndTheLoopGoesOn)
{
    struct Case
    {
        const char* name;
        std::function<void()> handler;
        std::string said;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("the disk went away"); },
         "unexpected error while handling the Timer event for QTimer"},
        {"anything else", [] { throw 42; },
         "unexpected error of unknown kind while handling the Timer event"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SLoopRun run = RunLoopWith(c.handler);
        EXPECT_TRUE(run.laterWorkRan);
        EXPECT_EQ(run.status, 7);
        EXPECT_NE(run.err.find("letterweb: " + c.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("going on.\n"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line\n" << run.err;
    }
    EXPECT_NE(RunLoopWith(cases[0].handler).err.find(": the disk went away; going on."), std::string::npos);
}

TEST(GuardedApplication, OutOfMemoryEndsTheLoopWithStatusOne)
{
    const SLoopRun run = RunLoopWith([] { throw std::bad_alloc(); });
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(run.laterWorkRan);
    EXPECT_NE(run.err.find("letterweb: out of memory while handling the Timer event"), std::string::npos)
        << run.err;
}

TEST(GuardedApplication, ThrowingSignalHandlerLeavesTheOthersRunning)
{
    CSignalWatcher watcher;
    int handled = 0;
    watcher.Watch(SIGUSR1, [] { throw std::runtime_error("no mail today"); });
    watcher.Watch(SIGUSR2, [&handled] { ++handled; });
    testing::internal::CaptureStderr();
    std::raise(SIGUSR1);
    std::raise(SIGUSR2);
    for (int i = 0; i < 50 && handled == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handled, 1);
    EXPECT_NE(err.find("while handling signal " + std::to_string(SIGUSR1) + ": no mail today; going on."),
              std::string::npos)
        << err;
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    lw::CGuardedApplication<QCoreApplication> app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
