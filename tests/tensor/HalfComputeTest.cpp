#include "TestSupport.h"

#include "tensor/Attention.h"
#include "tensor/Convolution.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/kernels/Dispatch.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vm::tensor;
using vm::tensor::test::HalfComputeScope;
using vm::tensor::test::randomArray;
using vm::tensor::test::ThreadCountScope;

namespace {

// Double-precision x · wᵀ over the float32 values of x (rounded to bfloat16 first when asked) and
// the bfloat16 weight, as a linear layer multiplies.
std::vector<double> linearReference(const Array &x, const Array &w, bool roundInput)
{
    const Array input = roundInput ? astype(astype(x, Dtype::BFloat16), Dtype::Float32) : x;
    const auto vx = contiguous(input).toVector<double>();
    const auto vw = contiguous(w).toVector<double>();
    const std::int64_t rows = x.size() / x.dim(-1), K = x.dim(-1), N = w.dim(0);
    std::vector<double> out(static_cast<std::size_t>(rows * N));
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < N; ++j) {
            double acc = 0;
            for (std::int64_t k = 0; k < K; ++k)
                acc += vx[static_cast<std::size_t>(i * K + k)] * vw[static_cast<std::size_t>(j * K + k)];
            out[static_cast<std::size_t>(i * N + j)] = acc;
        }
    return out;
}

double relativeError(const std::vector<double> &got, const std::vector<double> &expected)
{
    double diff = 0, norm = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff += (got[i] - expected[i]) * (got[i] - expected[i]);
        norm += expected[i] * expected[i];
    }
    return std::sqrt(diff / std::max(norm, 1e-300));
}

struct Shapes {
    Shape x, w;
};
const std::vector<Shapes> kShapes = {
    {{2, 77, 96}, {200, 96}}, {{4096, 40}, {64, 40}}, {{3, 5, 320}, {320, 320}}, {{1, 1}, {1, 1}}};

// Checks a bfloat16 product mode against the double reference of bfloat16 operands, and that it
// is not simply the float32 product of the unrounded input.
void expectBFloat16Products(double tolerance)
{
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const Shapes &s : kShapes) {
            const Array x = randomArray(s.x, 11);
            const Array w = astype(randomArray(s.w, 12), Dtype::BFloat16);
            const Array got = matmul(x, transpose(w));
            EXPECT_EQ(got.dtype(), Dtype::Float32);
            const auto values = got.toVector<double>();
            EXPECT_LT(relativeError(values, linearReference(x, w, true)), tolerance) << shapeString(s.x);
            if (s.x.back() > 1) {
                EXPECT_GT(relativeError(values, linearReference(x, w, false)), 1e-4) << shapeString(s.x);
            }
        }
    }
}

} // namespace

TEST(HalfCompute, WithoutNativeSupportTheDefaultWidensAndNativeCannotBeForced)
{
    HalfComputeScope restore;
    if (nativeHalfComputeAvailable()) {
        EXPECT_EQ(halfCompute(), HalfCompute::Native);
        EXPECT_EQ(halfPrecisionWeightType(), Dtype::BFloat16);
        // Capping the kernels below AVX-512 takes the native path away, even when it was forced.
        ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
        kernels::setKernelIsaLimit(kernels::Isa::Avx2);
        EXPECT_EQ(halfCompute(), HalfCompute::Float32);
        return;
    }
    EXPECT_EQ(halfCompute(), HalfCompute::Float32);
    EXPECT_EQ(halfPrecisionWeightType(), Dtype::Float16);
    EXPECT_FALSE(setHalfCompute(HalfCompute::Native));
    EXPECT_EQ(halfCompute(), HalfCompute::Float32);
    ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
    EXPECT_EQ(halfPrecisionWeightType(), Dtype::BFloat16);
    resetHalfCompute();
    EXPECT_EQ(halfCompute(), HalfCompute::Float32);
}

TEST(HalfCompute, Float32ModeWidensBFloat16WeightsWithoutRoundingTheInput)
{
    HalfComputeScope restore;
    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    for (const Shapes &s : kShapes) {
        const Array x = randomArray(s.x, 11);
        const Array w = astype(randomArray(s.w, 12), Dtype::BFloat16);
        EXPECT_LT(relativeError(matmul(x, transpose(w)).toVector<double>(), linearReference(x, w, false)),
                  1e-5)
            << shapeString(s.x);
    }
}

TEST(HalfCompute, EmulatedProductsAreBFloat16OperandsAccumulatedInFloat32)
{
    HalfComputeScope restore;
    ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
    expectBFloat16Products(1e-5);
    // Products without a bfloat16 operand are untouched.
    const Array x = randomArray({9, 33}, 3), y = randomArray({33, 7}, 4);
    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    const auto plain = matmul(x, y).toVector<float>();
    ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
    EXPECT_EQ(matmul(x, y).toVector<float>(), plain);
}

