// The bulk type conversions declared in tensor/Dtype.h: F16C instructions for float16 where the
// processor has them, vectorised loops for bfloat16.

#include "tensor/Dtype.h"
#include "tensor/kernels/Dispatch.h"

#include <bit>

#if VM_X86_64
#include <immintrin.h>
#endif

namespace vm::tensor {
namespace {

#if VM_X86_64
// The processor's conversion handles 8 values per step. The `i + 8 <= n` test keeps loads and
// stores inside both arrays, so n = 19 takes two vector steps and leaves 3 values to the scalar
// loop.
VM_TARGET_AVX2 void halfToFloatF16c(const std::uint16_t *in, float *out, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i)
        out[i] = halfBitsToFloat(in[i]);
}

VM_TARGET_AVX2 void floatToHalfF16c(const float *in, std::uint16_t *out, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // The rounding mode is part of the instruction (nearest, ties to even), so the result does
        // not depend on the mode the thread has set in its control register.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), h);
    }
    for (; i < n; ++i)
        out[i] = floatToHalfBits(in[i]);
}
#endif

VM_INLINE void bfloat16ToFloatBody(const std::uint16_t *in, float *out, std::int64_t count)
{
    // A bfloat16 is the upper half of a float32, so the shift is exact for every input: 0x3f80
    // becomes 0x3f800000, which is 1.0.
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(in[i]) << 16);
}

VM_INLINE void scaledToBFloat16Body(const float *in, float scale, std::uint16_t *out, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t f = std::bit_cast<std::uint32_t>(in[i] * scale);
        // NaN needs its own path because the rounding below could change what it is: 0x7fffffff
        // would carry into the sign and give 0x8000, minus zero. Setting 0x40 keeps the mantissa
        // nonzero even when the payload sat in the dropped bits alone.
        const bool isNan = (f & 0x7fffffffu) > 0x7f800000u;
        // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit. The tie
        // 0x3f808000 stays at 0x3f80, while 0x3f818000 carries up to 0x3f82. The largest finite
        // values carry into 0x7f80, infinity.
        const std::uint32_t rounded = (f + 0x7fffu + ((f >> 16) & 1u)) >> 16;
        out[i] = static_cast<std::uint16_t>(isNan ? ((f >> 16) | 0x40u) : rounded);
    }
}

#if VM_X86_64
VM_TARGET_AVX2 void scaledToBFloat16Avx2(const float *in, float scale, std::uint16_t *out, std::int64_t count)
{
    scaledToBFloat16Body(in, scale, out, count);
}

// By hand: GCC vectorises the loop above poorly for AVX-512 (the narrowing to 16 bits), and
// attention converts every softmax weight through it.
VM_TARGET_AVX512 void scaledToBFloat16Avx512(const float *in, float scale, std::uint16_t *out,
                                             std::int64_t count)
{
    const __m512i roundingBias = _mm512_set1_epi32(0x7fff), one = _mm512_set1_epi32(1);
    const __m512i quietBit = _mm512_set1_epi32(0x40);
    const __m512 s = _mm512_set1_ps(scale);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 x = _mm512_mul_ps(_mm512_loadu_ps(in + i), s);
        const __m512i f = _mm512_castps_si512(x);
        const __m512i upper = _mm512_srli_epi32(f, 16);
        const __m512i rounded = _mm512_srli_epi32(
            _mm512_add_epi32(_mm512_add_epi32(f, roundingBias), _mm512_and_si512(upper, one)), 16);
        // Only NaN compares unordered with itself, so this mask picks the same lanes as isNan in
        // the scalar body.
        const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
        const __m512i bits = _mm512_mask_mov_epi32(rounded, nan, _mm512_or_si512(upper, quietBit));
        // The narrowing keeps the low 16 bits of each lane, which loses nothing: both candidates
        // come from a shift right by 16.
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm512_cvtepi32_epi16(bits));
    }
    // The last 0 to 15 values go through the shared body, which rounds identically, so a value's
    // result does not depend on its position in the row.
    scaledToBFloat16Body(in + i, scale, out + i, count - i);
}
#endif

} // namespace

void halfToFloat(const std::uint16_t *in, float *out, std::int64_t count)
{
#if VM_X86_64
    if (kernels::kernelIsa() >= kernels::Isa::Avx2)
        return halfToFloatF16c(in, out, count);
#endif
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = halfBitsToFloat(in[i]);
}

void floatToHalf(const float *in, std::uint16_t *out, std::int64_t count)
{
#if VM_X86_64
    if (kernels::kernelIsa() >= kernels::Isa::Avx2)
        return floatToHalfF16c(in, out, count);
#endif
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = floatToHalfBits(in[i]);
}

VM_WIDE_KERNEL_VARIANTS(void, bfloat16ToFloat, (const std::uint16_t *in, float *out, std::int64_t count),
                        (in, out, count), bfloat16ToFloatBody)
void scaledToBFloat16(const float *in, float scale, std::uint16_t *out, std::int64_t count)
{
#if VM_X86_64
    // The wider level is tested first, since Avx512 would also pass the Avx2 test below.
    if (kernels::kernelIsa() >= kernels::Isa::Avx512)
        return scaledToBFloat16Avx512(in, scale, out, count);
    if (kernels::kernelIsa() >= kernels::Isa::Avx2)
        return scaledToBFloat16Avx2(in, scale, out, count);
#endif
    scaledToBFloat16Body(in, scale, out, count);
}

// x · 1 is x, NaN included (its quiet bit is set in the result either way).
void floatToBFloat16(const float *in, std::uint16_t *out, std::int64_t count)
{
    scaledToBFloat16(in, 1.0f, out, count);
}

} // namespace vm::tensor
