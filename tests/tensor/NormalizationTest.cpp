/*
 * Checks normalisation, softmax and activation operations in two ways: against formulas worked out
 * here in double precision, and, for the fused operations, against the same result built from
 * separate calls. Inputs come from fixed seeds, so a failure repeats with the same data. Each
 * fixture takes its parameter handling from KernelPaths, and the instantiations at the end run
 * every body once per value from kernelLevels(). Bounds are tight for float32 and looser for
 * 16-bit results, while exact equality is asked for where the fused form has to do the same
 * arithmetic.
 */
#include "NnTestSupport.h"

#include "tensor/Activations.h"
#include "tensor/Normalization.h"
#include "tensor/Ops.h"
#include "tensor/Softmax.h"

using namespace vm::tensor;
using namespace vm::tensor::testing;

namespace {

class GroupNormTest : public KernelPaths {};
class LayerNormTest : public KernelPaths {};
class SoftmaxTest : public KernelPaths {};
class ActivationsTest : public KernelPaths {};

TEST_P(GroupNormTest, ThirtyTwoGroupsOverSixtyFourChannelsMatchDoubleReference)
{
    // Consecutive pairs of channels form a group; statistics over positions and the pair. A large
    // common offset checks that the variance does not cancel away.
    const Shape shape = {2, 5, 6, 64};
    const int groups = 32;
    auto x = randomFloats(static_cast<std::size_t>(shapeSize(shape)), 7, -2.0f, 2.0f);
    // Channels are the last axis, so i % 64 is the channel and halving it gives the group: channel
    // 5 is in group 2 and is shifted by 52.
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += 50.0f + static_cast<float>((i % 64) / 2); // group means differ
    const auto scale = randomFloats(64, 8, 0.5f, 1.5f);
    const auto bias = randomFloats(64, 9, -1.0f, 1.0f);
    // The 30 positions are 5 × 6, and 64 channels over 32 groups leave 2 per group, so each mean
    // and variance covers 60 values.
    const std::int64_t positions = 30, channels = 64, per = 2;
    std::vector<double> expected(x.size());
    for (std::int64_t n = 0; n < 2; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            double sum = 0.0, sq = 0.0;
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c)
                    sum += x[static_cast<std::size_t>((n * positions + p) * channels + c)];
            const double mean = sum / (positions * per);
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c) {
                    // The deviation is taken from the finished mean in a second pass; subtracting
                    // squared sums instead would lose digits at values near 50 to 80.
                    const double d = x[static_cast<std::size_t>((n * positions + p) * channels + c)] - mean;
                    sq += d * d;
                }
            // The variance divides by the full count, not the count less one, and epsilon is added
            // inside the root.
            const double rstd = 1.0 / std::sqrt(sq / (positions * per) + 1e-5);
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c) {
                    // Batch entry, position and channel flatten in row-major order: n = 1, p = 2,
                    // c = 5 gives (30 + 2) · 64 + 5 = 2053.
                    const auto i = static_cast<std::size_t>((n * positions + p) * channels + c);
                    // Statistics are shared by a group, but scale and bias are looked up per
                    // channel.
                    expected[i] = (x[i] - mean) * rstd * scale[static_cast<std::size_t>(c)] +
                                  bias[static_cast<std::size_t>(c)];
                }
        }
    const Array y = groupNorm(Array::fromVector(x, shape), groups, Array::fromVector(scale, {64}),
                              Array::fromVector(bias, {64}), 1e-5f);
    ASSERT_EQ(y.shape(), shape);
    expectCloseRelative(y.toVector<float>(), expected, 1e-5);
}

