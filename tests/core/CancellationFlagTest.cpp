#include "core/CancellationFlag.h"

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
    std::thread loop([flag, &looping] {
        looping = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flag->isCancelled() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    });
    while (!looping)
        std::this_thread::yield();
    std::thread canceller([flag] { flag->cancel(); });
    canceller.join();
    const auto start = std::chrono::steady_clock::now();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(flag->isCancelled());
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
