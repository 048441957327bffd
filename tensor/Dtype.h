#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vm::tensor {

// Element types. Integer and boolean arrays compute in their own type; float16 and bfloat16
// are stored as such and computed in float32.
enum class Dtype : std::uint8_t { Float32, Float16, BFloat16, Int32, Int64, UInt8, UInt32, Bool };

std::size_t itemSize(Dtype dtype);
std::string_view dtypeName(Dtype dtype); // "float32", "float16", "bfloat16", "int32", ...
bool isFloating(Dtype dtype);
bool isInteger(Dtype dtype); // signed or unsigned integers, not bool

// The type of an operation on two arrays: floats win over integers and bool, the wider float wins
// (float16 with float32 gives float32; float16 with bfloat16 gives float32), integers widen.
Dtype promoteTypes(Dtype a, Dtype b);

// IEEE binary16 and bfloat16 conversions, round to nearest even; NaN stays NaN.
std::uint16_t floatToHalfBits(float value);
float halfBitsToFloat(std::uint16_t bits);
std::uint16_t floatToBFloat16Bits(float value);
inline float bfloat16BitsToFloat(std::uint16_t bits)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
}

// Bulk conversions; they use F16C, AVX2 or AVX-512 when the processor has them.
void halfToFloat(const std::uint16_t *in, float *out, std::int64_t count);
void floatToHalf(const float *in, std::uint16_t *out, std::int64_t count);
void bfloat16ToFloat(const std::uint16_t *in, float *out, std::int64_t count);
void floatToBFloat16(const float *in, std::uint16_t *out, std::int64_t count);
// out[i] = bfloat16 of in[i] · scale (the product rounded once, to float32, then to bfloat16).
void scaledToBFloat16(const float *in, float scale, std::uint16_t *out, std::int64_t count);

// Storage types for the two 16-bit float types.
struct Half {
    std::uint16_t bits = 0;
    Half() = default;
    explicit Half(float value) : bits(floatToHalfBits(value)) {}
    static Half fromBits(std::uint16_t b)
    {
        Half h;
        h.bits = b;
        return h;
    }
    operator float() const { return halfBitsToFloat(bits); }
};

struct BFloat16 {
    std::uint16_t bits = 0;
    BFloat16() = default;
    explicit BFloat16(float value) : bits(floatToBFloat16Bits(value)) {}
    static BFloat16 fromBits(std::uint16_t b)
    {
        BFloat16 h;
        h.bits = b;
        return h;
    }
    operator float() const { return bfloat16BitsToFloat(bits); }
};

static_assert(sizeof(Half) == 2 && sizeof(BFloat16) == 2 && sizeof(bool) == 1);

// The element type of a C++ storage type: dtypeOf<float> == Dtype::Float32.
template <class T> struct DtypeOf;
template <> struct DtypeOf<float> {
    static constexpr Dtype value = Dtype::Float32;
};
template <> struct DtypeOf<Half> {
    static constexpr Dtype value = Dtype::Float16;
};
template <> struct DtypeOf<BFloat16> {
    static constexpr Dtype value = Dtype::BFloat16;
};
template <> struct DtypeOf<std::int32_t> {
    static constexpr Dtype value = Dtype::Int32;
};
template <> struct DtypeOf<std::int64_t> {
    static constexpr Dtype value = Dtype::Int64;
};
template <> struct DtypeOf<std::uint8_t> {
    static constexpr Dtype value = Dtype::UInt8;
};
template <> struct DtypeOf<std::uint32_t> {
    static constexpr Dtype value = Dtype::UInt32;
};
template <> struct DtypeOf<bool> {
    static constexpr Dtype value = Dtype::Bool;
};
template <class T> inline constexpr Dtype dtypeOf = DtypeOf<T>::value;

// Calls fn.template operator()<T>() with the storage type of dtype.
template <class Fn> decltype(auto) dispatchDtype(Dtype dtype, Fn &&fn)
{
    switch (dtype) {
    case Dtype::Float32:
        return fn.template operator()<float>();
    case Dtype::Float16:
        return fn.template operator()<Half>();
    case Dtype::BFloat16:
        return fn.template operator()<BFloat16>();
    case Dtype::Int32:
        return fn.template operator()<std::int32_t>();
    case Dtype::Int64:
        return fn.template operator()<std::int64_t>();
    case Dtype::UInt8:
        return fn.template operator()<std::uint8_t>();
    case Dtype::UInt32:
        return fn.template operator()<std::uint32_t>();
    case Dtype::Bool:
        return fn.template operator()<bool>();
    }
    __builtin_unreachable();
}

} // namespace vm::tensor
