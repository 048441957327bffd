#include "tensor/kernels/SoftmaxRow.h"

#include "tensor/kernels/Blocked.h"
#include "tensor/kernels/Dispatch.h"

#if VM_X86_64
#include <immintrin.h>
#endif

namespace vm::tensor::kernels {
namespace {

#if VM_X86_64
// The zero-masked forms with every lane on: GCC 12's plain forms start from an "undefined" register
// that its own uninitialised-value warning then flags.
constexpr __mmask16 kAll = 0xffff;

VM_TARGET_AVX512 VM_INLINE __m512 maximum(__m512 a, __m512 b)
{
    return _mm512_maskz_max_ps(kAll, a, b);
}

VM_TARGET_AVX512 VM_INLINE float horizontal(__m512 v, bool sum)
{
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, v);
    float r = lanes[0];
    for (int l = 1; l < 16; ++l)
        r = sum ? r + lanes[l] : (lanes[l] > r ? lanes[l] : r);
    return r;
}

template <bool Masked>
VM_TARGET_AVX512 VM_INLINE __m512 scaledScores(const float *s, const float *mask, std::int64_t j,
                                               __m512 scale, __mmask16 lanes)
{
    const __m512 x = _mm512_maskz_loadu_ps(lanes, s + j);
    if constexpr (Masked)
        return _mm512_fmadd_ps(x, scale, _mm512_maskz_loadu_ps(lanes, mask + j));
    return _mm512_mul_ps(x, scale);
}

// exp(x) for x ≤ 0 or NaN: 2^n · exp(r) with n = round(x / ln 2) and |r| ≤ ln 2 / 2, exp(r) by the
// same polynomial as math::expApprox (so the same accuracy), and 2^n applied by vscalefps, which
// rounds results below the normal range correctly and gives 0 past them. x is first raised to
// −110 (2^n then underflows to 0 whatever the polynomial gives); the operand order keeps NaN.
VM_TARGET_AVX512 VM_INLINE __m512 expNonPositive(__m512 x)
{
    x = maximum(_mm512_set1_ps(-110.0f), x);
    const __m512 n = _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
    return _mm512_maskz_scalef_ps(kAll, y, n);
}

template <bool Masked>
VM_TARGET_AVX512 float exponentiateRowAvx512(float *s, std::int64_t n, float scale, const float *mask)
{
    const __m512 scales = _mm512_set1_ps(scale);
    const __m512 lowest = _mm512_set1_ps(-__builtin_inff());
    const std::int64_t whole = n / 32 * 32;
    const auto tail = [n](std::int64_t j) {
        const std::int64_t left = n - j;
        return left >= 16 ? kAll : __mmask16((1u << left) - 1u);
    };
    // The maximum in the first pass, without storing; the second pass computes the same scaled
    // (and masked) values again, so that x − max ≤ 0 holds exactly.
    __m512 max0 = lowest, max1 = lowest;
    std::int64_t j = 0;
    for (; j < whole; j += 32) {
        max0 = maximum(scaledScores<Masked>(s, mask, j, scales, kAll), max0);
        max1 = maximum(scaledScores<Masked>(s, mask, j + 16, scales, kAll), max1);
    }
    for (; j < n; j += 16) {
        const __mmask16 lanes = tail(j);
        max0 = _mm512_mask_max_ps(max0, lanes, scaledScores<Masked>(s, mask, j, scales, lanes), max0);
    }
    // A NaN score stays out of the maximum (vmaxps returns its second operand then); its own
    // exponential is NaN, and so is the sum, as with kernels::expShiftedRow.
    const __m512 shift = _mm512_set1_ps(horizontal(maximum(max0, max1), false));

    __m512 sum0 = _mm512_setzero_ps(), sum1 = _mm512_setzero_ps();
    for (j = 0; j < whole; j += 32) {
        const __m512 e0 =
            expNonPositive(_mm512_sub_ps(scaledScores<Masked>(s, mask, j, scales, kAll), shift));
        const __m512 e1 =
            expNonPositive(_mm512_sub_ps(scaledScores<Masked>(s, mask, j + 16, scales, kAll), shift));
        _mm512_storeu_ps(s + j, e0);
        _mm512_storeu_ps(s + j + 16, e1);
        sum0 = _mm512_add_ps(sum0, e0);
        sum1 = _mm512_add_ps(sum1, e1);
    }
    for (; j < n; j += 16) {
        const __mmask16 lanes = tail(j);
        const __m512 e =
            expNonPositive(_mm512_sub_ps(scaledScores<Masked>(s, mask, j, scales, lanes), shift));
        _mm512_mask_storeu_ps(s + j, lanes, e);
        sum0 = _mm512_mask_add_ps(sum0, lanes, sum0, e);
    }
    return horizontal(_mm512_add_ps(sum0, sum1), true);
}
#endif

} // namespace

float exponentiateRow(float *s, std::int64_t n, float scale, const float *mask)
{
    if (n <= 0)
        return 0.0f;
#if VM_X86_64
    if (kernelIsa() >= Isa::Avx512)
        return mask ? exponentiateRowAvx512<true>(s, n, scale, mask)
                    : exponentiateRowAvx512<false>(s, n, scale, mask);
#endif
    return expShiftedRow(s, n, scale, mask);
}

} // namespace vm::tensor::kernels
