#include "tensor/kernels/Gemm.h"

#include "tensor/Error.h"
#include "tensor/ThreadPool.h"

#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/Dnnl.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace vm::tensor::kernels {
namespace {

void checkArguments(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                    std::int64_t lda, std::int64_t ldb, std::int64_t ldc)
{
    const std::int64_t needA = transA == Transpose::Yes ? M : K;
    const std::int64_t needB = transB == Transpose::Yes ? K : N;
    if (M < 0 || N < 0 || K < 0 || lda < std::max<std::int64_t>(1, needA) ||
        ldb < std::max<std::int64_t>(1, needB) || ldc < std::max<std::int64_t>(1, N))
        throw Error("gemm: invalid dimensions M=" + std::to_string(M) + " N=" + std::to_string(N) +
                    " K=" + std::to_string(K));
}

// C = beta · C, for a product that adds nothing (K = 0 or alpha = 0); beta = 0 clears C without
// reading it, so that NaNs in an unset output do not survive.
void scaleOnly(std::int64_t M, std::int64_t N, float beta, float *C, std::int64_t ldc)
{
    for (std::int64_t i = 0; i < M; ++i) {
        float *row = C + i * ldc;
        for (std::int64_t j = 0; j < N; ++j)
            row[j] = beta == 0.0f ? 0.0f : beta * row[j];
    }
}

// One product on the calling thread.
void gemmSerial(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                float alpha, const float *A, std::int64_t lda, const float *B, std::int64_t ldb, float beta,
                float *C, std::int64_t ldc)
{
    if (M == 0 || N == 0)
        return;
    if (K == 0 || alpha == 0.0f)
        return scaleOnly(M, N, beta, C, ldc);
    singleThreadedLibrary();
    const dnnl_status_t status =
        dnnl_sgemm(transA == Transpose::Yes ? 'T' : 'N', transB == Transpose::Yes ? 'T' : 'N', M, N, K, alpha,
                   A, lda, B, ldb, beta, C, ldc);
    if (status != dnnl_success)
        throw Error("gemm: oneDNN failed with status " + std::to_string(static_cast<int>(status)));
}

// Splits `batch` products of M × N into tiles for the pool: whole matrices when the batch alone
// keeps every thread busy, otherwise slices of each product (see tile()).
struct Tiling {
    std::int64_t rowsPerTile;
    std::int64_t colsPerTile;
    std::int64_t rowTiles;
    std::int64_t colTiles;
};

// Tiles per thread of a product that has enough work for them.
constexpr std::int64_t kTilesPerThread = 4;

Tiling tile(std::int64_t batch, std::int64_t M, std::int64_t N, std::int64_t K)
{
    const int threads = insideParallelRegion() ? 1 : threadCount();
    Tiling t{M, N, 1, 1};
    const double flops = 2.0 * static_cast<double>(M) * static_cast<double>(N) * static_cast<double>(K);
    if (threads <= 1 || batch >= threads || flops * static_cast<double>(batch) < 2.0e6)
        return t;
    // Several tiles per thread, taken in turn from the pool's queue: a thread that another process
    // holds up then delays a small tile rather than an eighth of the product. Tiles stay large
    // enough that packing the operands per tile costs next to nothing.
    constexpr double kTileFlops = 5.0e7;
    const std::int64_t wanted = std::max<std::int64_t>(
        threads,
        std::min<std::int64_t>(threads * kTilesPerThread,
                               static_cast<std::int64_t>(flops * static_cast<double>(batch) / kTileFlops)));
    const std::int64_t parts = (wanted + batch - 1) / batch;
    constexpr std::int64_t kAlign = 16;
    const auto grid = [&](std::int64_t rowTiles, std::int64_t colTiles) {
        const auto side = [&](std::int64_t extent, std::int64_t pieces) {
            return std::max<std::int64_t>(kAlign,
                                          ((extent + pieces - 1) / pieces + kAlign - 1) / kAlign * kAlign);
        };
        const std::int64_t rows = side(M, rowTiles), cols = side(N, colTiles);
        return Tiling{rows, cols, (M + rows - 1) / rows, (N + cols - 1) / cols};
    };
    // Each tile packs its own rows of A and columns of B. Cut along the longer side only, every
    // tile packs the whole of the other operand: cheap while that fits in the core's caches, but
    // a weight matrix of tens of MiB packed by each of 32 tiles costs as much as its products. Past
    // a few MiB the product is cut into the grid that packs the least in all, among those that
    // give every thread its tiles (or as many tiles as the aligned sides allow).
    constexpr double kRepeatedBytes = 4 << 20;
    if (4.0 * static_cast<double>(K) * static_cast<double>(std::min(M, N)) <= kRepeatedBytes)
        return M >= N ? grid(parts, 1) : grid(1, parts);
    std::int64_t bestTiles = 0;
    double bestPacked = 0;
    for (std::int64_t rowTiles = 1; rowTiles <= parts; ++rowTiles) {
        const Tiling candidate = grid(rowTiles, (parts + rowTiles - 1) / rowTiles);
        const std::int64_t tiles = std::min(candidate.rowTiles * candidate.colTiles, parts);
        const double packed = static_cast<double>(candidate.rowTiles) * static_cast<double>(N) +
                              static_cast<double>(candidate.colTiles) * static_cast<double>(M);
        if (tiles > bestTiles || (tiles == bestTiles && packed < bestPacked)) {
            bestTiles = tiles;
            bestPacked = packed;
            t = candidate;
        }
    }
    return t;
}

// As gemmSerial, for bfloat16 operands: oneDNN's matmul, which runs AMX or AVX512-BF16 kernels.
void gemmBf16Serial(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                    float alpha, const std::uint16_t *A, std::int64_t lda, const std::uint16_t *B,
                    std::int64_t ldb, float beta, float *C, std::int64_t ldc)
{
    if (M == 0 || N == 0)
        return;
    if (K == 0 || alpha == 0.0f)
        return scaleOnly(M, N, beta, C, ldc);
    singleThreadedLibrary();
    using dnnl::memory;
    const dnnl::engine &engine = cpuEngine();
    try {
        // Making a primitive descriptor costs tens of microseconds, as much as a small product:
        // attention makes thousands of products of a few shapes, so each thread keeps its own.
        using Key = std::tuple<bool, bool, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                               std::int64_t, std::int64_t, float, float>;
        struct Product {
            dnnl::matmul primitive;
            memory::desc scratchpad;
        };
        thread_local std::map<Key, Product> products;
        const Key key{
            transA == Transpose::Yes, transB == Transpose::Yes, M, N, K, lda, ldb, ldc, alpha, beta};
        const memory::desc a({M, K}, memory::data_type::bf16,
                             transA == Transpose::Yes ? memory::dims{1, lda} : memory::dims{lda, 1});
        const memory::desc b({K, N}, memory::data_type::bf16,
                             transB == Transpose::Yes ? memory::dims{1, ldb} : memory::dims{ldb, 1});
        const memory::desc c({M, N}, memory::data_type::f32, memory::dims{ldc, 1});
        auto found = products.find(key);
        if (found == products.end()) {
            dnnl::primitive_attr attributes = ownScratchpad();
            if (alpha != 1.0f)
                attributes.set_output_scales(0, {alpha});
            if (beta != 0.0f) {
                dnnl::post_ops ops;
                ops.append_sum(beta);
                attributes.set_post_ops(ops);
            }
            if (products.size() >= 256)
                products.clear();
            const dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(a, b, c), attributes, engine);
            found =
                products.emplace(key, Product{dnnl::matmul(descriptor), descriptor.scratchpad_desc()}).first;
        }
        dnnl::stream stream(engine);
        std::unordered_map<int, memory> arguments{
            {DNNL_ARG_SRC, memory(a, engine, const_cast<std::uint16_t *>(A))},
            {DNNL_ARG_WEIGHTS, memory(b, engine, const_cast<std::uint16_t *>(B))},
            {DNNL_ARG_DST, memory(c, engine, C)}};
        addThreadScratchpad(found->second.scratchpad, arguments);
        found->second.primitive.execute(stream, arguments);
        stream.wait();
    } catch (const dnnl::error &error) {
        throw Error(std::string("gemm: oneDNN's bfloat16 product failed: ") + error.what());
    }
}