TEST_P(GroupNormTest, UsesTheGivenEpsilonAndRefusesUnevenGroups)
{
    // A constant group has zero variance: the output is bias + 0 · scale whatever epsilon is, but a
    // two-valued group shows epsilon: values ±1 normalise to ±1/√(1 + eps).
    const Array x = Array::fromVector<float>({1, -1, -1, 1}, {1, 2, 1, 2});
    // The four values have mean 0 and variance 1, so an epsilon of 1 gives ±1/√2, about ±0.7071.
    // With no scale or bias given, the normalised values come out unchanged.
    const auto y = groupNorm(x, 1, {}, {}, 1.0f).toVector<float>();
    EXPECT_NEAR(y[0], 1.0 / std::sqrt(2.0), 1e-6);
    EXPECT_NEAR(y[1], -1.0 / std::sqrt(2.0), 1e-6);
    // Six channels do not split into 4 groups. In the next call 6 does split into 2, so that
    // refusal is due to the single axis.
    EXPECT_THROW(groupNorm(zeros({1, 2, 2, 6}), 4, {}, {}, 1e-5f), Error);
    EXPECT_THROW(groupNorm(zeros({6}), 2, {}, {}, 1e-5f), Error);
}

TEST_P(GroupNormTest, SiluFusedWithAnOffsetMatchesTheSeparateSteps)
{
    // 3 × 7 positions (not a multiple of the kernels' vector width or row runs), 8 groups of 6.
    const Shape shape = {2, 3, 7, 48};
    const auto x = randomFloats(static_cast<std::size_t>(shapeSize(shape)), 11, -3.0f, 5.0f);
    const Array input = Array::fromVector(x, shape);
    const Array scale = Array::fromVector(randomFloats(48, 12, 0.5f, 1.5f), {48});
    const Array bias = Array::fromVector(randomFloats(48, 13, -1.0f, 1.0f), {48});
    // Without an offset the fused form is the same arithmetic as the two steps: bit for bit.
    EXPECT_EQ(groupNormSilu(input, 8, scale, bias, 1e-5f).toVector<float>(),
              silu(groupNorm(input, 8, scale, bias, 1e-5f)).toVector<float>());

    // A per-channel offset of each batch entry, large against the spread, enters the statistics as if
    // it had been added to every position.
    const Array offset = Array::fromVector(randomFloats(2 * 48, 14, 20.0f, 40.0f), {2, 48});
    // The two axes of length 1 spread each batch entry's 48 offsets over its 3 × 7 positions.
    const Array added = input + reshape(offset, {2, 1, 1, 48});
    // Adding the offset first rounds each sum to float32 before the statistics are taken, so the
    // two routes are compared within a tolerance and not bit for bit.
    expectCloseRelative(groupNormSilu(input, 8, scale, bias, 1e-5f, offset).toVector<float>(),
                        silu(groupNorm(added, 8, scale, bias, 1e-5f)).toVector<double>(), 2e-5);
    // The offset is accepted with the position axes written out as ones, too.
    expectCloseRelative(
        groupNormSilu(input, 8, scale, bias, 1e-5f, reshape(offset, {2, 1, 1, 48})).toVector<float>(),
        silu(groupNorm(added, 8, scale, bias, 1e-5f)).toVector<double>(), 2e-5);

    // The result type follows the input even though scale, bias and offset are float32.
    const Array half = groupNormSilu(astype(input, Dtype::Float16), 8, scale, bias, 1e-5f, offset);
    EXPECT_EQ(half.dtype(), Dtype::Float16);
    // An offset for one batch entry is not broadcast over two, and its channel count must be 48;
    // the last call fails because 48 channels do not split into 5 groups.
    EXPECT_THROW(groupNormSilu(input, 8, scale, bias, 1e-5f, zeros({1, 48})), Error);
    EXPECT_THROW(groupNormSilu(input, 8, scale, bias, 1e-5f, zeros({2, 47})), Error);
    EXPECT_THROW(groupNormSilu(input, 5, scale, bias, 1e-5f), Error);
}

