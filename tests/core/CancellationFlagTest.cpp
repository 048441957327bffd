/*
 * Checks that a cancel signal starts clear, stays set after a second cancel, reaches a thread that
 * is polling it, and belongs to one flag object, so that a later run with its own flag starts
 * clear.
 */
#include "core/CancellationFlag.h"
#include "tests/support/Waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vm;

TEST(CancellationFlag, StartsUnsetAndStaysSetAfterCancel)
{
    CancellationFlag flag;
    EXPECT_FALSE(flag.isCancelled());
    flag.cancel();
    EXPECT_TRUE(flag.isCancelled());
    flag.cancel();
    EXPECT_TRUE(flag.isCancelled());
}

TEST(CancellationFlag, ALoopOnAnotherThreadSeesTheCancel)
{
    auto flag = std::make_shared<CancellationFlag>();
    std::atomic<bool> looping = false;
    bool seen = false;
    std::thread loop([flag, &looping, &seen] {
        looping = true;
        const auto deadline = std::chrono::steady_clock::now() + vm::test::kHang;
        // The deadline turns a missed cancel into a failed check instead of a hang. The plain bool
        // seen is read below only after join, which orders this write before that read.
        while (!(seen = flag->isCancelled()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    });
    // Holds the cancel back until the other thread is running.
    while (!looping)
        std::this_thread::yield();
    std::thread canceller([flag] { flag->cancel(); });
    canceller.join();
    loop.join();
    EXPECT_TRUE(seen) << "the loop never saw the cancel";
}

TEST(CancellationFlag, ACancelBeforeANewRunDoesNotReachTheNewRunsFlag)
{
    // An engine keeps its current flag; each run replaces it.
    SharedCancellationFlag current = std::make_shared<CancellationFlag>();
    SharedCancellationFlag earlierRun = current;
    current->cancel();

    current = std::make_shared<CancellationFlag>();
    EXPECT_TRUE(earlierRun->isCancelled());
    EXPECT_FALSE(current->isCancelled());
}
