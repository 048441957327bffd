/*
 * Pins down the conversions between element types and the type an operation on mixed types
 * returns. The scalar half and bfloat16 functions are checked first against known bit patterns and
 * by round trips; the bulk functions are then compared with the scalar ones at each level of
 * kernelLevels(), so an error in a scalar function would also shift what the bulk tests expect.
 * The remaining tests go through Array, covering float to integer casts and promotion.
 */
#include "TestSupport.h"

#include "tensor/Ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace vm::tensor;
using namespace vm::tensor::test;

TEST(Dtype, HalfRoundTripsEveryFiniteValueAndTheNamedOnes)
{
    // Every half value converts to float and back to the same bits (NaN stays NaN).
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        // The counter is 32 bits wide because a 16-bit one would wrap before reaching 0x10000 and
        // loop forever.
        const float f = halfBitsToFloat(static_cast<std::uint16_t>(bits));
        if (std::isnan(f)) {
            // NaN is checked only for staying NaN, since its payload bits may change on the way.
            EXPECT_TRUE(std::isnan(halfBitsToFloat(floatToHalfBits(f))));
            continue;
        }
        ASSERT_EQ(floatToHalfBits(f), bits) << "bits " << bits;
    }
    EXPECT_EQ(halfBitsToFloat(floatToHalfBits(65504.0f)), 65504.0f);
    EXPECT_EQ(floatToHalfBits(65504.0f), 0x7bff);
    // 6.1e-5 is just above the smallest normal (2^-14 ≈ 6.1035e-5): nearest half.
    EXPECT_NEAR(halfBitsToFloat(floatToHalfBits(6.1e-5f)), 6.1e-5f, 3e-8f);
    EXPECT_EQ(halfBitsToFloat(floatToHalfBits(0x1p-14f)), 0x1p-14f);
    // Subnormals: the smallest, the largest, one in between.
    for (float v : {0x1p-24f, 1023 * 0x1p-24f, 37 * 0x1p-24f, -5 * 0x1p-24f})
        EXPECT_EQ(halfBitsToFloat(floatToHalfBits(v)), v) << v;
    // Rounding: ties to even, overflow to infinity, underflow to zero.
    EXPECT_EQ(floatToHalfBits(1.0f + 0x1p-11f), 0x3c00);     // tie, rounds to even 1.0
    // The value lies midway between 0x3c01 (1 + 2 * 2^-11) and 0x3c02 (1 + 4 * 2^-11), and the
    // even pattern wins.
    EXPECT_EQ(floatToHalfBits(1.0f + 3 * 0x1p-11f), 0x3c02); // tie, rounds up to even
    // Halves just below 65504 are 32 apart, so 65520 is the midpoint to 65536, which has no finite
    // half; the tie goes to infinity, 0x7c00, while 65519 still falls back to 65504.
    EXPECT_EQ(floatToHalfBits(65520.0f), 0x7c00);            // rounds past the largest
    EXPECT_EQ(floatToHalfBits(65519.0f), 0x7bff);
    EXPECT_EQ(floatToHalfBits(0x1p-26f), 0x0000);   // below half the smallest subnormal
    // 0x1.8p-25 is three quarters of the smallest subnormal 2^-24, and 2^-26 above is one quarter
    // of it.
    EXPECT_EQ(floatToHalfBits(0x1.8p-25f), 0x0001); // above half: rounds up
}

class DtypeConversionTest : public KernelPaths {};

TEST_P(DtypeConversionTest, BulkHalfConversionsAgreeWithScalarOnes)
{
    // Values made from half patterns convert back exactly, so only the five added below exercise
    // rounding: 1e-8 underflows to zero, -70000 overflows to minus infinity and 1 + 2^-11 is a
    // tie.
    std::vector<float> values;
    for (std::uint32_t bits = 0; bits < 0x10000; bits += 7)
        values.push_back(halfBitsToFloat(static_cast<std::uint16_t>(bits)));
    for (float v : {1e-8f, 3.14159f, -70000.0f, 1.0f + 0x1p-11f, 0x1.8p-25f})
        values.push_back(v);
    std::vector<std::uint16_t> bulk(values.size());
    floatToHalf(values.data(), bulk.data(), static_cast<std::int64_t>(values.size()));
    std::vector<float> back(values.size());
    halfToFloat(bulk.data(), back.data(), static_cast<std::int64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(values[i]))
            continue;
        EXPECT_EQ(bulk[i], floatToHalfBits(values[i])) << values[i];
        // Comparing bits rather than floats also tells -0 from +0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]),
                  std::bit_cast<std::uint32_t>(halfBitsToFloat(bulk[i])));
    }
}

