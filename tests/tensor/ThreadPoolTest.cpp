#include "TestSupport.h"

#include "tensor/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace vm::tensor;
using vm::tensor::test::ThreadCountScope;

TEST(ThreadPool, ChunksCoverTheRangeOnceWithFixedBoundaries)
{
    for (int threads : {1, 3, 8}) {
        ThreadCountScope scope(threads);
        EXPECT_EQ(threadCount(), threads);
        std::vector<std::atomic<int>> hits(1003);
        std::mutex mutex;
        std::set<std::pair<std::int64_t, std::int64_t>> chunks;
        std::set<std::thread::id> workers;
        parallelFor(5, 1003, 50, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i)
                hits[static_cast<std::size_t>(i)]++;
            std::lock_guard lock(mutex);
            chunks.insert({b, e});
            workers.insert(std::this_thread::get_id());
            EXPECT_TRUE(insideParallelRegion());
        });
        for (std::size_t i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i].load(), i >= 5 ? 1 : 0) << i;
        EXPECT_EQ(static_cast<std::int64_t>(chunks.size()), chunkCount(5, 1003, 50));
        EXPECT_EQ(chunks.begin()->second, 55);
        EXPECT_EQ(chunks.rbegin()->first, 955);
        EXPECT_EQ(chunks.rbegin()->second, 1003);
        EXPECT_LE(static_cast<int>(workers.size()), threads);
    }
    EXPECT_FALSE(insideParallelRegion());
}

TEST(ThreadPool, NestedCallsRunSeriallyAndErrorsPropagate)
{
    ThreadCountScope scope(4);
    std::atomic<std::int64_t> total{0};
    parallelFor(0, 8, 1, [&](std::int64_t, std::int64_t) {
        const auto outer = std::this_thread::get_id();
        parallelFor(0, 100, 10, [&](std::int64_t b, std::int64_t e) {
            EXPECT_EQ(std::this_thread::get_id(), outer);
            total += e - b;
        });
    });
    EXPECT_EQ(total.load(), 800);
    EXPECT_THROW(parallelFor(0, 100, 1,
                             [](std::int64_t b, std::int64_t) {
                                 if (b == 37)
                                     throw std::runtime_error("chunk failed");
                             }),
                 std::runtime_error);
    // The pool still works afterwards, also from another thread.
    std::atomic<int> count{0};
    std::thread other([&] { parallelFor(0, 64, 1, [&](std::int64_t, std::int64_t) { ++count; }); });
    other.join();
    EXPECT_EQ(count.load(), 64);
    parallelFor(0, 0, 1, [](std::int64_t, std::int64_t) { FAIL(); });
}
