#pragma once

// Single-precision matrix products through oneDNN. Matrix products, quantised products,
// attention on processors without AVX-512 and convolutions on baseline processors (or with rows
// too short for the block kernel) come here; otherwise convolution and attention use the
// register-blocked kernels of Blocked.h, which suit their short inner dimensions better.
//
// Conventions (row-major, as cblas with CblasRowMajor):
//   C = alpha · op(A) · op(B) + beta · C
//   op(A) is M × K. Not transposed: A is stored M rows of K, row stride lda ≥ K.
//                   Transposed:     A is stored K rows of M, row stride lda ≥ M.
//   op(B) is K × N. Not transposed: B is stored K rows of N, row stride ldb ≥ N.
//                   Transposed:     B is stored N rows of K, row stride ldb ≥ K.
//   C is M rows of N, row stride ldc ≥ N. With beta == 0, C's previous contents are ignored
//   (even NaN). Strides and dimensions are in elements.
//
// Library: oneDNN's sgemm, which picks AVX-512 or AVX2 kernels from the processor. Chosen over
// OpenBLAS by measurement on the target machines (AMD Zen 4, one thread per tile): 1.5–2.3×
// faster on the UNet's shapes (4096×320×320: 6.1 ms against 9.6 ms; 4096×4096×40: 9.8 against
// 21.8), since Debian's OpenBLAS 0.3.21 does not know the processor and runs its AVX2 kernels.
//
// Threading: the work is split over the layer's thread pool (ThreadPool.h) and the library runs
// single-threaded inside each piece, so BLAS threads and pool threads never compete. Called from
// inside a parallelFor chunk, a product runs on the calling thread only.

#include <cstdint>

namespace vm::tensor::kernels {

enum class Transpose : bool { No = false, Yes = true };

void gemm(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float *A, std::int64_t lda, const float *B, std::int64_t ldb, float beta, float *C,
          std::int64_t ldc);

// `batch` independent products; matrix i uses A + i·strideA, B + i·strideB, C + i·strideC.
// A stride of 0 shares one operand across the batch (strideC must not be 0 unless batch is 1).
// With rowBias (N values), C's previous contents are replaced by rowBias in every row first, so
// C = alpha · op(A) · op(B) + beta · rowBias: each tile writes its rows just before its product,
// while they stay in cache (filling a large C beforehand costs a pass through memory of its own).
void gemmStridedBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                        float alpha, const float *A, std::int64_t lda, std::int64_t strideA, const float *B,
                        std::int64_t ldb, std::int64_t strideB, float beta, float *C, std::int64_t ldc,
                        std::int64_t strideC, std::int64_t batch, const float *rowBias = nullptr);

// `batch` independent products given by pointers (for batches whose matrices are not evenly
// spaced). The output matrices must not overlap.
void gemmBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                 float alpha, const float *const *A, std::int64_t lda, const float *const *B,
                 std::int64_t ldb, float beta, float *const *C, std::int64_t ldc, std::int64_t batch);

// Whether bfloat16 products run natively here: the processor has 16-bit arithmetic
// (processorHasBf16) and oneDNN has a kernel for it.
bool gemmBf16Supported();

// As gemmStridedBatched with bfloat16 operands (raw bit patterns), float32 accumulation and a
// float32 result. Throws Error where gemmBf16Supported() is false: there is no slow fallback here,
// the caller widens to float32 instead.
void gemmBf16StridedBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N,
                            std::int64_t K, float alpha, const std::uint16_t *A, std::int64_t lda,
                            std::int64_t strideA, const std::uint16_t *B, std::int64_t ldb,
                            std::int64_t strideB, float beta, float *C, std::int64_t ldc,
                            std::int64_t strideC, std::int64_t batch);

// Name of the library underneath, for benchmarks and diagnostics.
const char *gemmBackendName();

} // namespace vm::tensor::kernels
