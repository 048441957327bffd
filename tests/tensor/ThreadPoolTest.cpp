/*
 * Checks how the tensor library's parallelFor cuts a range into chunks, how nested calls and
 * exceptions behave, and whether array operations give the same numbers inside a chunk as outside
 * one. ThreadCountScope sets the thread count for a block and then puts the old one back, so no
 * count leaks into the next test. Chunk bodies may run at the same time, so what they share is
 * atomic, guarded by a mutex or split into slots that belong to one index.
 */
#include "TestSupport.h"

#include "tensor/Attention.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace vm::tensor;
using vm::tensor::test::randomArray;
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
        // The range holds 1003 − 5 = 998 indices, which makes 19 chunks of 50 and a last one of
        // 48. Chunks start at 5, 55 and so on up to 955, whatever the thread count.
        parallelFor(5, 1003, 50, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t i = b; i < e; ++i)
                hits[static_cast<std::size_t>(i)]++;
            std::lock_guard lock(mutex);
            chunks.insert({b, e});
            workers.insert(std::this_thread::get_id());
            EXPECT_TRUE(insideParallelRegion());
        });
        // Indices 0 to 4 lie before the range and must stay untouched.
        for (std::size_t i = 0; i < hits.size(); ++i)
            ASSERT_EQ(hits[i].load(), i >= 5 ? 1 : 0) << i;
        EXPECT_EQ(static_cast<std::int64_t>(chunks.size()), chunkCount(5, 1003, 50));
        EXPECT_EQ(chunks.begin()->second, 55);
        EXPECT_EQ(chunks.rbegin()->first, 955);
        EXPECT_EQ(chunks.rbegin()->second, 1003);
        // Only an upper bound: one thread may take several chunks and another none.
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
        // A nested call stays on the thread of its outer chunk, so the 8 outer chunks each add the
        // full 100, 800 in all.
        parallelFor(0, 100, 10, [&](std::int64_t b, std::int64_t e) {
            EXPECT_EQ(std::this_thread::get_id(), outer);
            total += e - b;
        });
    });
    EXPECT_EQ(total.load(), 800);
    // With chunks of one index exactly one chunk begins at 37. Its exception has to come out of
    // the call itself, on the calling thread.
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
    // An empty range must not call the body even once.
    parallelFor(0, 0, 1, [](std::int64_t, std::int64_t) { FAIL(); });
}

TEST(ThreadPool, OperationsInsideChunksFinishAndMatchTheirResultsOutside)
{
    // Operations ask the pool for its size and split their own work; inside a chunk that must
    // neither wait for the running job nor change the result.
    const Array a = randomArray({64, 48}, 1);
    const Array b = randomArray({48}, 2);
    const Array w = randomArray({48, 40}, 3);
    const Array q = randomArray({1, 24, 32}, 4);
    const Array k = randomArray({1, 20, 32}, 5);
    const Array v = randomArray({1, 20, 32}, 6);
    // The factor i + 1 gives each index its own input, so a result stored under the wrong index
    // would show.
    const auto compute = [&](int i) {
        const Array x = a * static_cast<float>(i + 1);
        return std::vector<Array>{exp(x) + b, matmul(x, w),
                                  scaledDotProductAttention(q * float(i + 1), k, v, 2, 0.25f)};
    };
    for (int threads : {1, 2, 8}) {
        ThreadCountScope scope(threads);
        std::vector<std::vector<Array>> inside(8);
        parallelFor(0, 8, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i)
                inside[static_cast<std::size_t>(i)] = compute(static_cast<int>(i));
        });
        for (int i = 0; i < 8; ++i) {
            const std::vector<Array> outside = compute(i);
            for (std::size_t r = 0; r < outside.size(); ++r) {
                // Products may block differently on one thread: equal up to rounding.
                const std::vector<float> got = inside[static_cast<std::size_t>(i)][r].toVector<float>();
                const std::vector<float> want = outside[r].toVector<float>();
                ASSERT_EQ(got.size(), want.size());
                // The tolerance is absolute near zero and relative for large values: 1e-4 for an
                // expected 0, 1e-2 for an expected 99.
                for (std::size_t e = 0; e < got.size(); ++e)
                    ASSERT_NEAR(got[e], want[e], 1e-4f * (1.0f + std::fabs(want[e])))
                        << threads << " threads, chunk " << i << ", result " << r << ", element " << e;
            }
        }
    }
}
