#include "tensor/kernels/Blocked.h"

#include "tensor/Error.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

#if VM_X86_64
#include <immintrin.h>
#endif

#include <algorithm>
#include <limits>

namespace vm::tensor::kernels {
namespace {

#if VM_X86_64
// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512 intrinsic
// headers as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

VM_TARGET_AVX512 inline __mmask16 laneMask(int count)
{
    return count >= 16
               ? static_cast<__mmask16>(0xFFFF)
               : (count <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << count) - 1u));
}

// The accumulators are named variables: arrays of vectors make GCC keep them in memory.
#define VM_DECLARE_ROW(r) __m512 c##r##0 = zero, c##r##1 = zero, c##r##2 = zero;
#define VM_FMA_ROW(r)                                                                                        \
    {                                                                                                        \
        const __m512 x = _mm512_set1_ps(ar##r[p]);                                                           \
        c##r##0 = _mm512_fmadd_ps(x, b0, c##r##0);                                                           \
        if constexpr (NV > 1)                                                                                \
            c##r##1 = _mm512_fmadd_ps(x, b1, c##r##1);                                                       \
        if constexpr (NV > 2)                                                                                \
            c##r##2 = _mm512_fmadd_ps(x, b2, c##r##2);                                                       \
    }
#define VM_STORE_ROW(r)                                                                                      \
    if (r < rows) {                                                                                          \
        float *row = c + r * ldc;                                                                            \
        storeRow<NV>(row, c##r##0, c##r##1, c##r##2, m0, m1, m2, accumulate);                                \
    }

template <int NV>
VM_TARGET_AVX512 inline void storeRow(float *row, __m512 v0, __m512 v1, __m512 v2, __mmask16 m0, __mmask16 m1,
                                      __mmask16 m2, bool accumulate)
{
    if (accumulate) {
        v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
        if constexpr (NV > 1)
            v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
        if constexpr (NV > 2)
            v2 = _mm512_add_ps(v2, _mm512_maskz_loadu_ps(m2, row + 32));
    }
    _mm512_mask_storeu_ps(row, m0, v0);
    if constexpr (NV > 1)
        _mm512_mask_storeu_ps(row + 16, m1, v1);
    if constexpr (NV > 2)
        _mm512_mask_storeu_ps(row + 32, m2, v2);
}

// Up to 8 rows × 16·NV columns. Missing rows repeat the last one and are not stored.
template <int NV>
VM_TARGET_AVX512 void block8(int rows, int cols, int k, int taps, const float *const *a, std::int64_t lda,
                             const float *const *b, std::int64_t ldb, float *c, std::int64_t ldc,
                             bool accumulate)
{
    const __mmask16 m0 = laneMask(cols), m1 = laneMask(cols - 16), m2 = laneMask(cols - 32);
    const __m512 zero = _mm512_setzero_ps();
    VM_DECLARE_ROW(0)
    VM_DECLARE_ROW(1) VM_DECLARE_ROW(2) VM_DECLARE_ROW(3) VM_DECLARE_ROW(4) VM_DECLARE_ROW(5)
        VM_DECLARE_ROW(6) VM_DECLARE_ROW(7) const std::int64_t last = rows - 1;
    for (int t = 0; t < taps; ++t) {
        const float *base = a[t];
        const float *ar0 = base;
        const float *ar1 = base + std::min<std::int64_t>(1, last) * lda;
        const float *ar2 = base + std::min<std::int64_t>(2, last) * lda;
        const float *ar3 = base + std::min<std::int64_t>(3, last) * lda;
        const float *ar4 = base + std::min<std::int64_t>(4, last) * lda;
        const float *ar5 = base + std::min<std::int64_t>(5, last) * lda;
        const float *ar6 = base + std::min<std::int64_t>(6, last) * lda;
        const float *ar7 = base + std::min<std::int64_t>(7, last) * lda;
        const float *bp = b[t];
        for (int p = 0; p < k; ++p, bp += ldb) {
            const __m512 b0 = _mm512_maskz_loadu_ps(m0, bp);
            __m512 b1 = zero, b2 = zero;
            if constexpr (NV > 1)
                b1 = _mm512_maskz_loadu_ps(m1, bp + 16);
            if constexpr (NV > 2)
                b2 = _mm512_maskz_loadu_ps(m2, bp + 32);
            VM_FMA_ROW(0)
            VM_FMA_ROW(1) VM_FMA_ROW(2) VM_FMA_ROW(3) VM_FMA_ROW(4) VM_FMA_ROW(5) VM_FMA_ROW(6) VM_FMA_ROW(7)
        }
    }
    VM_STORE_ROW(0)
    VM_STORE_ROW(1) VM_STORE_ROW(2) VM_STORE_ROW(3) VM_STORE_ROW(4) VM_STORE_ROW(5) VM_STORE_ROW(6)
        VM_STORE_ROW(7)
}

#undef VM_DECLARE_ROW
#undef VM_FMA_ROW
#undef VM_STORE_ROW

VM_TARGET_AVX512 void blockProductAvx512(int rows, int cols, int k, int taps, const float *const *a,
                                         std::int64_t lda, const float *const *b, std::int64_t ldb, float *c,
                                         std::int64_t ldc, bool accumulate)
{
    const float *rowsA[16];
    const int useTaps = std::min(taps, 16);
    for (int r0 = 0; r0 < rows; r0 += kRows) {
        const int n = std::min(kRows, rows - r0);
        for (int t = 0; t < useTaps; ++t)
            rowsA[t] = a[t] + r0 * lda;
        float *cr = c + r0 * ldc;
        if (cols > 32)
            block8<3>(n, cols, k, useTaps, rowsA, lda, b, ldb, cr, ldc, accumulate);
        else if (cols > 16)
            block8<2>(n, cols, k, useTaps, rowsA, lda, b, ldb, cr, ldc, accumulate);
        else
            block8<1>(n, cols, k, useTaps, rowsA, lda, b, ldb, cr, ldc, accumulate);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Sixteen partial maxima and sums, so that both passes vectorise without reassociating floats.
VM_INLINE float expShiftedRowBody(float *s, std::int64_t n, float scale, const float *mask)
{
    float partialMax[16];
    std::fill(partialMax, partialMax + 16, -std::numeric_limits<float>::infinity());
    std::int64_t j = 0;
    for (; j + 16 <= n; j += 16)
        for (int l = 0; l < 16; ++l) {
            const float x = s[j + l] * scale + (mask ? mask[j + l] : 0.0f);
            s[j + l] = x;
            partialMax[l] = x > partialMax[l] ? x : partialMax[l];
        }
    float mx = -std::numeric_limits<float>::infinity();
    for (; j < n; ++j) {
        const float x = s[j] * scale + (mask ? mask[j] : 0.0f);
        s[j] = x;
        mx = std::max(mx, x);
    }
    for (float p : partialMax)
        mx = std::max(mx, p);
    float partial[16] = {};
    j = 0;
    for (; j + 16 <= n; j += 16)
        for (int l = 0; l < 16; ++l) {
            const float e = math::expApprox(s[j + l] - mx);
            s[j + l] = e;
            partial[l] += e;
        }
    float sum = 0.0f;
    for (; j < n; ++j) {
        s[j] = math::expApprox(s[j] - mx);
        sum += s[j];
    }
    for (float p : partial)
        sum += p;
    return sum;
}

VM_INLINE float expShiftedRowChecked(float *s, std::int64_t n, float scale, const float *mask)
{
    return n <= 0 ? 0.0f : expShiftedRowBody(s, n, scale, mask);
}

} // namespace

bool blockProductAvailable()
{
    return VM_X86_64 && kernelIsa() >= Isa::Avx512;
}

void blockProduct(int rows, int cols, int k, int taps, const float *const *a, std::int64_t lda,
                  const float *const *b, std::int64_t ldb, float *c, std::int64_t ldc, bool accumulate)
{
    if (rows <= 0 || cols <= 0)
        return;
    if (taps > 16) {
        // Long tap lists come in pieces: the first piece decides about accumulation.
        for (int t0 = 0; t0 < taps; t0 += 16)
            blockProduct(rows, cols, k, std::min(16, taps - t0), a + t0, lda, b + t0, ldb, c, ldc,
                         accumulate || t0 > 0);
        return;
    }
#if VM_X86_64
    if (blockProductAvailable())
        return blockProductAvx512(rows, cols, k, taps, a, lda, b, ldb, c, ldc, accumulate);
#endif
    throw Error("blockProduct: needs AVX-512, which this processor lacks or the kernels may not use");
}

VM_WIDE_KERNEL_VARIANTS(float, expShiftedRow, (float *s, std::int64_t n, float scale, const float *mask),
                        (s, n, scale, mask), expShiftedRowChecked)

} // namespace vm::tensor::kernels