TEST_P(LayerNormTest, MatchesDoubleReferenceOverTheLastAxis)
{
    const Shape shape = {3, 7, 50};
    // The shift by 20 makes the mean large against the spread of ±3, so a variance that loses
    // digits would show.
    auto x = randomFloats(static_cast<std::size_t>(shapeSize(shape)), 11, -3.0f, 3.0f);
    for (float &v : x)
        v += 20.0f;
    const auto scale = randomFloats(50, 12, -1.0f, 1.0f), bias = randomFloats(50, 13, -1.0f, 1.0f);
    std::vector<double> expected(x.size());
    // Each of the 3 · 7 = 21 rows of 50 values is normalised on its own.
    for (std::size_t r = 0; r < x.size() / 50; ++r) {
        double mean = 0.0, var = 0.0;
        for (std::size_t j = 0; j < 50; ++j)
            mean += x[r * 50 + j];
        mean /= 50;
        for (std::size_t j = 0; j < 50; ++j)
            var += (x[r * 50 + j] - mean) * (x[r * 50 + j] - mean);
        var /= 50;
        for (std::size_t j = 0; j < 50; ++j)
            expected[r * 50 + j] = (x[r * 50 + j] - mean) / std::sqrt(var + 1e-5) * scale[j] + bias[j];
    }
    const Array y = layerNorm(Array::fromVector(x, shape), Array::fromVector(scale, {50}),
                              Array::fromVector(bias, {50}), 1e-5f);
    expectCloseRelative(y.toVector<float>(), expected, 1e-5);
    // Scale and bias may both be left out, and a Float16 input keeps its type.
    EXPECT_EQ(layerNorm(astype(Array::fromVector(x, shape), Dtype::Float16), {}, {}, 1e-5f).dtype(),
              Dtype::Float16);
    EXPECT_THROW(layerNorm(Array::fromVector(x, shape), zeros({49}), {}, 1e-5f), Error);
}

TEST_P(SoftmaxTest, MatchesDoubleReferenceOnEveryAxis)
{
    const Shape shape = {3, 17, 33};
    const auto x = randomFloats(static_cast<std::size_t>(shapeSize(shape)), 21, -30.0f, 60.0f);
    // Axis -1 names the last axis, so it must give the same result as axis 2.
    for (int axis : {2, 1, 0, -1}) {
        SCOPED_TRACE("axis " + std::to_string(axis));
        const int ax = axis < 0 ? axis + 3 : axis;
        std::vector<double> expected(x.size());
        // Row-major steps between neighbours on each axis: element (2, 3, 4) sits at 2 · 561 + 3 ·
        // 33 + 4 = 1225.
        const std::int64_t strides[3] = {17 * 33, 33, 1};
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Finds the element's place along the axis: for i = 1225 on axis 1, 1225 / 33 = 37 and
            // 37 % 17 = 3.
            const std::int64_t coord =
                (static_cast<std::int64_t>(i) / strides[ax]) % shape[static_cast<std::size_t>(ax)];
            // The line's first element, here 1225 - 3 · 33 = 1126; stepping by the stride from
            // there visits the whole line.
            const std::int64_t base = static_cast<std::int64_t>(i) - coord * strides[ax];
            // Subtracting the line's maximum makes the largest term exp(0) = 1, so the sum is at
            // least 1 and cannot overflow.
            double mx = -1e300, sum = 0.0;
            for (std::int64_t j = 0; j < shape[static_cast<std::size_t>(ax)]; ++j)
                mx = std::max(mx, static_cast<double>(x[static_cast<std::size_t>(base + j * strides[ax])]));
            for (std::int64_t j = 0; j < shape[static_cast<std::size_t>(ax)]; ++j)
                sum += std::exp(x[static_cast<std::size_t>(base + j * strides[ax])] - mx);
            expected[i] = std::exp(x[i] - mx) / sum;
        }
        // Relative per element: every probability, small or large, carries the tolerance.
        const auto y = softmax(Array::fromVector(x, shape), axis).toVector<float>();
        // Inputs in one line can lie up to 90 apart, and exp(-90) is about 8e-40, below the
        // smallest normal float32; the added 1e-37 covers results that small.
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expected[i], 1e-5 * expected[i] + 1e-37) << "at " << i;
    }
}