TEST(HalfCompute, NativeProductsMatchTheBFloat16Reference)
{
    HalfComputeScope restore;
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    expectBFloat16Products(1e-5);
    // The folded bias and scaling of addmm go through the same kernel.
    const Array x = randomArray({6, 64}, 5);
    const Array w = astype(randomArray({10, 64}, 6), Dtype::BFloat16);
    const Array bias = randomArray({10}, 7);
    ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
    const auto emulated = addmm(bias, x, transpose(w), 0.5f, 2.0f).toVector<double>();
    ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
    EXPECT_LT(relativeError(addmm(bias, x, transpose(w), 0.5f, 2.0f).toVector<double>(), emulated), 1e-5);
    // A linear layer's product runs on weights reordered once for oneDNN's kernels: the same
    // values, at every token count, the second call on the prepared weights.
    for (const Shape &shape : {Shape{2, 77, 64}, Shape{3, 64}, Shape{1, 64}}) {
        const Array input = randomArray(shape, 8);
        ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
        const auto expected = linear(input, w, bias).toVector<double>();
        ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
        for (int call = 0; call < 2; ++call) {
            const Array got = linear(input, w, bias);
            EXPECT_EQ(got.dim(-1), 10);
            EXPECT_LT(relativeError(got.toVector<double>(), expected), 1e-5) << shapeString(shape);
        }
    }
}

namespace {

Array roundedToBFloat16(const Array &a)
{
    return astype(astype(a, Dtype::BFloat16), Dtype::Float32);
}

std::vector<double> valuesOf(const Array &a)
{
    return astype(a, Dtype::Float32).toVector<double>();
}

struct ConvolutionCase {
    Shape input, weight;
    int stride, padding;
    bool upsampled;
};
const std::vector<ConvolutionCase> kConvolutions = {
    {{2, 9, 8, 24}, {16, 3, 3, 24}, 1, 1, false},
    {{1, 10, 10, 8}, {12, 3, 3, 8}, 2, 1, false},
    {{2, 5, 7, 32}, {20, 1, 1, 32}, 1, 0, false},
    {{2, 6, 5, 16}, {8, 3, 3, 16}, 1, 1, true},
};

Array convolve(const ConvolutionCase &c, const Array &x, const Array &w, const Array &bias)
{
    return c.upsampled ? conv2dUpsampled(x, w, bias, c.stride, c.padding)
                       : conv2d(x, w, bias, c.stride, c.padding);
}

// Random input, bfloat16 weights and float32 bias for a case, drawn from seeds `seed` onwards.
struct ConvolutionOperands {
    Array x, w, bias;
};

ConvolutionOperands operandsOf(const ConvolutionCase &c, unsigned seed)
{
    return {randomArray(c.input, seed), astype(randomArray(c.weight, seed + 1), Dtype::BFloat16),
            randomArray({c.weight[0]}, seed + 2)};
}

} // namespace

TEST(HalfCompute, EmulatedConvolutionsRoundTheirInputLikeTheProducts)
{
    HalfComputeScope restore;
    for (const ConvolutionCase &c : kConvolutions) {
        const auto [x, w, bias] = operandsOf(c, 31);
        ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
        const auto emulated = valuesOf(convolve(c, x, w, bias));
        ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
        const auto rounded = valuesOf(convolve(c, roundedToBFloat16(x), w, bias));
        const auto plain = valuesOf(convolve(c, x, w, bias));
        if (c.upsampled) {
            // The folded kernels are sums of taps, rounded to bfloat16 again.
            EXPECT_LT(relativeError(emulated, rounded), 1e-2) << shapeString(c.input);
        } else {
            EXPECT_EQ(emulated, rounded) << shapeString(c.input);
        }
        EXPECT_GT(relativeError(emulated, plain), 1e-4) << shapeString(c.input);
        EXPECT_LT(relativeError(emulated, plain), 2e-2) << shapeString(c.input);
    }
}

