#include "tensor/Memory.h"
#include "tensor/Ops.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

using namespace vm::tensor;

namespace {

constexpr std::int64_t MiB = 1 << 20;

// Restores the process-wide limits after a test changes them.
class MemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memoryLimit_ = memoryLimit();
        cacheLimit_ = cacheLimit();
        clearCache();
    }
    void TearDown() override
    {
        setMemoryLimit(memoryLimit_);
        setCacheLimit(cacheLimit_);
    }
    std::int64_t memoryLimit_ = 0;
    std::int64_t cacheLimit_ = 0;
};

} // namespace

// A limit above the computer's memory could only end in the out-of-memory killer.
TEST_F(MemoryTest, TheDefaultLimitIsThisComputersMemory)
{
    const std::int64_t physical = std::int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    ASSERT_GT(physical, 0);
    EXPECT_EQ(memoryLimit_, physical);
}

TEST_F(MemoryTest, FreeingMovesBytesFromActiveToCacheAndReusesThem)
{
    const std::int64_t active0 = activeMemory();
    const void *address = nullptr;
    {
        Array a = Array::zeros({10 * MiB / 4});
        address = a.rawData();
        EXPECT_EQ(activeMemory() - active0, 10 * MiB);
        EXPECT_GE(peakMemory(), activeMemory());
        EXPECT_EQ(cacheMemory(), 0);
    }
    EXPECT_EQ(activeMemory(), active0);
    EXPECT_EQ(cacheMemory(), 10 * MiB);
    // The same size comes back from the cache: the same block, no new mapping.
    Array b = Array::empty({10 * MiB / 4});
    EXPECT_EQ(b.rawData(), address);
    EXPECT_EQ(cacheMemory(), 0);
    EXPECT_EQ(activeMemory() - active0, 10 * MiB);
}

TEST_F(MemoryTest, CacheLimitClearCacheAndPeak)
{
    setCacheLimit(1 * MiB);
    for (int i = 0; i < 5; ++i) {
        Array big = Array::empty({2 * MiB / 4});           // larger than the cache limit
        Array small = Array::empty({(300 << 10) / 4 + i}); // several fit
        (void)big;
        (void)small;
    }
    EXPECT_LE(cacheMemory(), 1 * MiB);
    EXPECT_GT(cacheMemory(), 0);
    std::vector<Array> many;
    for (int i = 0; i < 8; ++i)
        many.push_back(Array::empty({(200 << 10) / 4}));
    many.clear();
    EXPECT_LE(cacheMemory(), 1 * MiB);
    clearCache();
    EXPECT_EQ(cacheMemory(), 0);

    resetPeakMemory();
    const std::int64_t base = peakMemory();
    EXPECT_EQ(base, activeMemory());
    std::int64_t previous = base;
    for (int i = 1; i <= 3; ++i) {
        {
            Array a = Array::empty({i * 4 * MiB / 4});
        }
        EXPECT_GE(peakMemory(), previous) << "peak never decreases";
        previous = peakMemory();
    }
    EXPECT_EQ(peakMemory(), base + 12 * MiB);
    EXPECT_LT(activeMemory(), peakMemory());
}

TEST_F(MemoryTest, MemoryLimitReleasesTheCacheBeforeAllocating)
{
    {
        Array a = Array::empty({8 * MiB / 4});
    }
    ASSERT_EQ(cacheMemory(), 8 * MiB);
    // An allocation of another size that would pass the limit empties the cache first.
    setMemoryLimit(activeMemory() + 12 * MiB);
    Array b = Array::empty({6 * MiB / 4});
    EXPECT_EQ(cacheMemory(), 0);
    // The limit is a guideline: a larger allocation still succeeds.
    Array c = Array::empty({20 * MiB / 4});
    EXPECT_GE(activeMemory(), 26 * MiB);
    evaluate(b, c);
    eval(b);
}

TEST_F(MemoryTest, BlocksPastTheCacheLimitAreLentWithinTheHighWaterMark)
{
    setCacheLimit(1 * MiB);
    const std::int64_t active0 = activeMemory();
    const void *address = nullptr;
    {
        Array a = Array::empty({8 * MiB / 4});
        address = a.rawData();
    }
    // Too large for the cache, but within the footprint already reached: lent, not unmapped, and
    // the next pass's buffer of that size is the same block.
    EXPECT_EQ(cacheMemory(), 0);
    EXPECT_EQ(lentMemory(), 8 * MiB);
    {
        Array again = Array::empty({8 * MiB / 4});
        EXPECT_EQ(again.rawData(), address);
        EXPECT_EQ(lentMemory(), 0);
        // A free block up to a quarter larger serves a smaller request; a smaller one is no use.
        Array other = Array::empty({7 * MiB / 4});
        EXPECT_EQ(activeMemory() - active0, 15 * MiB);
    }
    ASSERT_EQ(lentMemory(), 15 * MiB);
    {
        Array smaller = Array::empty({6 * MiB / 4 + 100});
        EXPECT_EQ(activeMemory() - active0, 7 * MiB) << "the 7 MiB block serves 6 MiB";
        EXPECT_EQ(lentMemory(), 8 * MiB);
    }
    // A new mapping that would carry the footprint past the high-water mark releases lent blocks,
    // oldest first, until it fits.
    {
        Array big = Array::empty({12 * MiB / 4});
        EXPECT_LE(activeMemory() + cacheMemory() + lentMemory(), active0 + 15 * MiB);
        EXPECT_EQ(lentMemory(), 0);
    }
    EXPECT_EQ(lentMemory(), 12 * MiB);
    clearCache();
    EXPECT_EQ(lentMemory(), 0);
    // After a release the high-water mark starts again from what is live.
    {
        Array a = Array::empty({4 * MiB / 4});
    }
    EXPECT_EQ(lentMemory(), 4 * MiB);
    setCacheLimit(2 * MiB);
    EXPECT_EQ(lentMemory(), 0);
}

