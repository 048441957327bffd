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
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), h);
    }
    for (; i < n; ++i)
        out[i] = floatToHalfBits(in[i]);
}
#endif

VM_INLINE void bfloat16ToFloatBody(const std::uint16_t *in, float *out, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(in[i]) << 16);
}

VM_INLINE void floatToBFloat16Body(const float *in, std::uint16_t *out, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint32_t f = std::bit_cast<std::uint32_t>(in[i]);
        const bool isNan = (f & 0x7fffffffu) > 0x7f800000u;
        const std::uint32_t rounded = (f + 0x7fffu + ((f >> 16) & 1u)) >> 16;
        out[i] = static_cast<std::uint16_t>(isNan ? ((f >> 16) | 0x40u) : rounded);
    }
}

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

VM_KERNEL_VARIANTS(void, bfloat16ToFloat, (const std::uint16_t *in, float *out, std::int64_t count),
                   (in, out, count), bfloat16ToFloatBody)
VM_KERNEL_VARIANTS(void, floatToBFloat16, (const float *in, std::uint16_t *out, std::int64_t count),
                   (in, out, count), floatToBFloat16Body)

} // namespace vm::tensor
