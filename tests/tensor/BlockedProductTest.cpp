#include "TestSupport.h"

#include "tensor/Dtype.h"
#include "tensor/Error.h"
#include "tensor/kernels/Blocked.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace vm::tensor;
using namespace vm::tensor::test;

namespace {

class BlockedProductTest : public KernelPaths {
protected:
    void SetUp() override
    {
        KernelPaths::SetUp();
        if (!IsSkipped() && !kernels::blockProductAvailable())
            GTEST_SKIP() << "no block kernel at " << kernels::isaName(GetParam());
    }
};

// One call of blockProduct on random operands with padded strides (rows of B close together, as
// in packed panels, or far apart, as the values of one attention head among many), checked against
// a double reference. C has one extra row and padded columns holding a sentinel that must survive; without
// accumulation C starts as NaN, which must not reach the result. With `gathered` the same rows of A
// go to gatheredProduct from uneven places in one buffer, the taps at fixed distances from each row.
void checkProduct(int rows, int cols, int k, int taps, bool accumulate, std::mt19937 &random,
                  bool gathered = false)
{
    SCOPED_TRACE(::testing::Message() << rows << " rows, " << cols << " cols, k " << k << ", " << taps
                                      << " taps, accumulate " << accumulate << ", gathered " << gathered);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const std::int64_t lda = k + 3, ldb = cols + (rows % 2 == 0 ? 5 : 300), ldc = cols + 4;
    std::vector<std::vector<float>> as(static_cast<std::size_t>(taps)), bs(static_cast<std::size_t>(taps));
    std::vector<const float *> a, b;
    for (int t = 0; t < taps; ++t) {
        auto &at = as[static_cast<std::size_t>(t)];
        auto &bt = bs[static_cast<std::size_t>(t)];
        at.resize(static_cast<std::size_t>(rows * lda));
        // B's gaps between rows hold NaN, which must not reach C.
        bt.assign(static_cast<std::size_t>(k * ldb), std::numeric_limits<float>::quiet_NaN());
        for (float &v : at)
            v = uniform(random);
        for (int p = 0; p < k; ++p)
            for (int j = 0; j < cols; ++j)
                bt[static_cast<std::size_t>(p * ldb + j)] = uniform(random);
        a.push_back(at.data());
        b.push_back(bt.data());
    }
    constexpr float sentinel = 12345.0f;
    std::vector<float> c(static_cast<std::size_t>((rows + 1) * ldc), sentinel);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j)
            c[static_cast<std::size_t>(r * ldc + j)] =
                accumulate ? uniform(random) : std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> before = c;

    if (gathered) {
        // Row r starts at an uneven place (runs of equal steps broken up), tap t lies t·(k + 2) after it.
        std::vector<std::int64_t> offsets(static_cast<std::size_t>(taps)),
            starts(static_cast<std::size_t>(rows));
        std::int64_t size = 0;
        for (int r = 0; r < rows; ++r) {
            starts[static_cast<std::size_t>(r)] = size;
            size += taps * (k + 2) + (r % 3 == 0 ? 5 : 0);
        }
        std::vector<float> pool(static_cast<std::size_t>(size), std::numeric_limits<float>::quiet_NaN());
        std::vector<const float *> rowA;
        for (int t = 0; t < taps; ++t)
            offsets[static_cast<std::size_t>(t)] = t * (k + 2);
        for (int r = 0; r < rows; ++r) {
            for (int t = 0; t < taps; ++t)
                for (int p = 0; p < k; ++p)
                    pool[static_cast<std::size_t>(starts[static_cast<std::size_t>(r)] + t * (k + 2) + p)] =
                        as[static_cast<std::size_t>(t)][static_cast<std::size_t>(r * lda + p)];
            rowA.push_back(pool.data() + starts[static_cast<std::size_t>(r)]);
        }
        kernels::gatheredProduct(rows, cols, k, taps, rowA.data(), offsets.data(), b.data(), ldb, c.data(),
                                 ldc, accumulate);
    } else {
        kernels::blockProduct(rows, cols, k, taps, a.data(), lda, b.data(), ldb, c.data(), ldc, accumulate);
    }