TEST_P(DtypeConversionTest, BulkBFloat16ConversionsAgreeWithScalarOnes)
{
    // Every bfloat16 value, ties both ways, values between, infinities and NaN (signalling too).
    std::vector<float> values;
    // Each pattern gives three floats: the exact value, the midpoint to the next pattern and the
    // float just below that midpoint. A step of 3 alternates even and odd patterns, so ties go
    // both ways: 0x00008000 rounds down to 0, 0x00038000 up to 4.
    for (std::uint32_t bits = 0; bits < 0x10000; bits += 3) {
        values.push_back(bfloat16BitsToFloat(static_cast<std::uint16_t>(bits)));
        values.push_back(std::bit_cast<float>((bits << 16) | 0x8000u));
        values.push_back(std::bit_cast<float>((bits << 16) | 0x7fffu));
    }
    for (std::uint32_t bits : {0x7f800001u, 0xffc00000u, 0x7f800000u, 0x00000001u})
        values.push_back(std::bit_cast<float>(bits));
    const auto count = static_cast<std::int64_t>(values.size());
    for (float scale : {1.0f, 0.37f, -3.0f}) {
        std::vector<std::uint16_t> bulk(values.size());
        if (scale == 1.0f)
            floatToBFloat16(values.data(), bulk.data(), count);
        else
            scaledToBFloat16(values.data(), scale, bulk.data(), count);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The expected value is rounded twice, first the product to float and then to
            // bfloat16, so the bulk code must do the same to agree bit for bit.
            const float product = values[i] * scale;
            if (std::isnan(product))
                EXPECT_TRUE(std::isnan(bfloat16BitsToFloat(bulk[i]))) << i;
            else
                ASSERT_EQ(bulk[i], floatToBFloat16Bits(product)) << values[i] << " x " << scale;
        }
    }
    std::vector<float> back(values.size());
    std::vector<std::uint16_t> bits(values.size());
    // The multiplier is odd, so the first 65536 indices give each 16-bit pattern once, in
    // scattered order; values holds 65542 entries, enough to cover them all.
    for (std::size_t i = 0; i < values.size(); ++i)
        bits[i] = static_cast<std::uint16_t>(i * 40503u);
    bfloat16ToFloat(bits.data(), back.data(), count);
    // Widening only appends 16 zero bits, so NaN patterns are compared exactly too.
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::uint32_t{bits[i]} << 16);
}

TEST_P(DtypeConversionTest, BFloat16IsExactForRepresentableValuesAndRoundsToNearestEven)
{
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        const float f = bfloat16BitsToFloat(static_cast<std::uint16_t>(bits));
        if (std::isnan(f))
            continue;
        ASSERT_EQ(floatToBFloat16Bits(f), bits);
    }
    EXPECT_EQ(floatToBFloat16Bits(std::bit_cast<float>(0x3f808000u)), 0x3f80); // tie to even (down)
    EXPECT_EQ(floatToBFloat16Bits(std::bit_cast<float>(0x3f818000u)), 0x3f82); // tie to even (up)
    // One float step above the midpoint between 0x3f80 and 0x3f81 is no longer a tie and rounds
    // up.
    EXPECT_EQ(floatToBFloat16Bits(std::bit_cast<float>(0x3f808001u)), 0x3f81);
    EXPECT_TRUE(
        std::isnan(bfloat16BitsToFloat(floatToBFloat16Bits(std::numeric_limits<float>::quiet_NaN()))));

    // 3.0e38 is still finite in bfloat16, and 1e-40 is subnormal in both types, so a path that
    // flushed subnormals to zero would fail here.
    std::vector<float> values = {1.0f, -2.5f, 3.0e38f, 1e-40f, std::bit_cast<float>(0x3f818000u)};
    Array a = Array::fromVector(values, {5});
    auto back = a.astype(Dtype::BFloat16).astype(Dtype::Float32).toVector<float>();
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(back[i], bfloat16BitsToFloat(floatToBFloat16Bits(values[i])));
}

