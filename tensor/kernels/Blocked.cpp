/*
 * Adds up products of small float matrices, C = Σ over taps t of A_t · B_t, in register-sized
 * tiles, and turns rows of scores into shifted exponentials with their sum. packPanel lays source
 * weights out as rows kPanel wide, a layout that fits the B side of the products. gatheredProduct
 * takes a pointer per row of A, blockProduct a fixed stride; both cut tap lists into pieces of at
 * most 16, which the fixed arrays further down rely on, and choose the tile code by kernelIsa().
 * No state is kept between calls: everything passes through the arguments.
 */
#include "tensor/kernels/Blocked.h"

#include "tensor/Dtype.h"
#include "tensor/Error.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/MathImpl.h"

#if VM_X86_64
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>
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

// One bit per column, lowest first: count = 5 gives (1 << 5) - 1 = 0x1F. block8 passes cols - 16
// and cols - 32 unclamped, so a count of zero or less must give an empty mask.
VM_TARGET_AVX512 inline __mmask16 laneMask(int count)
{
    return count >= 16
               ? static_cast<__mmask16>(0xFFFF)
               : (count <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << count) - 1u));
}

// The accumulators are named variables: arrays of vectors make GCC keep them in memory.
#define VM_DECLARE_ROW(r) __m512 c##r##0 = zero, c##r##1 = zero, c##r##2 = zero;
// One step p of the sum for row r: broadcasts element p of that row of A_t and adds its product
// with row p of B_t to the row's accumulators. The macro takes p, NV, b0 to b2 and the row
// pointers from the place where it is used.
#define VM_FMA_ROW(r)                                                                                        \
    {                                                                                                        \
        const __m512 x = _mm512_set1_ps(ar##r[p]);                                                           \
        c##r##0 = _mm512_fmadd_ps(x, b0, c##r##0);                                                           \
        if constexpr (NV > 1)                                                                                \
            c##r##1 = _mm512_fmadd_ps(x, b1, c##r##1);                                                       \
        if constexpr (NV > 2)                                                                                \
            c##r##2 = _mm512_fmadd_ps(x, b2, c##r##2);                                                       \
    }
// The row count is known only at run time, so eight rows are computed whatever it is, and this
// test drops the repeated ones. Without it they would be written past the last row of C.
#define VM_STORE_ROW(r)                                                                                      \
    if (r < rows) {                                                                                          \
        float *row = c + r * ldc;                                                                            \
        storeRow<NV>(row, c##r##0, c##r##1, c##r##2, m0, m1, m2, accumulate);                                \
    }

// Writes one finished row of C. The masks cover the load as well as the store, so memory beyond
// the last column is neither read nor changed.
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

// Up to 8 rows × 16·NV columns; row i of A_t is rowOf(t, i). Missing rows repeat the last one and
// are not stored.
template <int NV, class RowOf>
VM_TARGET_AVX512 void block8(int rows, int cols, int k, int taps, RowOf rowOf, const float *const *b,
                             std::int64_t ldb, float *c, std::int64_t ldc, bool accumulate)
{
    // With cols = 40 and NV = 3, m0 and m1 are full and m2 is laneMask(8) = 0xFF.
    const __mmask16 m0 = laneMask(cols), m1 = laneMask(cols - 16), m2 = laneMask(cols - 32);
    const __m512 zero = _mm512_setzero_ps();
    VM_DECLARE_ROW(0)
    VM_DECLARE_ROW(1)
    VM_DECLARE_ROW(2)
    VM_DECLARE_ROW(3)
    VM_DECLARE_ROW(4)
    VM_DECLARE_ROW(5) VM_DECLARE_ROW(6) VM_DECLARE_ROW(7) const std::int64_t last = rows - 1;
    // The accumulators run on through all taps and all k steps, so C is touched just once, at the
    // end.
    for (int t = 0; t < taps; ++t) {
        const float *ar0 = rowOf(t, 0);
        // rows = 5 gives last = 4, and ar5 to ar7 then point at row 4 again: the arithmetic stays
        // at eight rows without reading beyond A. This needs rows to be at least 1.
        const float *ar1 = rowOf(t, std::min<std::int64_t>(1, last));
        const float *ar2 = rowOf(t, std::min<std::int64_t>(2, last));
        const float *ar3 = rowOf(t, std::min<std::int64_t>(3, last));
        const float *ar4 = rowOf(t, std::min<std::int64_t>(4, last));
        const float *ar5 = rowOf(t, std::min<std::int64_t>(5, last));
        const float *ar6 = rowOf(t, std::min<std::int64_t>(6, last));
        const float *ar7 = rowOf(t, std::min<std::int64_t>(7, last));
        const float *bp = b[t];
        for (int p = 0; p < k; ++p, bp += ldb) {
            // B is read under the column masks too, so its rows need no padding beyond cols.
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
    VM_STORE_ROW(1)
    VM_STORE_ROW(2) VM_STORE_ROW(3) VM_STORE_ROW(4) VM_STORE_ROW(5) VM_STORE_ROW(6) VM_STORE_ROW(7)
}

#undef VM_DECLARE_ROW
#undef VM_FMA_ROW
#undef VM_STORE_ROW

// Picks the fewest vectors per row that hold cols, so that narrow blocks do no empty
// multiply-adds: 20 columns take block8<2>. Three vectors of 16 are the limit, so cols must not
// exceed 48.
template <class RowOf>
VM_TARGET_AVX512 inline void block8Columns(int rows, int cols, int k, int taps, RowOf rowOf,
                                           const float *const *b, std::int64_t ldb, float *c,
                                           std::int64_t ldc, bool accumulate)
{
    if (cols > 32)
        block8<3>(rows, cols, k, taps, rowOf, b, ldb, c, ldc, accumulate);
    else if (cols > 16)
        block8<2>(rows, cols, k, taps, rowOf, b, ldb, c, ldc, accumulate);
    else
        block8<1>(rows, cols, k, taps, rowOf, b, ldb, c, ldc, accumulate);
}

// Cuts the rows into blocks of kRows, the last one possibly shorter, and hands each to block8 with
// a rowOf that finds row i by the fixed stride lda. The blocks write separate rows of C, so
// accumulate holds for each of them unchanged.
VM_TARGET_AVX512 void blockProductAvx512(int rows, int cols, int k, int taps, const float *const *a,
                                         std::int64_t lda, const float *const *b, std::int64_t ldb, float *c,
                                         std::int64_t ldc, bool accumulate)
{
    const int useTaps = std::min(taps, 16);
    for (int r0 = 0; r0 < rows; r0 += kRows) {
        const int n = std::min(kRows, rows - r0);
        const auto rowOf = [a, lda, r0](int t, std::int64_t i) { return a[t] + (r0 + i) * lda; };
        block8Columns(n, cols, k, useTaps, rowOf, b, ldb, c + r0 * ldc, ldc, accumulate);
    }
}

// Works like blockProductAvx512, except that row i of A_t starts at rowA[i] + offsets[t]: the rows
// may lie anywhere, as long as the distance from tap to tap is the same for all of them.
VM_TARGET_AVX512 void gatheredProductAvx512(int rows, int cols, int k, int taps, const float *const *rowA,
                                            const std::int64_t *offsets, const float *const *b,
                                            std::int64_t ldb, float *c, std::int64_t ldc, bool accumulate)
{
    for (int r0 = 0; r0 < rows; r0 += kRows) {
        const int n = std::min(kRows, rows - r0);
        const float *const *block = rowA + r0;
        const auto rowOf = [block, offsets](int t, std::int64_t i) { return block[i] + offsets[t]; };
        block8Columns(n, cols, k, taps, rowOf, b, ldb, c + r0 * ldc, ldc, accumulate);
    }
}

// Transposes the 16 × 16 block in r (r[i] is row i) in place: r[c] becomes column c.
VM_TARGET_AVX512 inline void transpose16(__m512 *r)
{
    __m512 t[16], u[16];
    // Interleaves neighbouring rows within each 128-bit lane: the lowest lane of t[0] is r[0][0],
    // r[1][0], r[0][1], r[1][1].
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[4q + m] holds column m (and m + 4, m + 8, m + 12 in the upper lanes) of rows 4q to 4q + 3.
    for (int q = 0; q < 4; ++q) {
        // 0x44 joins the low halves of the lanes and 0xEE the high halves, which leaves one column
        // of four consecutive rows in each lane.
        u[4 * q + 0] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
        u[4 * q + 1] = _mm512_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
        u[4 * q + 2] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
        u[4 * q + 3] = _mm512_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
    }
    for (int m = 0; m < 4; ++m) {
        // 0x88 picks lanes 0 and 2 of both operands, 0xDD lanes 1 and 3. So v0 holds columns m and
        // m + 8 of rows 0 to 7, and v1 the same columns of rows 8 to 15; v2 and v3 do this for m +
        // 4 and m + 12.
        const __m512 v0 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
        const __m512 v1 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
        const __m512 v2 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);
        const __m512 v3 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
        // The second round parts the two columns: m = 1 gives columns 1 and 9 from v0 and v1, then
        // 5 and 13 from v2 and v3. Overwriting r does no harm, since the input now lives in u.
        r[m] = _mm512_shuffle_f32x4(v0, v1, 0x88);
        r[m + 8] = _mm512_shuffle_f32x4(v0, v1, 0xDD);
        r[m + 4] = _mm512_shuffle_f32x4(v2, v3, 0x88);
        r[m + 12] = _mm512_shuffle_f32x4(v2, v3, 0xDD);
    }
}

// 16 channels of 16 output rows at a time, read as rows and stored as columns; float16 sources
// are widened as they are read.
template <bool Half>
VM_TARGET_AVX512 inline __m512 loadSource(const void *src, std::int64_t at, __mmask16 mask)
{
    // The position counts elements, not bytes, so the cast must come before the addition. Lanes
    // outside the mask are not read and come back as zero.
    if constexpr (Half)
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t *>(src) + at));
    else
        return _mm512_maskz_loadu_ps(mask, static_cast<const float *>(src) + at);
}

// Panel row t · in + c holds channel c of tap t for kPanel outputs side by side. Tap t is the sum
// of the source taps listed in sums[t], or source tap t itself when sums is null. Only taps tap0
// to tap1 - 1 and channels c0 to c1 - 1 are written, so a panel can be filled range by range.
template <bool Half>
VM_TARGET_AVX512 void packPanelAvx512(int outputs, std::int64_t in, int tap0, int tap1, std::int64_t c0,
                                      std::int64_t c1, const TapSum *sums, const void *src,
                                      std::int64_t rowStride, float *panel)
{
    __m512 r[16];
    for (int t = tap0; t < tap1; ++t) {
        const TapSum one{1, {t, 0, 0, 0}};
        const TapSum &sum = sums ? sums[t] : one;
        for (std::int64_t c = c0; c < c1; c += 16) {
            // A range of 20 channels goes as widths 16 and 4; the mask keeps the second load from
            // reading the 12 channels after the range.
            const int width = static_cast<int>(std::min<std::int64_t>(16, c1 - c));
            const __mmask16 mask = laneMask(width);
            for (int j0 = 0; j0 < kPanel; j0 += 16) {
                for (int i = 0; i < 16; ++i) {
                    r[i] = _mm512_setzero_ps();
                    // Outputs past the last one stay zero, so that the panel keeps its full width:
                    // outputs = 20 makes the block at j0 = 16 load rows 16 to 19 and leave the
                    // other twelve zero.
                    if (j0 + i >= outputs)
                        continue;
                    const std::int64_t row = (j0 + i) * rowStride + c;
                    for (int s = 0; s < sum.count; ++s) {
                        const std::int64_t at = row + sum.taps[s] * in;
                        // Forty-eight rows far apart are too many streams for the hardware
                        // prefetchers: ask for each row's line a few steps ahead.
                        _mm_prefetch(static_cast<const char *>(src) + (at + 128) * (Half ? 2 : 4),
                                     _MM_HINT_T0);
                        r[i] = _mm512_add_ps(r[i], loadSource<Half>(src, at, mask));
                    }
                }
                transpose16(r);
                // After the transpose r[i] holds channel c + i of sixteen outputs, so it goes to
                // that channel's panel row, starting at column j0. Storing more than width of them
                // would overwrite rows outside the requested channels.
                float *to = panel + (t * in + c) * kPanel + j0;
                for (int i = 0; i < width; ++i)
                    _mm512_storeu_ps(to + i * kPanel, r[i]);
            }
        }
    }
}

// AVX2 has 16 vector registers: a tile of up to 6 rows × 16 columns keeps 12 accumulators, two
// vectors of B and one broadcast of A in registers. The sum over taps × k goes in passes of about
// 128 deep; each pass runs every row tile, and each row tile every 16-column strip of the panel,
// so that the tile's rows of A stay in L1 across the strips and the pass's rows of B (128 × 192
// bytes) stay in L1 across the tiles.
VM_TARGET_AVX2 inline __m256i laneMaskAvx2(int count)
{
    // Lane i is on where count > i: 3 turns on lanes 0 to 2, 8 or more all of them, zero or less
    // none. The masked loads and stores look at the top bit of each lane, which the comparison
    // sets.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Masked is a template argument, so that full vectors use plain loads with no test in the inner
// loop.
template <bool Masked> VM_TARGET_AVX2 inline __m256 loadAvx2(const float *p, __m256i mask)
{
    if constexpr (Masked)
        return _mm256_maskload_ps(p, mask);
    else
        return _mm256_loadu_ps(p);
}

// Writes one row of a tile, first adding what C holds if accumulate is set. Without Masked the
// masks are ignored and 8 · NV columns must exist in C.
template <int NV, bool Masked>
VM_TARGET_AVX2 inline void storeRowAvx2(float *row, __m256 v0, __m256 v1, __m256i m0, __m256i m1,
                                        bool accumulate)
{
    if (accumulate) {
        v0 = _mm256_add_ps(v0, loadAvx2<Masked>(row, m0));
        if constexpr (NV > 1)
            v1 = _mm256_add_ps(v1, loadAvx2<Masked>(row + 8, m1));
    }
    if constexpr (Masked) {
        _mm256_maskstore_ps(row, m0, v0);
        if constexpr (NV > 1)
            _mm256_maskstore_ps(row + 8, m1, v1);
    } else {
        _mm256_storeu_ps(row, v0);
        if constexpr (NV > 1)
            _mm256_storeu_ps(row + 8, v1);
    }
}

#define VM_DECLARE_ROW(r) __m256 c##r##0 = zero, c##r##1 = zero
// Pointers for rows beyond R repeat row R - 1 and so stay within A; VM_FMA_ROW drops the code that
// would read through them.
#define VM_ROW_POINTER(r) const float *ar##r = base + std::min(r, R - 1) * lda
// R is known at compile time, so rows beyond it vanish instead of being computed and thrown away
// as in block8. The static_assert at the end only takes up the semicolon written after each use.
#define VM_FMA_ROW(r)                                                                                        \
    if constexpr (R > r) {                                                                                   \
        const __m256 x = _mm256_broadcast_ss(ar##r + p);                                                     \
        c##r##0 = _mm256_fmadd_ps(x, b0, c##r##0);                                                           \
        if constexpr (NV > 1)                                                                                \
            c##r##1 = _mm256_fmadd_ps(x, b1, c##r##1);                                                       \
    }                                                                                                        \
    static_assert(true)
#define VM_STORE_ROW(r)                                                                                      \
    if constexpr (R > r) {                                                                                   \
        storeRowAvx2<NV, Masked>(c + r * ldc, c##r##0, c##r##1, m0, m1, accumulate);                         \
    }                                                                                                        \
    static_assert(true)

// R rows × 8·NV columns (fewer where Masked, by the masks m0 and m1).
template <int R, int NV, bool Masked>
VM_TARGET_AVX2 void tileAvx2(int k, int taps, const float *const *a, std::int64_t lda, const float *const *b,
                             std::int64_t ldb, float *c, std::int64_t ldc, __m256i m0, __m256i m1,
                             bool accumulate)
{
    const __m256 zero = _mm256_setzero_ps();
    VM_DECLARE_ROW(0);
    VM_DECLARE_ROW(1);
    VM_DECLARE_ROW(2);
    VM_DECLARE_ROW(3);
    VM_DECLARE_ROW(4);
    VM_DECLARE_ROW(5);
    for (int t = 0; t < taps; ++t) {
        const float *base = a[t];
        VM_ROW_POINTER(0);
        VM_ROW_POINTER(1);
        VM_ROW_POINTER(2);
        VM_ROW_POINTER(3);
        VM_ROW_POINTER(4);
        VM_ROW_POINTER(5);
        const float *bp = b[t];
        for (int p = 0; p < k; ++p, bp += ldb) {
            const __m256 b0 = loadAvx2<Masked>(bp, m0);
            __m256 b1 = zero;
            if constexpr (NV > 1)
                b1 = loadAvx2<Masked>(bp + 8, m1);
            VM_FMA_ROW(0);
            VM_FMA_ROW(1);
            VM_FMA_ROW(2);
            VM_FMA_ROW(3);
            VM_FMA_ROW(4);
            VM_FMA_ROW(5);
        }
    }
    VM_STORE_ROW(0);
    VM_STORE_ROW(1);
    VM_STORE_ROW(2);
    VM_STORE_ROW(3);
    VM_STORE_ROW(4);
    VM_STORE_ROW(5);
}

#undef VM_DECLARE_ROW
#undef VM_ROW_POINTER
#undef VM_FMA_ROW
#undef VM_STORE_ROW

// This is also the largest R in the tiles table of blockProductAvx2; the two must change together.
constexpr int kRowsAvx2 = 6;

// R rows across all columns, strip by strip: the rows of A stay in L1 for the later strips.
template <int R>
VM_TARGET_AVX2 void rowTileAvx2(int cols, int k, int taps, const float *const *a, std::int64_t lda,
                                const float *const *b, std::int64_t ldb, float *c, std::int64_t ldc,
                                bool accumulate)
{
    // One pointer per tap, moved to the strip's first column, which limits taps to 16;
    // blockProduct sees to that.
    const float *strip[16];
    for (int c0 = 0; c0 < cols; c0 += 16) {
        const int width = std::min(16, cols - c0);
        for (int t = 0; t < taps; ++t)
            strip[t] = b[t] + c0;
        const __m256i m0 = laneMaskAvx2(width), m1 = laneMaskAvx2(width - 8);
        float *cs = c + c0;
        // Only a width that is no multiple of 8 pays for masks: cols = 40 gives widths 16, 16 and
        // 8, all unmasked, while a width of 11 runs two vectors with three lanes on in the second.
        if (width == 16)
            tileAvx2<R, 2, false>(k, taps, a, lda, strip, ldb, cs, ldc, m0, m1, accumulate);
        else if (width > 8)
            tileAvx2<R, 2, true>(k, taps, a, lda, strip, ldb, cs, ldc, m0, m1, accumulate);
        else if (width == 8)
            tileAvx2<R, 1, false>(k, taps, a, lda, strip, ldb, cs, ldc, m0, m1, accumulate);
        else
            tileAvx2<R, 1, true>(k, taps, a, lda, strip, ldb, cs, ldc, m0, m1, accumulate);
    }
}

// Depth of one pass over the rows (see above).
constexpr int kDepthAvx2 = 128;

// Copies rows of B that lie far apart (values of attention, one head among many) next to each
// other, kPanel apart, so that a pass's rows share no cache sets and pages with each other.
VM_TARGET_AVX2 void packRowsAvx2(int cols, int depth, const float *b, std::int64_t ldb, float *to)
{
    const __m256i tail = laneMaskAvx2(cols % 8);
    for (int p = 0; p < depth; ++p, b += ldb, to += kPanel) {
        int j = 0;
        for (; j + 8 <= cols; j += 8)
            _mm256_storeu_ps(to + j, _mm256_loadu_ps(b + j));
        // The masked load stays within the row of B, but the store writes a whole vector: cols =
        // 20 fills columns 16 to 23 of the copy, the last four with zeros.
        if (j < cols)
            _mm256_storeu_ps(to + j, _mm256_maskload_ps(b + j, tail));
    }
}

// Row tiles of at most 6: a remainder of 1 to 3 rows shares the last two tiles with the 6 before
// it (8 rows as 4 + 4, not 6 + 2), since tiles of few rows lack the accumulators to keep the
// multiply-add units busy.
VM_INLINE int rowTileSize(int left)
{
    // 7 rows split into 4 + 3 and 9 into 5 + 4, while 10 leave a remainder of 4 and go as 6 + 4.
    // From 12 on, a full tile comes first and the choice is made again for the rows left.
    if (left <= kRowsAvx2 || left >= 2 * kRowsAvx2)
        return std::min(left, kRowsAvx2);
    return left % kRowsAvx2 > 3 ? kRowsAvx2 : (left + 1) / 2;
}

VM_TARGET_AVX2 void blockProductAvx2(int rows, int cols, int k, int taps, const float *const *a,
                                     std::int64_t lda, const float *const *b, std::int64_t ldb, float *c,
                                     std::int64_t ldc, bool accumulate)
{
    // Passes over the depth: runs of whole taps when k is short, even pieces of k when it is long.
    const int pieces = (k + kDepthAvx2 - 1) / kDepthAvx2;
    // k = 300 gives 3 pieces of 100 rather than 128 + 128 + 44. k = 32 gives a single piece of 32
    // and tapsPerPass = 4, so that a pass is again 128 deep.
    const int piece = (k + pieces - 1) / pieces;
    const int tapsPerPass = pieces > 1 ? 1 : std::max(1, kDepthAvx2 / k);
    // The copy pays when several row tiles read it again, hence the test for more rows than one
    // tile holds. Rows of B that are already kPanel apart or closer are used where they are.
    const bool pack = ldb > kPanel && rows > kRowsAvx2;
    // Holds the largest pass: either 128 / k whole taps of k rows, or one tap with a piece of at
    // most 128 rows, so passTaps · depth never exceeds kDepthAvx2.
    alignas(32) float packed[kDepthAvx2 * kPanel];
    const float *passA[16], *passB[16];
    bool first = true;
    for (int t0 = 0; t0 < taps; t0 += tapsPerPass) {
        const int passTaps = std::min(tapsPerPass, taps - t0);
        for (int p0 = 0; p0 < k; p0 += piece, first = false) {
            const int depth = std::min(piece, k - p0);
            for (int t = 0; t < passTaps; ++t) {
                // Column p0 of A pairs with row p0 of B, so B moves on by p0 whole rows here,
                // while passA below moves by p0 elements.
                passB[t] = b[t0 + t] + p0 * ldb;
                if (pack) {
                    float *to = packed + t * depth * kPanel;
                    packRowsAvx2(cols, depth, passB[t], ldb, to);
                    passB[t] = to;
                }
            }
            const std::int64_t passLdb = pack ? kPanel : ldb;
            // Only the very first pass may overwrite C. Each later one, whether for the next piece
            // of k or for the next taps, must add to the partial sum already there.
            const bool add = accumulate || !first;
            for (int r0 = 0, n = 0; r0 < rows; r0 += n) {
                n = rowTileSize(rows - r0);
                for (int t = 0; t < passTaps; ++t)
                    passA[t] = a[t0 + t] + r0 * lda + p0;
                float *cr = c + r0 * ldc;
                // Row tiles of 1 to 6 rows, the count a template argument so the accumulators stay registers.
                constexpr decltype(&rowTileAvx2<1>) tiles[] = {&rowTileAvx2<1>, &rowTileAvx2<2>,
                                                               &rowTileAvx2<3>, &rowTileAvx2<4>,
                                                               &rowTileAvx2<5>, &rowTileAvx2<6>};
                // rowTileSize returns 1 to 6 here, so index n - 1 selects the tile with R = n.
                tiles[std::clamp(n, 1, 6) - 1](cols, depth, passTaps, passA, lda, passB, passLdb, cr, ldc,
                                               add);
            }
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Sixteen partial maxima and sums, so that both passes vectorise without reassociating floats.
// Eight floats as one value: GCC turns the comparisons below into vmaxps in the AVX2 and AVX-512
// variants, where the same loop over scalars stays scalar.
typedef float Floats8 __attribute__((vector_size(32)));

VM_INLINE Floats8 loadFloats8(const float *p)
{
    // Going through memcpy allows an address with no more than float alignment, where reading
    // through a Floats8 pointer would assume 32 bytes.
    Floats8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

VM_INLINE void storeFloats8(float *p, Floats8 v)
{
    std::memcpy(p, &v, sizeof v);
}

// The maximum of scale · s[j] + mask[j] over the row (mask may be null), sixteen lanes at a time;
// with Store, s[j] takes that value on the way.
template <bool Store, class Row>
VM_INLINE float scaledMaximum(Row *s, std::int64_t n, float scale, const float *mask)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Starting at -inf lets the first larger value take over; -inf is also the result when n is 0.
    Floats8 max0 = {-inf, -inf, -inf, -inf, -inf, -inf, -inf, -inf}, max1 = max0;
    std::int64_t j = 0;
    for (; j + 16 <= n; j += 16) {
        Floats8 x0 = loadFloats8(s + j) * scale, x1 = loadFloats8(s + j + 8) * scale;
        if (mask) {
            x0 += loadFloats8(mask + j);
            x1 += loadFloats8(mask + j + 8);
        }
        if constexpr (Store) {
            storeFloats8(s + j, x0);
            storeFloats8(s + j + 8, x1);
        }
        // A NaN fails the comparison and leaves the maximum as it was. std::max(mx, x) in the loop
        // for the remainder does the same, because mx is its first argument.
        max0 = x0 > max0 ? x0 : max0;
        max1 = x1 > max1 ? x1 : max1;
    }
    max0 = max1 > max0 ? max1 : max0;
    float mx = -inf;
    for (int l = 0; l < 8; ++l)
        mx = std::max(mx, max0[l]);
    for (; j < n; ++j) {
        const float x = s[j] * scale + (mask ? mask[j] : 0.0f);
        if constexpr (Store)
            s[j] = x;
        mx = std::max(mx, x);
    }
    return mx;
}

// Replaces each element by exp(x - mx), where x = scale · s + mask and mx is the row's maximum,
// and returns the sum without dividing by it. The shift keeps exponents at or below 0, so large
// scores cannot overflow: 1, 2, 3 with scale 1 and no mask become about 0.135, 0.368 and 1, with
// the sum 1.503.
VM_INLINE float expShiftedRowBody(float *s, std::int64_t n, float scale, const float *mask)
{
    // This pass has already stored the scaled and masked values in s, so the loops below must not
    // apply scale or mask again.
    const float mx = scaledMaximum<true>(s, n, scale, mask);
    float partial[16] = {};
    std::int64_t j = 0;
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

// Does the work of expShiftedRowBody but leaves s as it is and writes the exponentials to out as
// bfloat16. As the maximum pass stores nothing here, scale and mask are applied a second time, and
// the formula must stay the same as in scaledMaximum. The sum takes the float32 values from before
// the rounding.
template <bool Masked>
VM_INLINE float expRowToBFloat16(const float *s, std::int64_t n, float scale, const float *mask,
                                 std::uint16_t *out)
{
    const float mx = scaledMaximum<false>(s, n, scale, mask);
    const auto store = [out](std::int64_t at, float e) {
        const std::uint32_t f = std::bit_cast<std::uint32_t>(e);
        const bool isNan = (f & 0x7fffffffu) > 0x7f800000u;
        // Rounds to the upper 16 bits, to nearest with ties to even: 0x3F808000 lies halfway and
        // stays 0x3F80, while 0x3F818000, whose upper half is odd, goes up to 0x3F82.
        const std::uint32_t rounded = (f + 0x7fffu + ((f >> 16) & 1u)) >> 16;
        // A NaN bypasses the rounding, whose carry would turn 0x7FFFFFFF into 0x8000, a negative
        // zero. Setting 0x40 keeps the mantissa nonzero, since cutting 0x7F800001 short would
        // otherwise leave the pattern of infinity.
        out[at] = static_cast<std::uint16_t>(isNan ? ((f >> 16) | 0x40u) : rounded);
    };
    float partial[16] = {};
    std::int64_t j = 0;
    for (; j + 16 <= n; j += 16)
        for (int l = 0; l < 16; ++l) {
            const float e = math::expApprox(s[j + l] * scale + (Masked ? mask[j + l] : 0.0f) - mx);
            store(j + l, e);
            partial[l] += e;
        }
    float sum = 0.0f;
    for (; j < n; ++j) {
        const float e = math::expApprox(s[j] * scale + (Masked ? mask[j] : 0.0f) - mx);
        store(j, e);
        sum += e;
    }
    for (float p : partial)
        sum += p;
    return sum;
}

VM_INLINE float expShiftedRowToBFloat16Body(const float *s, std::int64_t n, float scale, const float *mask,
                                            std::uint16_t *out)
{
    if (n <= 0)
        return 0.0f;
    // The mask is tested once per row, and the unmasked variant contains no access through the
    // null pointer in its second pass.
    return mask ? expRowToBFloat16<true>(s, n, scale, mask, out)
                : expRowToBFloat16<false>(s, n, scale, mask, out);
}

VM_INLINE float expShiftedRowChecked(float *s, std::int64_t n, float scale, const float *mask)
{
    // An empty row has the sum 0 and is left alone.
    return n <= 0 ? 0.0f : expShiftedRowBody(s, n, scale, mask);
}

} // namespace

bool blockProductAvailable()
{
    return VM_X86_64 && kernelIsa() >= Isa::Avx2;
}

bool blockProductSuits(std::int64_t rows)
{
    // With AVX-512 any number of rows qualifies; with AVX2 alone it takes at least 16.
    return blockProductAvailable() && (kernelIsa() >= Isa::Avx512 || rows >= 16);
}

void packPanel(int outputs, std::int64_t in, int tap0, int tap1, std::int64_t c0, std::int64_t c1,
               const TapSum *sums, const void *src, bool half, std::int64_t rowStride, float *panel)
{
#if VM_X86_64
    // Both ways produce the same layout, zeros for absent outputs included. The scalar loops below
    // also serve processors with AVX2 but no AVX-512, and they spell out the index arithmetic most
    // plainly.
    if (kernelIsa() >= Isa::Avx512)
        return half ? packPanelAvx512<true>(outputs, in, tap0, tap1, c0, c1, sums, src, rowStride, panel)
                    : packPanelAvx512<false>(outputs, in, tap0, tap1, c0, c1, sums, src, rowStride, panel);
#endif
    const auto value = [src, half](std::int64_t at) {
        return half ? halfBitsToFloat(static_cast<const std::uint16_t *>(src)[at])
                    : static_cast<const float *>(src)[at];
    };
    for (int t = tap0; t < tap1; ++t) {
        const TapSum one{1, {t, 0, 0, 0}};
        const TapSum &sum = sums ? sums[t] : one;
        for (std::int64_t c = c0; c < c1; ++c) {
            float *to = panel + (t * in + c) * kPanel;
            for (int j = 0; j < kPanel; ++j) {
                float v = 0.0f;
                if (j < outputs)
                    for (int s = 0; s < sum.count; ++s)
                        v += value(j * rowStride + sum.taps[s] * in + c);
                to[j] = v;
            }
        }
    }
}

void gatheredProduct(int rows, int cols, int k, int taps, const float *const *rowA,
                     const std::int64_t *offsets, const float *const *b, std::int64_t ldb, float *c,
                     std::int64_t ldc, bool accumulate)
{
    // An empty block returns before any pointer table is read and leaves C unchanged.
    if (rows <= 0 || cols <= 0)
        return;
    if (taps > 16) {
        // 40 taps go as 16, 16 and 8. Each call gets its own part of offsets and b, while rowA
        // stays, since the row starts do not depend on the tap. From the second call on the
        // results must add up.
        for (int t0 = 0; t0 < taps; t0 += 16)
            gatheredProduct(rows, cols, k, std::min(16, taps - t0), rowA, offsets + t0, b + t0, ldb, c, ldc,
                            accumulate || t0 > 0);
        return;
    }
#if VM_X86_64
    if (kernelIsa() >= Isa::Avx512)
        return gatheredProductAvx512(rows, cols, k, taps, rowA, offsets, b, ldb, c, ldc, accumulate);
#endif
    // Elsewhere the rows go in runs an equal distance apart, each to blockProduct.
    const float *a[16];
    for (int r0 = 0, n = 0; r0 < rows; r0 += n) {
        // Row starts at 0, 64, 128, 500 and 564 give a run of 3 rows and then a run of 2, both
        // with step 64. A last row left on its own gets step 0, which is enough as no second row
        // is addressed.
        const std::int64_t step = r0 + 1 < rows ? rowA[r0 + 1] - rowA[r0] : 0;
        n = 1;
        while (r0 + n < rows && rowA[r0 + n] - rowA[r0 + n - 1] == step)
            ++n;
        // The step serves as lda for all taps, because each tap shifts every row of the run by the
        // same offset.
        for (int t = 0; t < taps; ++t)
            a[t] = rowA[r0] + offsets[t];
        blockProduct(n, cols, k, taps, a, step, b, ldb, c + r0 * ldc, ldc, accumulate);
    }
}

// Computes C[i][j] as the sum over t and p of a[t][i · lda + p] · b[t][p · ldb + j], added to C
// when accumulate is set and replacing it otherwise. The strides count floats, not bytes.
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
    // The wider set is tested first, since Avx512 would pass the Avx2 test as well.
    if (kernelIsa() >= Isa::Avx512)
        return blockProductAvx512(rows, cols, k, taps, a, lda, b, ldb, c, ldc, accumulate);
    if (kernelIsa() >= Isa::Avx2)
        return blockProductAvx2(rows, cols, k, taps, a, lda, b, ldb, c, ldc, accumulate);
#endif
    // There is no scalar fallback for the products: a block that is not empty ends here without
    // AVX2, gatheredProduct's runs included. blockProductAvailable() answers the question
    // beforehand.
    throw Error("blockProduct: needs AVX2, which this processor lacks or the kernels may not use");
}

// Both exported functions are built from the bodies that check n first, so a row of length zero or
// less returns 0 in each variant.
VM_WIDE_KERNEL_VARIANTS(float, expShiftedRowToBFloat16,
                        (const float *s, std::int64_t n, float scale, const float *mask, std::uint16_t *out),
                        (s, n, scale, mask, out), expShiftedRowToBFloat16Body)
VM_WIDE_KERNEL_VARIANTS(float, expShiftedRow, (float *s, std::int64_t n, float scale, const float *mask),
                        (s, n, scale, mask), expShiftedRowChecked)

} // namespace vm::tensor::kernels