TEST(HalfCompute, NativeConvolutionsMatchTheEmulatedOnes)
{
    HalfComputeScope restore;
    if (!nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    for (int threads : {1, 4}) {
        ThreadCountScope scope(threads);
        for (const ConvolutionCase &c : kConvolutions) {
            const auto [x, w, bias] = operandsOf(c, 41);
            ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
            const auto emulated = valuesOf(convolve(c, x, w, bias));
            ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
            // Twice: the second call runs on the weights prepared by the first.
            for (int call = 0; call < 2; ++call)
                EXPECT_LT(relativeError(valuesOf(convolve(c, x, w, bias)), emulated), 1e-4)
                    << shapeString(c.input);
        }
    }
}

namespace {

// Double-precision attention over already rounded operands, with the softmax weights rounded to
// bfloat16 before they multiply the values when `roundWeights`.
std::vector<double> attentionReference(const Array &q, const Array &k, const Array &v, int heads, float scale,
                                       bool roundWeights)
{
    const auto vq = q.toVector<double>(), vk = k.toVector<double>(), vv = v.toVector<double>();
    const std::int64_t B = q.dim(0), T = q.dim(1), S = k.dim(1), D = q.dim(2) / heads, DV = v.dim(2) / heads;
    std::vector<double> out(static_cast<std::size_t>(B * T * heads * DV));
    std::vector<double> p(static_cast<std::size_t>(S));
    for (std::int64_t b = 0; b < B; ++b)
        for (int h = 0; h < heads; ++h)
            for (std::int64_t i = 0; i < T; ++i) {
                double top = -1e300, sum = 0;
                for (std::int64_t j = 0; j < S; ++j) {
                    double s = 0;
                    for (std::int64_t f = 0; f < D; ++f)
                        s += vq[static_cast<std::size_t>((b * T + i) * heads * D + h * D + f)] *
                             vk[static_cast<std::size_t>((b * S + j) * heads * D + h * D + f)];
                    p[static_cast<std::size_t>(j)] = s * scale;
                    top = std::max(top, s * scale);
                }
                // The exponentials are rounded before the division by their (unrounded) sum.
                for (double &x : p)
                    sum += (x = std::exp(x - top));
                for (double &x : p) {
                    if (roundWeights)
                        x = bfloat16BitsToFloat(floatToBFloat16Bits(static_cast<float>(x)));
                    x /= sum;
                }
                for (std::int64_t c = 0; c < DV; ++c) {
                    double acc = 0;
                    for (std::int64_t j = 0; j < S; ++j)
                        acc += p[static_cast<std::size_t>(j)] *
                               vv[static_cast<std::size_t>((b * S + j) * heads * DV + h * DV + c)];
                    out[static_cast<std::size_t>((b * T + i) * heads * DV + h * DV + c)] = acc;
                }
            }
    return out;
}

} // namespace

TEST(HalfCompute, AttentionOverBFloat16OperandsRoundsTheSoftmaxWeightsToo)
{
    HalfComputeScope restore;
    const float scale = 0.25f;
    // Queries in float32 (holding bfloat16 values), so that the result is float32 and unrounded:
    // one bfloat16 operand is enough to ask for half precision.
    const Array q = roundedToBFloat16(randomArray({2, 37, 32}, 51));
    const Array k = astype(randomArray({2, 70, 32}, 52), Dtype::BFloat16);
    const Array v = astype(randomArray({2, 70, 32}, 53), Dtype::BFloat16);
    const Array wq = q, wk = astype(k, Dtype::Float32), wv = astype(v, Dtype::Float32);
    const auto exact = attentionReference(wq, wk, wv, 4, scale, false);
    const auto rounded = attentionReference(wq, wk, wv, 4, scale, true);

    // Float32 mode widens the operands and keeps the weights exact.
    ASSERT_TRUE(setHalfCompute(HalfCompute::Float32));
    EXPECT_LT(relativeError(valuesOf(scaledDotProductAttention(q, k, v, 4, scale)), exact), 1e-5);
    std::vector<HalfCompute> modes = {HalfCompute::Emulated};
    if (nativeHalfComputeAvailable())
        modes.push_back(HalfCompute::Native);
    for (HalfCompute mode : modes) {
        ASSERT_TRUE(setHalfCompute(mode));
        const auto got = valuesOf(scaledDotProductAttention(q, k, v, 4, scale));
        // A weight near a rounding boundary may round the other way in float32 than in double.
        EXPECT_LT(relativeError(got, rounded), 1e-4) << halfComputeName(mode);
        EXPECT_GT(relativeError(got, exact), 5e-4) << halfComputeName(mode);
        // float32 operands are never rounded, whatever the mode.
        EXPECT_LT(relativeError(valuesOf(scaledDotProductAttention(wq, wk, wv, 4, scale)), exact), 1e-5);
    }
    // Native attention lays its operands out by head: a mask of the images (broadcast over heads)
    // must still reach the right rows.
    if (nativeHalfComputeAvailable()) {
        const Array mask = randomArray({2, 1, 37, 70}, 54);
        ASSERT_TRUE(setHalfCompute(HalfCompute::Emulated));
        const auto emulated = valuesOf(scaledDotProductAttention(q, k, v, 4, scale, mask));
        ASSERT_TRUE(setHalfCompute(HalfCompute::Native));
        EXPECT_LT(relativeError(valuesOf(scaledDotProductAttention(q, k, v, 4, scale, mask)), emulated),
                  1e-4);
    }
}
