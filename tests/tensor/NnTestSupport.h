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

// mask: (maskBatch, maskHeads, Lq, Lk) row-major, broadcast over batch/heads of extent 1.
inline std::vector<double> referenceAttention(const std::vector<float> &q, const std::vector<float> &k,
                                       const std::vector<float> &v, std::int64_t B, std::int64_t H, std::int64_t Lq,
                                       std::int64_t Lk, std::int64_t d, std::int64_t dv, double scale,
                                       const std::vector<float> &mask, std::int64_t mb, std::int64_t mh)
{
    std::vector<double> out(static_cast<std::size_t>(B * Lq * H * dv));
    std::vector<double> s(static_cast<std::size_t>(Lk));
    for (std::int64_t b = 0; b < B; ++b)
        for (std::int64_t h = 0; h < H; ++h)
            for (std::int64_t i = 0; i < Lq; ++i) {
                double mx = -1e300;
                for (std::int64_t j = 0; j < Lk; ++j) {
                    double acc = 0.0;
                    for (std::int64_t f = 0; f < d; ++f)
                        acc += static_cast<double>(q[static_cast<std::size_t>((b * Lq + i) * H * d + h * d + f)]) *
                               k[static_cast<std::size_t>((b * Lk + j) * H * d + h * d + f)];
                    acc *= scale;
                    if (!mask.empty())
                        acc += mask[static_cast<std::size_t>((((b % mb) * mh + h % mh) * Lq + i) * Lk + j)];
                    s[static_cast<std::size_t>(j)] = acc;
                    mx = std::max(mx, acc);
                }
                double sum = 0.0;
                for (double &e : s) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (std::int64_t f = 0; f < dv; ++f) {
                    double acc = 0.0;
                    for (std::int64_t j = 0; j < Lk; ++j)
                        acc += s[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>((b * Lk + j) * H * dv + h * dv + f)];
                    out[static_cast<std::size_t>((b * Lq + i) * H * dv + h * dv + f)] = acc / sum;
                }
            }
    return out;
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
