/*
 * Checks group-wise affine quantisation of weight matrices against plain float arithmetic. A
 * matrix is quantised into packed 32-bit words plus per-group scales, then read back through
 * dequantize, raw bit extraction, quantizedMatmul or quantizedTake. The first two tests establish
 * the rounding and bit layout; the product and table tests then take dequantize as their
 * reference, so a fault there can show up in several tests. Each test runs once per value that
 * kernelLevels() yields.
 */
#include "NnTestSupport.h"

#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Quantization.h"

using namespace vm::tensor;
using namespace vm::tensor::testing;

namespace {

class QuantizationTest : public KernelPaths {};

TEST_P(QuantizationTest, DequantisedValuesLieWithinHalfAStep)
{
    for (int bits : {4, 8})
        for (int group : {32, 64}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group));
            const Shape shape = {24, 192};
            // The seed changes with bits and group, so each combination sees other data.
            auto w = randomFloats(static_cast<std::size_t>(shapeSize(shape)),
                                  5u + static_cast<unsigned>(bits + group), -0.2f, 0.3f);
            // 64 values fill one group of 64 or two of 32, so whole groups have zero range at both
            // sizes. Such a group must still come back exactly, as checked at the end.
            for (std::size_t i = 0; i < 64; ++i)
                w[i] = 0.125f; // a constant group
            const QuantizedArray q = quantize(Array::fromVector(w, shape), group, bits);
            EXPECT_EQ(q.packed.dtype(), Dtype::UInt32);
            EXPECT_EQ(q.packed.shape(), (Shape{24, 192 * bits / 32}));
            EXPECT_EQ(q.scales.shape(), (Shape{24, 192 / group}));
            const auto back = dequantize(q).toVector<float>();
            const auto scales = q.scales.toVector<float>();
            ASSERT_EQ(back.size(), w.size());
            for (std::size_t i = 0; i < w.size(); ++i) {
                // The flat index finds its scale directly because the group divides the row
                // length. With group 32 a row has 6 scales, so i = 200 (row 1, column 8) gives 200
                // / 32 = 6, the first scale of row 1.
                const float step = scales[i / static_cast<std::size_t>(group)];
                // The relative slack covers float rounding in the step, the absolute one groups
                // whose step is close to zero.
                ASSERT_LE(std::fabs(back[i] - w[i]), step / 2 * (1 + 1e-4f) + 1e-7f) << "at " << i;
            }
            EXPECT_EQ(back[0], 0.125f);
        }
}

TEST_P(QuantizationTest, PacksTheFirstValueIntoTheLowestBits)
{
    // One group of 32 values 0, 1, ..., 31 over 4 bits: min 0, step 31/15; levels are round(v/step).
    std::vector<float> w(32);
    for (int i = 0; i < 32; ++i)
        w[static_cast<std::size_t>(i)] = static_cast<float>(i);
    const QuantizedArray q = quantize(Array::fromVector(w, {1, 32}), 32, 4);
    const auto words = q.packed.toVector<std::uint32_t>();
    ASSERT_EQ(words.size(), 4u);
    const float step = 31.0f / 15.0f;
    for (int i = 0; i < 32; ++i) {
        // Eight 4-bit levels share a word. Value 10 sits in word 1 at shift 8, and its level is
        // round(10 / 2.067) = 5. No quotient 15i/31 falls halfway between integers here, so the
        // rounding rule for ties does not matter.
        const auto level = (words[static_cast<std::size_t>(i / 8)] >> (4 * (i % 8))) & 0xfu;
        EXPECT_EQ(level, static_cast<std::uint32_t>(std::nearbyint(static_cast<float>(i) / step))) << i;
    }
}

TEST_P(QuantizationTest, QuantisedProductEqualsProductWithDequantisedWeights)
{
    for (int bits : {4, 8}) {
        const QuantizedArray q =
            quantize(randomArray({40, 128}, 60u + static_cast<unsigned>(bits), -1.0f, 1.0f), 32, bits);
        const Array x = randomArray({3, 5, 128}, 61, -1.0f, 1.0f);
        const Array bias = randomArray({40}, 62, -1.0f, 1.0f);
        // The reference uses the dequantised weights, not the random originals, so quantisation
        // error cancels out and the tolerance covers only float arithmetic.
        const auto expected = (matmul(x, transpose(dequantize(q))) + bias).toVector<float>();
        const auto actual = quantizedMatmul(x, q, bias).toVector<float>();
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR(actual[i], expected[i], 1e-4 * (1.0 + std::fabs(expected[i])));
        EXPECT_EQ(quantizedMatmul(x, q).shape(), (Shape{3, 5, 40}));
        EXPECT_EQ(quantizedMatmul(astype(x, Dtype::Float16), q).dtype(), Dtype::Float16);
    }
}

TEST_P(QuantizationTest, TakesRowsOfAQuantisedTable)
{
    const QuantizedArray q = quantize(randomArray({10, 64}, 70, -1.0f, 1.0f), 64, 8);
    const Array full = dequantize(q);
    // Unordered ids with a repeat and both end rows; the result takes the shape of ids with the
    // row length appended.
    const Array ids = Array::fromVector<std::int32_t>({3, 0, 9, 3}, {2, 2});
    const Array rows = quantizedTake(q, ids);
    ASSERT_EQ(rows.shape(), (Shape{2, 2, 64}));
    EXPECT_EQ(rows.toVector<float>(), take(full, ids, 0).toVector<float>());
}

TEST_P(QuantizationTest, RefusesSettingsThatDoNotDivide)
{
    EXPECT_FALSE(canQuantize(100, 32, 8));
    // 32 values of 3 bits would fill three whole words, so it is the bit width itself that is
    // refused.
    EXPECT_FALSE(canQuantize(64, 32, 3));
    EXPECT_FALSE(canQuantize(64, 4, 4)); // a group must fill whole words
    EXPECT_TRUE(canQuantize(64, 64, 4));
    EXPECT_THROW(quantize(zeros({4, 100}), 32, 8), Error);
    // The table has 64 input columns while x has 32, so the product must throw.
    const QuantizedArray q = quantize(zeros({4, 64}), 32, 8);
    EXPECT_THROW(quantizedMatmul(zeros({2, 32}), q), Error);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Levels, QuantizationTest, kernelLevels(), kernelPathName);