template <class T, class Serial, class Pointers>
void runTiled(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
              std::int64_t lda, std::int64_t ldb, float beta, std::int64_t ldc, std::int64_t batch,
              Serial serial, Pointers pointers, const float *rowBias = nullptr)
{
    const Tiling t = tile(batch, M, N, K);
    const std::int64_t tilesPerMatrix = t.rowTiles * t.colTiles;
    parallelFor(0, batch * tilesPerMatrix, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t b = item / tilesPerMatrix;
            const std::int64_t r = (item % tilesPerMatrix) / t.colTiles;
            const std::int64_t c = item % t.colTiles;
            const T *A = nullptr;
            const T *B = nullptr;
            float *C = nullptr;
            pointers(b, A, B, C);
            const std::int64_t r0 = r * t.rowsPerTile;
            const std::int64_t c0 = c * t.colsPerTile;
            const std::int64_t m = std::min(t.rowsPerTile, M - r0);
            const std::int64_t n = std::min(t.colsPerTile, N - c0);
            const T *a = transA == Transpose::Yes ? A + r0 : A + r0 * lda;
            const T *bb = transB == Transpose::Yes ? B + c0 * ldb : B + c0;
            if (rowBias)
                for (std::int64_t i = 0; i < m; ++i)
                    std::copy_n(rowBias + c0, n, C + (r0 + i) * ldc + c0);
            serial(transA, transB, m, n, K, alpha, a, lda, bb, ldb, beta, C + r0 * ldc + c0, ldc);
        }
    });
}

} // namespace