    int wrong = 0;
    for (int r = 0; r <= rows; ++r)
        for (int j = 0; j < ldc; ++j) {
            const auto at = static_cast<std::size_t>(r * ldc + j);
            if (r == rows || j >= cols) {
                if (c[at] != sentinel && ++wrong <= 3)
                    ADD_FAILURE() << "wrote outside C at row " << r << ", column " << j;
                continue;
            }
            double expected = accumulate ? before[at] : 0.0, magnitude = std::abs(expected);
            for (int t = 0; t < taps; ++t)
                for (int p = 0; p < k; ++p) {
                    const double term =
                        static_cast<double>(
                            as[static_cast<std::size_t>(t)][static_cast<std::size_t>(r * lda + p)]) *
                        bs[static_cast<std::size_t>(t)][static_cast<std::size_t>(p * ldb + j)];
                    expected += term;
                    magnitude += std::abs(term);
                }
            // Dropping or repeating one term of the sum is far outside this bound.
            if (!(std::abs(c[at] - expected) <= 1e-5 * magnitude + 1e-6) && ++wrong <= 3)
                ADD_FAILURE() << "row " << r << ", column " << j << ": " << c[at] << " instead of "
                              << expected;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_P(BlockedProductTest, MatchesDoubleReferenceForRaggedRowsColumnsDepthsAndTaps)
{
    std::mt19937 random(7);
    // Columns around the 8- and 16-wide vectors and the 48-wide panel; row counts across several
    // register blocks with every remainder; depths from one to a convolution's channel count; tap
    // lists shorter and longer than one call's 16.
    for (int taps : {1, 9, 20})
        for (int k : {1, 2, 3, 4, 5, 40, 320})
            for (int cols : {1, 7, 8, 9, 15, 16, 17, 40, 47, 48})
                for (int rows = 1; rows <= 13; ++rows) {
                    if (taps * k > 400 && rows % 4 != 1)
                        continue;
                    checkProduct(rows, cols, k, taps, (rows + cols + k) % 2 == 0, random);
                }
}

TEST_P(BlockedProductTest, AccumulatesOrOverwritesOnTheSameShapes)
{
    std::mt19937 random(11);
    for (bool accumulate : {false, true})
        for (int rows : {6, 7, 64})
            checkProduct(rows, 48, 320, 9, accumulate, random);
}

TEST_P(BlockedProductTest, GatheredRowsMatchDoubleReference)
{
    std::mt19937 random(13);
    for (int taps : {1, 4, 9, 20})
        for (int k : {1, 5, 17, 128})
            for (int cols : {1, 16, 17, 48})
                for (int rows : {1, 7, 8, 9, 17, 24})
                    checkProduct(rows, cols, k, taps, (rows + cols + k + taps) % 2 == 0, random, true);
}

// packPanel against the definition: column j of row t·in + c is the sum of the source taps of
// sums[t] for output j, zero beyond the outputs, and nothing written past the panel; from float32
// sources and from float16 ones (whose values the reference takes as they are stored).
TEST_P(BlockedProductTest, PackedPanelsHoldTheSummedTapsOfEachOutput)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // The folding of a 3 × 3 kernel into one of its 2 × 2 parities, and plain taps.
    const kernels::TapSum folded[4] = {{1, {0}}, {2, {1, 2}}, {2, {3, 6}}, {4, {4, 5, 7, 8}}};
    for (const bool half : {false, true})
        for (const bool split : {false, true})
            for (const bool fold : {false, true})
                for (int outputs : {1, 15, 16, 17, 40, 48})
                    for (std::int64_t in : {1, 3, 15, 16, 17, 40}) {
                        SCOPED_TRACE(::testing::Message()
                                     << outputs << " outputs, " << in << " in, folded " << fold
                                     << ", in slices " << split << ", float16 " << half);
                        const int sourceTaps = fold ? 9 : 3, taps = fold ? 4 : 3;
                        const std::int64_t rowStride = sourceTaps * in + 2;
                        std::vector<float> source(static_cast<std::size_t>(outputs * rowStride));
                        std::vector<std::uint16_t> halves(source.size());
                        for (std::size_t at = 0; at < source.size(); ++at) {
                            halves[at] = floatToHalfBits(uniform(random));
                            source[at] = half ? halfBitsToFloat(halves[at]) : uniform(random);
                        }
                        const void *from = half ? static_cast<const void *>(halves.data()) : source.data();
                        constexpr float sentinel = 777.0f;
                        const std::int64_t size = taps * in * kernels::kPanel;
                        std::vector<float> panel(static_cast<std::size_t>(size + 16), sentinel);
                        const kernels::TapSum *sums = fold ? folded : nullptr;
                        if (split) {
                            // A slice at a time: each tap, its channels in two pieces.
                            for (int t = 0; t < taps; ++t) {
                                kernels::packPanel(outputs, in, t, t + 1, 0, in / 2, sums, from, half,
                                                   rowStride, panel.data());
                                kernels::packPanel(outputs, in, t, t + 1, in / 2, in, sums, from, half,
                                                   rowStride, panel.data());
                            }
                        } else {
                            kernels::packPanel(outputs, in, 0, taps, 0, in, sums, from, half, rowStride,
                                               panel.data());
                        }
                        int wrong = 0;
                        for (int t = 0; t < taps; ++t)
                            for (std::int64_t c = 0; c < in; ++c)
                                for (int j = 0; j < kernels::kPanel; ++j) {
                                    double expected = 0.0;
                                    if (j < outputs) {
                                        const kernels::TapSum sum =
                                            fold ? folded[t] : kernels::TapSum{1, {t}};
                                        for (int s = 0; s < sum.count; ++s)
                                            expected += source[static_cast<std::size_t>(
                                                j * rowStride + sum.taps[s] * in + c)];
                                    }
                                    const float got =
                                        panel[static_cast<std::size_t>((t * in + c) * kernels::kPanel + j)];
                                    if (!(std::abs(got - expected) <= 1e-6) && ++wrong <= 3)
                                        ADD_FAILURE() << "tap " << t << ", channel " << c << ", output " << j
                                                      << ": " << got << " instead of " << expected;
                                }
                        for (std::int64_t at = size; at < size + 16; ++at)
                            if (panel[static_cast<std::size_t>(at)] != sentinel && ++wrong <= 3)
                                ADD_FAILURE() << "wrote past the panel at " << at;
                        EXPECT_EQ(wrong, 0);
                    }
}

INSTANTIATE_TEST_SUITE_P(Paths, BlockedProductTest, kernelLevels(), kernelPathName);

// The softmax rows of the half-precision attention at every level: exponentials of the scaled,
// masked and shifted scores rounded to bfloat16, their unrounded sum, and the scores untouched.
class SoftmaxRowTest : public KernelPaths {};

TEST_P(SoftmaxRowTest, ExponentialsRoundToBFloat16AndSumUnrounded)
{
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (std::int64_t n : {1, 15, 16, 77, 4096})
        for (bool masked : {false, true}) {
            std::vector<float> scores(static_cast<std::size_t>(n)), mask(scores.size());
            for (std::size_t j = 0; j < scores.size(); ++j) {
                scores[j] = normal(random);
                mask[j] = j % 3 == 1 ? -std::numeric_limits<float>::infinity() : normal(random);
            }
            if (masked)
                mask[0] = 0.0f; // at least one key stays
            const std::vector<float> before = scores;
            std::vector<std::uint16_t> out(scores.size());
            const float scale = 0.125f;
            const float sum = kernels::expShiftedRowToBFloat16(scores.data(), n, scale,
                                                               masked ? mask.data() : nullptr, out.data());
            double top = -1e300;
            for (std::int64_t j = 0; j < n; ++j)
                top = std::max(top, double(scores[j]) * scale + (masked ? mask[j] : 0.0));
            double expected = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                const double e = std::exp(double(scores[j]) * scale + (masked ? mask[j] : 0.0) - top);
                expected += e;
                // Within the exponential's error and one bfloat16 rounding.
                EXPECT_NEAR(bfloat16BitsToFloat(out[static_cast<std::size_t>(j)]), e, 1e-5 + e * 0x1p-8)
                    << "n " << n << " at " << j;
            }
            EXPECT_NEAR(sum, expected, 1e-5 * expected) << "n " << n;
            EXPECT_EQ(scores, before);
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, SoftmaxRowTest, kernelLevels(), kernelPathName);

TEST(BlockedProduct, BaselineHasNoBlockKernel)
{
    kernels::setKernelIsaLimit(kernels::Isa::Baseline);
    EXPECT_FALSE(kernels::blockProductAvailable());
    const float x = 1.0f;
    const float *a = &x, *b = &x;
    float c = 0.0f;
    EXPECT_THROW(kernels::blockProduct(1, 1, 1, 1, &a, 1, &b, 1, &c, 1, false), Error);
    kernels::setKernelIsaLimit(kernels::Isa::Avx512);
}

} // namespace
