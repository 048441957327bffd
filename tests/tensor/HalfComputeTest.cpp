#include "TestSupport.h"

#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/kernels/Dispatch.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vm::tensor;
using vm::tensor::test::randomArray;
using vm::tensor::test::ThreadCountScope;

namespace {

// Restores the default mode and kernel level however a test ends.
struct HalfComputeScope {
    ~HalfComputeScope()
    {
        resetHalfCompute();
        kernels::setKernelIsaLimit(kernels::Isa::Avx512);
    }
};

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
}
