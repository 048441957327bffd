/*
 * Checks the counter-based random generator from its raw block function up to the normal and
 * uniform draws. The global state is a key set by seed(); a draw without an explicit key uses the
 * current one and advances it, while a draw given a key leaves the state alone. The tests
 * therefore reseed or save the key before each sequence they want to repeat. Statistical checks
 * run on fixed seeds, so their outcome does not vary between runs of the same code.
 */
#include "TestSupport.h"

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace vm::tensor;
using namespace vm::tensor::test;

class RandomTest : public KernelPaths {};

TEST_P(RandomTest, PhiloxMatchesTheReferenceVectors)
{
    // Known-answer vectors of Philox4x32-10 from its authors.
    struct Case {
        std::uint32_t counter[4];
        std::uint32_t key[2];
        std::uint32_t expected[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    for (const Case &c : cases) {
        std::uint32_t out[4];
        random::philox4x32(c.counter, c.key, out);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.expected[i]) << std::hex << c.counter[0] << " word " << i;
    }
}

TEST_P(RandomTest, SeededNormalDrawsAreReproducibleAcrossRunsAndThreadCounts)
{
    // Seeding inside the lambda makes each call start from the same state, so only the thread
    // count can make two results differ. The second draw shows whether the state after the first
    // one is reproducible too.
    auto drawBytes = [](int threads) {
        ThreadCountScope scope(threads);
        random::seed(42);
        const Array first = random::normal({1000000});
        const Array second = random::normal({1000000});
        std::vector<float> a = first.toVector<float>();
        std::vector<float> b = second.toVector<float>();
        return std::make_pair(a, b);
    };
    const auto run1 = drawBytes(4);
    const auto run2 = drawBytes(4);
    const auto run3 = drawBytes(1);
    // Comparing memory is stricter than comparing floats: it tells -0 from +0 and accepts NaNs
    // with equal bits.
    auto sameBits = [](const std::vector<float> &x, const std::vector<float> &y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    EXPECT_TRUE(sameBits(run1.first, run2.first));
    EXPECT_TRUE(sameBits(run1.first, run3.first));
    EXPECT_TRUE(sameBits(run1.second, run3.second));
    EXPECT_FALSE(sameBits(run1.first, run1.second)) << "each draw must advance the state";

    double sum = 0, squares = 0;
    for (float v : run1.first) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(run1.first.size());
    const double meanValue = sum / n;
    const double stddev = std::sqrt(squares / n - meanValue * meanValue);
    // With a million samples the standard error of the mean is 0.001, so the bound is five
    // standard errors wide; for the deviation it is about seven.
    EXPECT_NEAR(meanValue, 0.0, 0.005);
    EXPECT_NEAR(stddev, 1.0, 0.005);
    // Tails look normal: about 4.55 % beyond two standard deviations.
    std::size_t beyond = 0;
    for (float v : run1.first)
        beyond += std::fabs(v) > 2.0f;
    EXPECT_NEAR(static_cast<double>(beyond) / n, 0.0455, 0.002);
}

TEST_P(RandomTest, UniformDrawsStayInRangeAndKeysReplayDraws)
{
    random::seed(7);
    // Must be read after seeding and before the draw, since the draw moves the global key on.
    const random::Key key = random::currentKey();
    // An odd count leaves a remainder for every even block or vector width.
    const Array u = random::uniform({200001}, -1.0f, 3.0f);
    const auto values = u.toVector<float>();
    double sum = 0;
    for (float v : values) {
        ASSERT_GE(v, -1.0f);
        ASSERT_LT(v, 3.0f);
        sum += v;
    }
    // The middle of [-1, 3) is 1. The standard error is 1.155 / sqrt(200001), about 0.0026, so the
    // bound is nearly four of them.
    EXPECT_NEAR(sum / static_cast<double>(values.size()), 1.0, 0.01);
    // Replaying the key gives the same values without touching the global state.
    const random::Key after = random::currentKey();
    EXPECT_EQ(random::uniform({200001}, -1.0f, 3.0f, Dtype::Float32, key).toVector<float>(), values);
    EXPECT_EQ(random::currentKey(), after);
    // The counter moves by one for a whole draw, not by the number of elements drawn.
    EXPECT_EQ(after.counter, key.counter + 1);
    // Prefixes agree: element i does not depend on the draw's size.
    const auto shorter = random::uniform({1000}, -1.0f, 3.0f, Dtype::Float32, key).toVector<float>();
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), values.begin()));
    // Half-precision draws are the rounded float32 draws.
    random::seed(3);
    const auto f32 = random::normal({4096}).toVector<float>();
    // Reseeding makes the half-precision draw start from the same key as the float32 one above.
    random::seed(3);
    const Array h = random::normal({4096}, Dtype::Float16);
    EXPECT_EQ(h.dtype(), Dtype::Float16);
    EXPECT_EQ(h.toVector<float>(), Array::fromVector(f32, {4096}).astype(Dtype::Float16).toVector<float>());
    EXPECT_THROW(random::normal({4}, Dtype::Int32), Error);
    // An empty range, with low equal to high, is refused.
    EXPECT_THROW(random::uniform({4}, 1.0f, 1.0f), Error);
}

INSTANTIATE_TEST_SUITE_P(Levels, RandomTest, kernelLevels(), kernelPathName);