TEST_F(MemoryTest, ARequestNoFreeBlockFitsIsCutFromTheFrontOfALargerLentBlockWhoseTailStaysLent)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer every block comes from malloc and is never cut";
#endif
    setCacheLimit(1 * MiB);
    const std::int64_t active0 = activeMemory();
    const std::byte *address = nullptr;
    {
        Array a = Array::empty({16 * MiB / 4});
        address = static_cast<const std::byte *>(a.rawData());
    }
    ASSERT_EQ(lentMemory(), 16 * MiB);
    {
        Array front = Array::empty({5 * MiB / 4});
        EXPECT_EQ(front.rawData(), address);
        EXPECT_EQ(activeMemory() - active0, 5 * MiB);
        // The tail stays lent, for the next buffer that no free block fits.
        EXPECT_EQ(lentMemory(), 11 * MiB);
        float *values = front.mutableData<float>();
        std::fill(values, values + front.size(), 1.5f);
        EXPECT_EQ(values[front.size() - 1], 1.5f);
        Array next = Array::empty({4 * MiB / 4});
        EXPECT_EQ(next.rawData(), address + 5 * MiB);
        EXPECT_EQ(lentMemory(), 7 * MiB);
        EXPECT_EQ(values[front.size() - 1], 1.5f);
    }
    EXPECT_EQ(lentMemory(), 16 * MiB);
    // A tail too small to be a block of its own goes back to the kernel.
    clearCache();
    constexpr std::int64_t kept = 1 * MiB + 768 * 1024; // a size class of its own
    {
        Array a = Array::empty({(2 * MiB + 512 * 1024) / 4});
        address = static_cast<const std::byte *>(a.rawData());
    }
    ASSERT_EQ(lentMemory(), 2 * MiB + 512 * 1024);
    {
        Array front = Array::empty({kept / 4});
        EXPECT_EQ(front.rawData(), address);
        EXPECT_EQ(lentMemory(), 0);
        unsigned char resident = 0;
        errno = 0;
        EXPECT_EQ(mincore(const_cast<std::byte *>(address) + kept, 4096, &resident), -1);
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_EQ(lentMemory(), kept);
    // Blocks below the mapping threshold come from malloc: never cut from a lent block.
    {
        Array small = Array::empty({256 * 1024 / 4});
        EXPECT_NE(small.rawData(), address);
        EXPECT_EQ(lentMemory(), kept);
    }
}

namespace {

// The process's resident size, as the system monitor shows it, in KiB.
std::int64_t residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    std::int64_t value = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> value)
            return value;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

} // namespace

// While work runs a lent block keeps its pages; after a run they leave the process at once, so
// that an idle program does not look as large as a running one, and the block still serves.
TEST_F(MemoryTest, LentPagesStayUntilHandedBackThenLeaveTheProcessAndTheBlockServesAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer blocks come from malloc and are never advised";
#endif
    setCacheLimit(1 * MiB);
    const void *address = nullptr;
    {
        Array a = Array::ones({64 * MiB / 4});
        address = a.rawData();
    }
    ASSERT_EQ(lentMemory(), 64 * MiB);
    // Lent while work runs: its pages stay as they are.
    const std::int64_t lent = residentKiB();
    handBackLentMemory();
    // Handed back: whole huge pages only, so at least 60 of the 64 MiB.
    EXPECT_LE(residentKiB(), lent - 60 * 1024);
    EXPECT_EQ(lentMemory(), 64 * MiB);
    Array again = Array::empty({64 * MiB / 4});
    EXPECT_EQ(again.rawData(), address);
    EXPECT_EQ(lentMemory(), 0);
}

TEST_F(MemoryTest, ViewsKeepTheirBufferAlive)
{
    const std::int64_t active0 = activeMemory();
    Array view;
    {
        Array a = Array::ones({4 * MiB / 4});
        view = slice(a, {10}, {20});
    }
    EXPECT_EQ(activeMemory() - active0, 4 * MiB);
    EXPECT_EQ(view.toVector<float>(), std::vector<float>(10, 1.0f));
    view = Array();
    EXPECT_EQ(activeMemory(), active0);
}