TEST_P(ActivationsTest, MatchTheirDefinitions)
{
    std::vector<float> x = randomFloats(5000, 31, -8.0f, 8.0f);
    // These fixed values go last because the bfloat16 check below finds gelu(3) by counting back
    // from the end.
    x.insert(x.end(), {0.0f, -0.5f, 0.5f, 3.0f, -3.0f, 20.0f, -20.0f});
    const Array a = Array::fromVector(x, {static_cast<std::int64_t>(x.size())});
    const auto s = silu(a).toVector<float>();
    const auto g = gelu(a).toVector<float>();
    const auto q = geluQuick(a).toVector<float>();
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = x[i];
        // The references are x times a logistic for silu, x times the normal distribution function
        // through erf for gelu, and the logistic with slope 1.702 for geluQuick.
        const double es = v / (1.0 + std::exp(-v));
        const double eg = v * (1.0 + std::erf(v / std::sqrt(2.0))) / 2.0;
        const double eq = v / (1.0 + std::exp(-1.702 * v));
        // The constant term carries the check where results fade to zero: silu(-20) is about
        // -4e-8, for which the relative part alone would allow only 8e-14.
        EXPECT_NEAR(s[i], es, 2e-6 * std::fabs(es) + 1e-7) << v;
        EXPECT_NEAR(g[i], eg, 2e-6 * std::fabs(eg) + 1e-6) << v;
        EXPECT_NEAR(q[i], eq, 2e-6 * std::fabs(eq) + 1e-7) << v;
    }
    // 16-bit floats keep their type; integers become float32.
    EXPECT_EQ(silu(astype(a, Dtype::Float16)).dtype(), Dtype::Float16);
    EXPECT_EQ(gelu(Array::fromVector<std::int32_t>({1, 2}, {2})).dtype(), Dtype::Float32);
    const auto half = gelu(astype(a, Dtype::BFloat16)).toVector<float>();
    // Counting back four from the end reaches 3.0. Neighbouring bfloat16 values between 2 and 4
    // are 1/64 apart, so 0.02 allows slightly more than one step.
    EXPECT_NEAR(half[x.size() - 4], 2.99595, 0.02); // gelu(3)
}

TEST_P(ActivationsTest, GatedGeluIsTheValueTimesTheGeluOfTheGate)
{
    // A row length of 1001 is odd, so it leaves a remainder for any even vector width.
    const Shape shape = {3, 1001};
    const Array gate = Array::fromVector(randomFloats(3003, 41, -6.0f, 6.0f), shape);
    const Array value = Array::fromVector(randomFloats(3003, 42, -2.0f, 2.0f), shape);
    EXPECT_EQ(gatedGelu(value, gate).toVector<float>(), multiply(value, gelu(gate)).toVector<float>());
    // A transposed value is read in its logical order.
    const Array square = Array::fromVector(randomFloats(64 * 64, 43, -2.0f, 2.0f), {64, 64});
    const Array squareGate = Array::fromVector(randomFloats(64 * 64, 44, -6.0f, 6.0f), {64, 64});
    // A square array keeps its shape when transposed, so only the values can reveal a read in
    // storage order.
    EXPECT_EQ(gatedGelu(transpose(square), squareGate).toVector<float>(),
              multiply(transpose(square), gelu(squareGate)).toVector<float>());
    // 16-bit arrays keep their type and round once; other shapes broadcast as a product does.
    const Array halfResult = gatedGelu(astype(value, Dtype::BFloat16), astype(gate, Dtype::BFloat16));
    EXPECT_EQ(halfResult.dtype(), Dtype::BFloat16);
    // The separate steps round gelu to bfloat16 and then round the product again, so the two
    // results can differ by small bfloat16 rounding errors.
    expectCloseRelative(
        halfResult.toVector<float>(),
        multiply(astype(value, Dtype::BFloat16), gelu(astype(gate, Dtype::BFloat16))).toVector<double>(),
        2e-2);
    // The slice has shape {1, 1001}, and its single row is repeated against the gate's three rows.
    const Array row = slice(value, {0, 0}, {1, 1001});
    EXPECT_EQ(gatedGelu(row, gate).shape(), shape);
    EXPECT_EQ(gatedGelu(row, gate).toVector<float>(), multiply(row, gelu(gate)).toVector<float>());
}

} // namespace

// A TEST_P body runs only through an instantiation, so a new fixture here needs its own line.
INSTANTIATE_TEST_SUITE_P(Levels, GroupNormTest, kernelLevels(), kernelPathName);
INSTANTIATE_TEST_SUITE_P(Levels, LayerNormTest, kernelLevels(), kernelPathName);
INSTANTIATE_TEST_SUITE_P(Levels, SoftmaxTest, kernelLevels(), kernelPathName);
INSTANTIATE_TEST_SUITE_P(Levels, ActivationsTest, kernelLevels(), kernelPathName);
