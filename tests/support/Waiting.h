#pragma once

// Waiting for an event in a test. A test waits for the event it needs, never for an amount of
// time; the deadline only turns a hang into a failure. It is far beyond what any event takes on a
// slow or busy machine (the sanitized build beside seven others), and inside ctest's limit of
// 300 s a test.

#include "platform/Async.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vm::test {

inline constexpr std::chrono::milliseconds kHang{120'000};
inline constexpr int kHangMilliseconds = static_cast<int>(kHang.count());

// Processes this thread's events until the condition holds, resting between rounds rather than
// spinning a core; false only when the deadline passed first.
template <typename Condition> bool waitUntil(Condition condition, std::chrono::milliseconds deadline = kHang)
{
    const QDeadlineTimer until(deadline);
    while (!condition()) {
        if (until.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!condition())
            QThread::msleep(2);
    }
    return true;
}

// Waits until no work runs on either pool of platform/Async.h and the results it sent back have
// been handled, including work those results started. A test that checks that something did not
// happen waits for this first, so that work which would have done it cannot still be on its way.
inline bool waitUntilWorkHasEnded(std::chrono::milliseconds deadline = kHang)
{
    const auto idle = [] {
        return backgroundPool()->activeThreadCount() == 0 && longWorkPool()->activeThreadCount() == 0;
    };
    const QDeadlineTimer until(deadline);
    for (;;) {
        if (!waitUntil(idle, std::chrono::milliseconds(std::max<qint64>(until.remainingTime(), 0))))
            return false;
        // The results come back as posted events; what they start is seen on the next look.
        for (int round = 0; round < 5; ++round)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (idle())
            return true;
    }
}

// The result of a future that finishes through this thread's events (a continueOn's); throws,
// which fails the test, when the deadline passes first.
template <typename T> T finished(QFuture<T> future, std::chrono::milliseconds deadline = kHang)
{
    if (!waitUntil([&] { return future.isFinished(); }, deadline))
        throw std::runtime_error("the future did not finish");
    return future.result();
}

} // namespace vm::test
