#pragma once

// Internal: the register-blocked kernels behind convolution and attention. They work on float32
// rows on the calling thread; the operations split the work over the thread pool themselves.
//
// blockProduct is a hand-written block kernel, 8 × 48 with AVX-512 and 6 × 16 with AVX2: it
// streams the right-hand operand straight from the caller's layout (no packing per call; the AVX2
// kernel only gathers rows that lie far apart), which is what makes short inner dimensions
// (attention heads of 40 features, convolution taps of 4 channels) fast. On the baseline level
// the operations use kernels::gemm instead.

#include <cstdint>

namespace vm::tensor::kernels {

// Columns handled by one call of blockProduct; packed right-hand operands use panels this wide.
constexpr int kPanel = 48;
// Rows handled per register block with AVX-512 (AVX2 blocks take 6); callers size row blocks in
// multiples of it, and any row count works on either level.
constexpr int kRows = 8;

// True when blockProduct runs here (AVX2 or AVX-512, not capped below AVX2 by setKernelIsaLimit).
bool blockProductAvailable();

// Whether blockProduct, called on `rows` rows at a time, stays ahead of kernels::gemm on the same
// work: every call reads all of B, and with AVX2 fewer than 16 rows leave too little reuse of it
// (convolutions of 8 × 8 images run up to twice as fast through the matrix product).
bool blockProductSuits(std::int64_t rows);

// C[rows × cols] = (accumulate ? C : 0) + Σ over taps t of A_t · B_t, with cols ≤ kPanel:
// row r of A_t is a[t] + r·lda (k values), row p of B_t is b[t] + p·ldb (cols values), row r of
// C is c + r·ldc. Requires blockProductAvailable().
void blockProduct(int rows, int cols, int k, int taps, const float *const *a, std::int64_t lda,
                  const float *const *b, std::int64_t ldb, float *c, std::int64_t ldc, bool accumulate);

// As blockProduct, with the rows of A anywhere: row r of A_t is rowA[r] + offsets[t] (the pixels
// of a convolution's band, across the ends of image rows, with the taps at fixed distances).
void gatheredProduct(int rows, int cols, int k, int taps, const float *const *rowA,
                     const std::int64_t *offsets, const float *const *b, std::int64_t ldb, float *c,
                     std::int64_t ldc, bool accumulate);

// Tap t of a packed kernel as the sum of `count` taps of the source (the folded kernels of the
// upsampling convolutions sum up to four taps of a 3 × 3 kernel into each of their 2 × 2 taps).
struct TapSum {
    int count;
    int taps[4];
};

// Writes part of the right-hand panel of one group of at most kPanel output channels: for taps
// [tap0, tap1) and channels [c0, c1), panel row t·in + c, column j = Σ over s in sums[t] of
// src[j·rowStride + s·in + c] (tap t of the source itself when sums is null), for j < outputs,
// src holding float32 values, or float16 bit patterns when `half` (widened as they are read);
// columns from `outputs` to kPanel are zero. The source rows are the weights (out, kh, kw, in) as
// they are stored, so that no packed copy of all the weights is ever kept: each thread packs the
// panel it works on, a slice at a time just before its products, which spreads the reading of the
// weights from memory over the work.
void packPanel(int outputs, std::int64_t in, int tap0, int tap1, std::int64_t c0, std::int64_t c1,
               const TapSum *sums, const void *src, bool half, std::int64_t rowStride, float *panel);

// One softmax row without its division: s[j] = exp(scale · s[j] + mask[j] − max) for j < n
// (mask may be null), returning the sum of the new values. Max is taken over scale · s + mask.
float expShiftedRow(float *s, std::int64_t n, float scale, const float *mask);
// As expShiftedRow for the half-precision attention: the values go to `out` rounded to bfloat16
// (bit patterns), s is left as it was, and the sum is of the unrounded values. The row is read
// twice and 16 bits a value written: these passes are bound by memory traffic, not arithmetic.
float expShiftedRowToBFloat16(const float *s, std::int64_t n, float scale, const float *mask,
                              std::uint16_t *out);

} // namespace vm::tensor::kernels
