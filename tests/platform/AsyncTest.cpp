// Continuations always come back as queued calls on the context's thread, and long work never
// takes a thread of the shared pool from short work.

#include "platform/Async.h"
#include "platform/MainThreadRelay.h"
#include "tests/support/Waiting.h"

#include <QCoreApplication>
#include <QPointer>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace vm;
using vm::test::waitUntil;

namespace {

// A gate that long stand-in jobs wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};

    void wait()
    {
        ++waiting;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST(ContinueOn, AFinishedFutureContinuesOnlyAfterContinueOnReturnedAndOnTheContextsThread)
{
    QObject context;
    std::vector<QString> order;
    const QFuture<int> done = QtFuture::makeReadyFuture(41);
    ASSERT_TRUE(done.isFinished());
    QFuture<int> next = continueOn(done, &context, [&](int value) {
        order.push_back(QStringLiteral("continuation"));
        EXPECT_EQ(QThread::currentThread(), context.thread());
        return value + 1;
    });
    order.push_back(QStringLiteral("returned"));
    ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
    EXPECT_EQ(order, (std::vector<QString>{"returned", "continuation"}));
    EXPECT_EQ(next.result(), 42);

    // Work finishing on another thread comes back to the context's thread too.
    bool ran = false;
    auto later =
        continueOn(runInBackground([] { return QThread::currentThread(); }), &context, [&](QThread *worker) {
            EXPECT_NE(worker, QThread::currentThread());
            EXPECT_EQ(QThread::currentThread(), context.thread());
            ran = true;
        });
    ASSERT_TRUE(waitUntil([&] { return later.isFinished(); }));
    EXPECT_TRUE(ran);
}

TEST(ContinueOn, AContextGoneFirstDropsTheContinuationAndCancelsItsFuture)
{
    auto context = std::make_unique<QObject>();
    bool ran = false;
    QFuture<void> next = continueOn(QtFuture::makeReadyFuture(), context.get(), [&] { ran = true; });
    context.reset();
    ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(next.isCanceled());
}

TEST(ContinueOn, AFutureEndingWithoutAResultCallsItsCancelledHandlerOnTheContextsThread)
{
    QObject context;
    // A producer that went away: its promise ends cancelled, with no result.
    auto promise = std::make_unique<QPromise<int>>();
    const QFuture<int> abandoned = promise->future();
    promise->start();
    bool ran = false;
    bool cancelled = false;
    continueOn(
        abandoned, &context, [&](int) { ran = true; },
        [&] {
            EXPECT_EQ(QThread::currentThread(), context.thread());
            cancelled = true;
        });
    promise.reset();
    ASSERT_TRUE(waitUntil([&] { return cancelled; }));
    EXPECT_FALSE(ran);

    // A future with its result never calls the handler.
    bool called = false;
    auto next = continueOn(
        QtFuture::makeReadyFuture(1), &context, [](int) {}, [&] { called = true; });
    ASSERT_TRUE(waitUntil([&] { return next.isFinished(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

TEST(LongWork, FiveHourLongDownloadsAndARenderLeaveTheSharedPoolFreeForShortWork)
{
    Gate gate;
    std::vector<QFuture<void>> longJobs;
    for (int job = 0; job < 6; ++job) // five downloads and a render
        longJobs.push_back(runOnOwnThread([&gate] { gate.wait(); }));
    ASSERT_TRUE(waitUntil([&] { return gate.waiting == 6; }));
    EXPECT_EQ(backgroundPool()->activeThreadCount(), 0);

    // Short jobs, more than the pool has threads, all finish while the long work holds on.
    std::vector<QFuture<int>> shortJobs;
    for (int job = 0; job < backgroundPool()->maxThreadCount() + 2; ++job)
        shortJobs.push_back(runInBackground([job] { return job; }));
    const bool finished = waitUntil(
        [&] { return std::ranges::all_of(shortJobs, [](const QFuture<int> &f) { return f.isFinished(); }); });
    gate.release();
    for (QFuture<void> &job : longJobs)
        job.waitForFinished();
    EXPECT_TRUE(finished) << "short work waited for long work";
}

class Target : public QObject {
public:
    int calls = 0;
};

TEST(MainThreadRelay, PostsAreAlwaysQueuedAndDroppedOnceTheTargetHasGone)
{
    auto target = std::make_unique<Target>();
    auto anchor = std::make_unique<RelayAnchor<Target>>(target.get());
    auto relay = anchor->relay();
    relay->post([](Target &t) { ++t.calls; });
    EXPECT_EQ(target->calls, 0) << "never inside post()";
    ASSERT_TRUE(waitUntil([&] { return target->calls == 1; }));

    runInBackground([relay] { relay->post([](Target &t) { ++t.calls; }); }).waitForFinished();
    ASSERT_TRUE(waitUntil([&] { return target->calls == 2; }));

    relay->post([](Target &t) { ++t.calls; }); // queued, then the target goes
    anchor.reset();
    QPointer<Target> watched(target.get());
    target.reset();
    relay->post([](Target &t) { ++t.calls; }); // after: dropped at once
    QCoreApplication::processEvents();
    EXPECT_TRUE(watched.isNull());
}

} // namespace