TEST(Dtype, FloatToIntegerTruncatesAndClamps)
{
    // Casts drop the fraction toward zero, then clamp to the target's range, and NaN becomes 0:
    // -3.7 gives -3 as Int32 but 0 as UInt8.
    Array a = Array::fromVector<float>({254.9f, 0.99f, -0.99f, -3.7f, 300.0f, -5.0f, NAN}, {7});
    EXPECT_EQ(a.astype(Dtype::UInt8).toVector<std::uint8_t>(),
              (std::vector<std::uint8_t>{254, 0, 0, 0, 255, 0, 0}));
    EXPECT_EQ(a.astype(Dtype::Int32).toVector<std::int32_t>(),
              (std::vector<std::int32_t>{254, 0, 0, -3, 300, -5, 0}));
    EXPECT_EQ(Array::fromVector<float>({3e10f, -3e10f}, {2}).astype(Dtype::Int32).toVector<std::int32_t>(),
              (std::vector<std::int32_t>{2147483647, -2147483647 - 1}));
    // Float16 steps by 0.125 here, so 254.9 is stored as 254.875 and still truncates to 254.
    EXPECT_EQ(Array::fromVector<float>({254.9f}, {1})
                  .astype(Dtype::Float16)
                  .astype(Dtype::UInt8)
                  .item<std::uint8_t>(),
              254);
    // Bool asks whether the value differs from zero, without truncating first, so 0.99 and NaN are
    // both true.
    EXPECT_EQ(a.astype(Dtype::Bool).toVector<bool>(),
              (std::vector<bool>{true, true, true, true, true, true, true}));
}

TEST(Dtype, PromotionFollowsTheWiderType)
{
    struct Case {
        Dtype a, b, expected;
    };
    // Some pairs need a third type: BFloat16 has more range and Float16 more precision, so they
    // meet in Float32, and UInt32 with Int32 needs Int64 to hold both ranges.
    const Case cases[] = {
        {Dtype::Float16, Dtype::Float32, Dtype::Float32}, {Dtype::BFloat16, Dtype::Float16, Dtype::Float32},
        {Dtype::Float16, Dtype::Int64, Dtype::Float16},   {Dtype::UInt8, Dtype::Int32, Dtype::Int32},
        {Dtype::UInt32, Dtype::Int32, Dtype::Int64},      {Dtype::Bool, Dtype::UInt8, Dtype::UInt8},
        {Dtype::BFloat16, Dtype::Bool, Dtype::BFloat16},  {Dtype::Int32, Dtype::Int64, Dtype::Int64},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(promoteTypes(c.a, c.b), c.expected) << dtypeName(c.a) << " " << dtypeName(c.b);
        // Promotion must not depend on the order of the operands.
        EXPECT_EQ(promoteTypes(c.b, c.a), c.expected);
    }
    // In operations: f16 + f32 gives f32; a weak scalar keeps the array's type.
    Array h = Array::fromVector<float>({1, 2}, {2}).astype(Dtype::Float16);
    Array f = Array::fromVector<float>({0.5f, 0.25f}, {2});
    EXPECT_EQ((h + f).dtype(), Dtype::Float32);
    EXPECT_EQ((h * 0.5).dtype(), Dtype::Float16);
    // A fractional scalar moves an integer array to Float32, whereas the integer scalars below
    // leave its type alone.
    EXPECT_EQ((Array::fromVector<std::int32_t>({1, 2}, {2}) * 0.5).dtype(), Dtype::Float32);
    EXPECT_EQ((Array::fromVector<std::int32_t>({1, 2}, {2}) + 1).dtype(), Dtype::Int32);
    EXPECT_EQ((Array::fromVector<std::uint8_t>({1, 2}, {2}) + 1).dtype(), Dtype::UInt8);
}

INSTANTIATE_TEST_SUITE_P(Levels, DtypeConversionTest, kernelLevels(), kernelPathName);