void gemm(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K, float alpha,
          const float *A, std::int64_t lda, const float *B, std::int64_t ldb, float beta, float *C,
          std::int64_t ldc)
{
    gemmStridedBatched(transA, transB, M, N, K, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1);
}

void gemmStridedBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                        float alpha, const float *A, std::int64_t lda, std::int64_t strideA, const float *B,
                        std::int64_t ldb, std::int64_t strideB, float beta, float *C, std::int64_t ldc,
                        std::int64_t strideC, std::int64_t batch, const float *rowBias)
{
    checkArguments(transA, transB, M, N, K, lda, ldb, ldc);
    if (batch <= 0)
        return;
    if (batch > 1 && strideC == 0)
        throw Error("gemm: batched products would write the same output");
    runTiled<float>(
        transA, transB, M, N, K, alpha, lda, ldb, beta, ldc, batch, gemmSerial,
        [&](std::int64_t b, const float *&a, const float *&bb, float *&c) {
            a = A + b * strideA;
            bb = B + b * strideB;
            c = C + b * strideC;
        },
        rowBias);
}

void gemmBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N, std::int64_t K,
                 float alpha, const float *const *A, std::int64_t lda, const float *const *B,
                 std::int64_t ldb, float beta, float *const *C, std::int64_t ldc, std::int64_t batch)
{
    checkArguments(transA, transB, M, N, K, lda, ldb, ldc);
    if (batch <= 0)
        return;
    runTiled<float>(transA, transB, M, N, K, alpha, lda, ldb, beta, ldc, batch, gemmSerial,
                    [&](std::int64_t b, const float *&a, const float *&bb, float *&c) {
                        a = A[b];
                        bb = B[b];
                        c = C[b];
                    });
}

bool gemmBf16Supported()
{
    static const bool supported = [] {
        if (!processorHasBf16())
            return false;
        // The processor flag is necessary, not sufficient: the library must also have a kernel.
        try {
            using dnnl::memory;
            const dnnl::engine &engine = cpuEngine();
            const memory::desc a({16, 16}, memory::data_type::bf16, memory::format_tag::ab);
            const memory::desc c({16, 16}, memory::data_type::f32, memory::format_tag::ab);
            const dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(a, a, c), engine);
            return true;
        } catch (const dnnl::error &) {
            return false;
        }
    }();
    return supported;
}

void gemmBf16StridedBatched(Transpose transA, Transpose transB, std::int64_t M, std::int64_t N,
                            std::int64_t K, float alpha, const std::uint16_t *A, std::int64_t lda,
                            std::int64_t strideA, const std::uint16_t *B, std::int64_t ldb,
                            std::int64_t strideB, float beta, float *C, std::int64_t ldc,
                            std::int64_t strideC, std::int64_t batch)
{
    checkArguments(transA, transB, M, N, K, lda, ldb, ldc);
    if (!gemmBf16Supported())
        throw Error("gemm: this processor has no native bfloat16 products");
    if (batch <= 0)
        return;
    if (batch > 1 && strideC == 0)
        throw Error("gemm: batched products would write the same output");
    runTiled<std::uint16_t>(
        transA, transB, M, N, K, alpha, lda, ldb, beta, ldc, batch, gemmBf16Serial,
        [&](std::int64_t b, const std::uint16_t *&a, const std::uint16_t *&bb, float *&c) {
            a = A + b * strideA;
            bb = B + b * strideB;
            c = C + b * strideC;
        });
}

const char *gemmBackendName()
{
    return "oneDNN";
}

} // namespace vm::tensor::kernels
