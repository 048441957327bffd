/*
 * Checks nearest-neighbour upsampling of (batch, height, width, channel) arrays and the sinusoidal
 * encoding of numbers. Results are flattened to row-major vectors and compared with values the
 * tests work out from the index. The encoding tests first pin down the list of frequencies and
 * then use that list to compute the expected cosines and sines.
 */
#include "NnTestSupport.h"

#include "tensor/Ops.h"
#include "tensor/Sinusoidal.h"
#include "tensor/Upsample.h"

using namespace vm::tensor;
using namespace vm::tensor::testing;

namespace {

TEST(UpsampleNearest, RepeatsEachValueIntoASquare)
{
    const float a = 1.5f, b = -2.0f, c = 3.25f, d = 7.0f;
    const Array x = Array::fromVector<float>({a, b, c, d}, {1, 2, 2, 1});
    const Array y = upsampleNearest(x, 2);
    ASSERT_EQ(y.shape(), (Shape{1, 4, 4, 1}));
    EXPECT_EQ(y.toVector<float>(), (std::vector<float>{a, a, b, b, //
                                                       a, a, b, b, //
                                                       c, c, d, d, //
                                                       c, c, d, d}));
}

TEST(UpsampleNearest, KeepsChannelsBatchAndTypeForOtherScales)
{
    // (2, 2, 3, 2) int32 values n·100 + y·10 + x, channel c adds c·1000.
    std::vector<std::int32_t> v;
    // Each position gets a value of its own, so a mixed-up axis shows. The largest is 100 + 10 + 2
    // + 1000 = 1112, and Float16 holds whole numbers up to 2048 exactly, which allows the exact
    // comparison below.
    for (int n = 0; n < 2; ++n)
        for (int yy = 0; yy < 2; ++yy)
            for (int xx = 0; xx < 3; ++xx)
                for (int ch = 0; ch < 2; ++ch)
                    v.push_back(n * 100 + yy * 10 + xx + ch * 1000);
    const Array y = upsampleNearest(astype(Array::fromVector(v, {2, 2, 3, 2}), Dtype::Float16), 3);
    ASSERT_EQ(y.shape(), (Shape{2, 6, 9, 2}));
    EXPECT_EQ(y.dtype(), Dtype::Float16);
    const auto out = y.toVector<float>();
    // Dividing by the scale leads back to the source: row 4, column 7 comes from row 1, column 2,
    // so batch 0, channel 0 holds 12 there, at flat index (4 · 9 + 7) · 2 = 86.
    for (int n = 0; n < 2; ++n)
        for (int yy = 0; yy < 6; ++yy)
            for (int xx = 0; xx < 9; ++xx)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(out[static_cast<std::size_t>(((n * 6 + yy) * 9 + xx) * 2 + ch)],
                              static_cast<float>(n * 100 + (yy / 3) * 10 + xx / 3 + ch * 1000));
}

TEST(UpsampleNearest, RefusesArraysWithoutFourAxes)
{
    EXPECT_THROW(upsampleNearest(zeros({2, 2, 1}), 2), Error);
    EXPECT_THROW(upsampleNearest(zeros({1, 2, 2, 1, 1}), 2), Error);
    EXPECT_THROW(upsampleNearest(zeros({4}), 2), Error);
    // Four axes alone are not enough, a scale of zero is refused too.
    EXPECT_THROW(upsampleNearest(zeros({1, 2, 2, 1}), 0), Error);
}

TEST(SinusoidalEncoding, FrequenciesRunFromMaximumToMinimum)
{
    // The UNet's timestep encoding with 320 features: fmin = e^(18.420681 / 320 − 9.2103405).
    const float fmin = std::exp(18.420681f / 320.0f - 9.2103405f);
    // Each frequency serves one cosine and one sine, so 320 features need 160 of them.
    const auto f = sinusoidalFrequencies(320, fmin, 1.0f);
    ASSERT_EQ(f.size(), 160u);
    EXPECT_FLOAT_EQ(f.front(), 1.0f);
    EXPECT_NEAR(f.back(), fmin, fmin * 1e-6);
    // The two constants are 2 · ln 10000 and ln 10000, so fmin equals 10000^(2/320 − 1), about
    // 1.06e-4.
    EXPECT_NEAR(fmin, std::pow(10000.0, 2.0 / 320.0 - 1.0), 1e-9);
    for (std::size_t i = 1; i < f.size(); ++i) // geometric spacing
        EXPECT_NEAR(f[i] / f[i - 1], f[1] / f[0], 1e-5);
    // Two features leave a single frequency, and that is the maximum, not the minimum.
    EXPECT_EQ(sinusoidalFrequencies(2, 0.01f, 3.0f), std::vector<float>{3.0f});
    // An odd count cannot be split into cosine and sine halves.
    EXPECT_THROW(sinusoidalFrequencies(7, 0.01f, 1.0f), Error);
}

TEST(SinusoidalEncoding, CosineHalfComesFirst)
{
    const Array t = Array::fromVector<float>({0.0f, 981.0f, 3.5f}, {3});
    const int dims = 8;
    const auto f = sinusoidalFrequencies(dims, 1e-3f, 1.0f);
    const auto y = sinusoidalEncoding(t, dims, 1e-3f, 1.0f).toVector<float>();
    const auto ySinFirst = sinusoidalEncoding(t, dims, 1e-3f, 1.0f, 2.0f, false).toVector<float>();
    ASSERT_EQ(y.size(), 24u);
    const float tv[3] = {0.0f, 981.0f, 3.5f};
    for (int n = 0; n < 3; ++n)
        for (int i = 0; i < 4; ++i) {
            // For 981 the rounding of the float32 product can exceed the 2e-6 allowed below, so
            // the expected value has to start from the same rounded product.
            const double arg = static_cast<double>(tv[n] * f[static_cast<std::size_t>(i)]); // float32 product
            EXPECT_NEAR(y[static_cast<std::size_t>(n * 8 + i)], std::cos(arg), 2e-6);
            EXPECT_NEAR(y[static_cast<std::size_t>(n * 8 + 4 + i)], std::sin(arg), 2e-6);
            // The scale of 2 doubles the values, and the tolerance with them.
            EXPECT_NEAR(ySinFirst[static_cast<std::size_t>(n * 8 + i)], 2.0 * std::sin(arg), 4e-6);
        }
    EXPECT_EQ(sinusoidalEncoding(zeros({2, 3}), dims, 1e-3f, 1.0f).shape(), (Shape{2, 3, 8}));
}

} // namespace
