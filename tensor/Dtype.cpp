/*
 * Answers questions about element types, picks the common type of two operands, and converts
 * single floats to and from 16-bit patterns. The functions keep no state. promoteTypes builds on
 * the size and kind queries, while the conversions work on the raw bits, mostly rounding by an
 * addition placed before the shift.
 */
#include "tensor/Dtype.h"

namespace vm::tensor {

std::size_t itemSize(Dtype dtype)
{
    switch (dtype) {
    case Dtype::Float32:
        return 4;
    case Dtype::Float16:
        return 2;
    case Dtype::BFloat16:
        return 2;
    case Dtype::Int32:
        return 4;
    case Dtype::Int64:
        return 8;
    case Dtype::UInt8:
        return 1;
    case Dtype::UInt32:
        return 4;
    case Dtype::Bool:
        return 1;
    }
    return 0;
}

std::string_view dtypeName(Dtype dtype)
{
    switch (dtype) {
    case Dtype::Float32:
        return "float32";
    case Dtype::Float16:
        return "float16";
    case Dtype::BFloat16:
        return "bfloat16";
    case Dtype::Int32:
        return "int32";
    case Dtype::Int64:
        return "int64";
    case Dtype::UInt8:
        return "uint8";
    case Dtype::UInt32:
        return "uint32";
    case Dtype::Bool:
        return "bool";
    }
    return "unknown";
}

bool isFloating(Dtype dtype)
{
    return dtype == Dtype::Float32 || dtype == Dtype::Float16 || dtype == Dtype::BFloat16;
}

bool isInteger(Dtype dtype)
{
    return dtype == Dtype::Int32 || dtype == Dtype::Int64 || dtype == Dtype::UInt8 || dtype == Dtype::UInt32;
}

Dtype promoteTypes(Dtype a, Dtype b)
{
    if (a == b)
        return a;
    if (isFloating(a) || isFloating(b)) {
        if (!isFloating(a))
            return b;
        if (!isFloating(b))
            return a;
        return Dtype::Float32; // two different float types
    }
    if (a == Dtype::Bool)
        return b;
    if (b == Dtype::Bool)
        return a;
    // Two different integer types.
    auto isSigned = [](Dtype d) { return d == Dtype::Int32 || d == Dtype::Int64; };
    if (isSigned(a) == isSigned(b))
        return itemSize(a) >= itemSize(b) ? a : b;
    Dtype s = isSigned(a) ? a : b;
    Dtype u = isSigned(a) ? b : a;
    // A strictly wider signed type holds every value of the unsigned one: int32 with uint8 gives
    // int32 (4 > 1 bytes). Equal sizes, int32 with uint32, fall through.
    if (itemSize(s) > itemSize(u))
        return s;
    return Dtype::Int64; // uint32 with int32, or uint8 with nothing wider: int64 holds both
}

std::uint16_t floatToHalfBits(float value)
{
    std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = f & 0x80000000u;
    f ^= sign;
    std::uint32_t out;
    // True from 65536 up. Values from 65520 to just below it take the last branch, where the
    // rounding carry runs into the exponent and also gives 0x7c00.
    if (f >= (127u + 16u) << 23) {
        out = f > 0x7f800000u ? 0x7e00u : 0x7c00u; // NaN stays NaN, the rest overflows to infinity
    } else if (f < 113u << 23) {
        // Subnormal or zero: adding 0.5 lines the half's subnormal step up with the float's
        // last mantissa bit, so the addition rounds to nearest even for us.
        const float magic = std::bit_cast<float>(126u << 23);
        // For 2^-24 the sum has bits 0x3f000001; subtracting 0x3f000000 leaves 1, the smallest
        // subnormal.
        out = std::bit_cast<std::uint32_t>(std::bit_cast<float>(f) + magic) - (126u << 23);
    } else {
        const std::uint32_t mantissaOdd = (f >> 13) & 1u;
        // Rebiases the exponent and rounds in one sum: 1.0 (0x3f800000) becomes 0x07800fff, which
        // shifts to 0x3c00. A tie, low 13 bits 0x1000, carries only if the lowest kept bit is odd.
        f += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xfffu + mantissaOdd;
        out = f >> 13;
    }
    return static_cast<std::uint16_t>(out | (sign >> 16));
}

float halfBitsToFloat(std::uint16_t bits)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = bits & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa × 2^-24, exact in float.
        const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(magnitude) | sign);
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    // 112 is 127 - 15, the difference of the exponent biases: 0x3c00 has exponent 15, which
    // becomes 127, so the result is 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

std::uint16_t floatToBFloat16Bits(float value)
{
    const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
    // NaN must skip the rounding below: 0x7fffffff would carry into the sign and come out as
    // 0x8000, negative zero. Without the 0x40 bit, 0x7f800001 would shrink to 0x7f80, infinity.
    if ((f & 0x7fffffffu) > 0x7f800000u)
        return static_cast<std::uint16_t>((f >> 16) | 0x40u); // keep NaN quiet
    // Ties go to even: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82. The largest finite float
    // carries to 0x7f80, infinity.
    const std::uint32_t rounded = f + 0x7fffu + ((f >> 16) & 1u);
    return static_cast<std::uint16_t>(rounded >> 16);
}

} // namespace vm::tensor
