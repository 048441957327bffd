#pragma once

// Helpers for the tests of the network operations: seeded data and double-precision checks.

#include "tensor/Array.h"
#include "tensor/NnKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace vm::tensor::testing {

inline std::vector<float> randomValues(std::size_t count, unsigned seed, float low = -1.0f, float high = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(count);
    for (float &x : v)
        x = dist(rng);
    return v;
}

inline Array randomArray(const Shape &shape, unsigned seed, float low = -1.0f, float high = 1.0f)
{
    return Array::fromVector(randomValues(static_cast<std::size_t>(shapeSize(shape)), seed, low, high), shape);
}

// Largest difference relative to the largest reference magnitude.
inline void expectCloseRelative(const std::vector<float> &actual, const std::vector<double> &expected,
                                double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    double largest = 0.0, worst = 0.0;
    std::size_t worstIndex = 0;
    for (double e : expected)
        largest = std::max(largest, std::fabs(e));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        if (!(d <= worst)) {
            worst = d;
            worstIndex = i;
        }
    }
    EXPECT_LE(worst, tolerance * std::max(largest, 1e-30))
        << "worst at " << worstIndex << ": " << actual[worstIndex] << " vs " << expected[worstIndex];
}

// Runs the body once with the AVX-512 kernels (where the processor has them) and once on the
// portable path.
class KernelPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { nnk::setFastKernels(GetParam()); }
    void TearDown() override { nnk::setFastKernels(true); }
};

inline std::string kernelPathName(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "Fast" : "Portable";
}

} // namespace vm::tensor::testing
