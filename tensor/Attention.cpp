#include "tensor/Attention.h"

#include "tensor/Linalg.h"
#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Blocked.h"
#include "tensor/kernels/Dispatch.h"
#include "tensor/kernels/Gemm.h"
#include "tensor/kernels/SoftmaxRow.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace vm::tensor {
namespace {

struct Problem {
    std::int64_t batch, heads, queries, keys, d, dv;
    float scale;
    const float *q, *k, *v;
    float *out;
    // Mask as (maskBatch, maskHeads, queries, keys) float32 rows; null when absent.
    const float *mask = nullptr;
    std::int64_t maskBatch = 1, maskHeads = 1;

    const float *maskRow(std::int64_t b, std::int64_t h, std::int64_t i) const
    {
        if (!mask)
            return nullptr;
        return mask + (((b % maskBatch) * maskHeads + (h % maskHeads)) * queries + i) * keys;
    }
};

// Task t of batch × heads × blocks: which image, head and query rows.
struct QueryBlock {
    std::int64_t bh, b, h, i0, rows;
};

QueryBlock queryBlockOf(const Problem &p, std::int64_t t, std::int64_t blocks, std::int64_t rowsPerBlock)
{
    QueryBlock q{};
    q.bh = t / blocks;
    q.b = q.bh / p.heads;
    q.h = q.bh % p.heads;
    q.i0 = (t % blocks) * rowsPerBlock;
    q.rows = std::min(rowsPerBlock, p.queries - q.i0);
    return q;
}

// Queries per block: the block's scores stay around 512 KiB, inside the core's L2 cache.
std::int64_t queryBlock(std::int64_t keys)
{
    const std::int64_t rows = (131072 / std::max<std::int64_t>(keys, 1)) / kernels::kRows * kernels::kRows;
    return std::clamp<std::int64_t>(rows, 32, 256);
}

void attendBlocked(const Problem &p)
{
    const std::int64_t ldq = p.heads * p.d, ldv = p.heads * p.dv;
    // Keys packed per (batch, head) into panels [panel][feature][48 keys], shared by every block.
    const std::int64_t panels = (p.keys + kernels::kPanel - 1) / kernels::kPanel;
    const std::int64_t panelSize = p.d * kernels::kPanel;
    nnk::Scratch packed(p.batch * p.heads * panels * panelSize);
    parallelFor(0, p.batch * p.heads * panels, 8, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            const std::int64_t panel = t % panels;
            const std::int64_t bh = t / panels;
            const std::int64_t b = bh / p.heads, h = bh % p.heads;
            float *dst = packed.data + t * panelSize;
            for (std::int64_t j = 0; j < kernels::kPanel; ++j) {
                const std::int64_t key = panel * kernels::kPanel + j;
                if (key >= p.keys) {
                    for (std::int64_t f = 0; f < p.d; ++f)
                        dst[f * kernels::kPanel + j] = 0.0f;
                    continue;
                }
                const float *src = p.k + (b * p.keys + key) * ldq + h * p.d;
                for (std::int64_t f = 0; f < p.d; ++f)
                    dst[f * kernels::kPanel + j] = src[f];
            }
        }
    });

    // Values gathered per (batch, head) into dense (keys, dv) rows: every query block streams its
    // head's values, and a head's slice of the token rows is a short run every heads · dv floats,
    // which the prefetchers follow poorly.
    nnk::Scratch values(p.batch * p.heads * p.keys * p.dv);
    parallelFor(0, p.batch * p.heads, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t bh = begin; bh < end; ++bh) {
            const std::int64_t b = bh / p.heads, h = bh % p.heads;
            float *dst = values.data + bh * p.keys * p.dv;
            const float *src = p.v + b * p.keys * ldv + h * p.dv;
            for (std::int64_t key = 0; key < p.keys; ++key)
                std::copy_n(src + key * ldv, p.dv, dst + key * p.dv);
        }
    });

    const std::int64_t rowsPerBlock = queryBlock(p.keys);
    const std::int64_t blocks = (p.queries + rowsPerBlock - 1) / rowsPerBlock;
    const std::int64_t lds = panels * kernels::kPanel;
    // A few chunks per thread: each takes one scratch block for all of its query blocks. Every
    // block is computed alone, so the split does not change the results.
    const std::int64_t tasks = p.batch * p.heads * blocks;
    const std::int64_t grain = std::max<std::int64_t>(1, tasks / (4 * threadCount()));
    parallelFor(0, tasks, grain, [&](std::int64_t begin, std::int64_t end) {
        nnk::Scratch scores(rowsPerBlock * lds);
        float inverse[256];
        for (std::int64_t t = begin; t < end; ++t) {
            const auto [bh, b, h, i0, blockRows] = queryBlockOf(p, t, blocks, rowsPerBlock);
            const int rows = static_cast<int>(blockRows);
            const float *q = p.q + (b * p.queries + i0) * ldq + h * p.d;
            const float *kp = packed.data + bh * panels * panelSize;
            // Scores, one panel of 48 keys at a time.
            for (std::int64_t panel = 0; panel < panels; ++panel) {
                const float *bPanel = kp + panel * panelSize;
                kernels::blockProduct(rows, kernels::kPanel, static_cast<int>(p.d), 1, &q, ldq, &bPanel,
                                      kernels::kPanel, scores.data + panel * kernels::kPanel, lds, false);
            }
            for (int r = 0; r < rows; ++r)
                inverse[r] = 1.0f / kernels::exponentiateRow(scores.data + r * lds, p.keys, p.scale,
                                                             p.maskRow(b, h, i0 + r));
            // Weights times values, in chunks of keys so that the values stay in cache.
            float *o = p.out + (b * p.queries + i0) * ldv + h * p.dv;
            const float *v = values.data + bh * p.keys * p.dv;
            constexpr std::int64_t keyChunk = 256;
            for (std::int64_t c0 = 0; c0 < p.dv; c0 += kernels::kPanel) {
                const int cols = static_cast<int>(std::min<std::int64_t>(kernels::kPanel, p.dv - c0));
                for (std::int64_t k0 = 0; k0 < p.keys; k0 += keyChunk) {
                    const int kc = static_cast<int>(std::min(keyChunk, p.keys - k0));
                    const float *a = scores.data + k0;
                    const float *bv = v + k0 * p.dv + c0;
                    kernels::blockProduct(rows, cols, kc, 1, &a, lds, &bv, p.dv, o + c0, ldv, k0 > 0);
                }
            }
            for (int r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < p.dv; ++c)
                    o[r * ldv + c] *= inverse[r];
        }
    });
}

// Portable path: the same blocks through the shared matrix product.
void attendPortable(const Problem &p)
{
    const std::int64_t ldq = p.heads * p.d, ldv = p.heads * p.dv;
    const std::int64_t rowsPerBlock = queryBlock(p.keys);
    const std::int64_t blocks = (p.queries + rowsPerBlock - 1) / rowsPerBlock;
    parallelFor(0, p.batch * p.heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        nnk::Scratch scores(rowsPerBlock * p.keys);
        for (std::int64_t t = begin; t < end; ++t) {
            const auto [bh, b, h, i0, rows] = queryBlockOf(p, t, blocks, rowsPerBlock);
            const float *q = p.q + (b * p.queries + i0) * ldq + h * p.d;
            const float *k = p.k + b * p.keys * ldq + h * p.d;
            kernels::gemm(kernels::Transpose::No, kernels::Transpose::Yes, rows, p.keys, p.d, 1.0f, q, ldq, k,
                          ldq, 0.0f, scores.data, p.keys);
            for (std::int64_t r = 0; r < rows; ++r) {
                float *row = scores.data + r * p.keys;
                const float inv =
                    1.0f / kernels::exponentiateRow(row, p.keys, p.scale, p.maskRow(b, h, i0 + r));
                for (std::int64_t j = 0; j < p.keys; ++j)
                    row[j] *= inv;
            }
            float *o = p.out + (b * p.queries + i0) * ldv + h * p.dv;
            const float *v = p.v + b * p.keys * ldv + h * p.dv;
            kernels::gemm(kernels::Transpose::No, kernels::Transpose::No, rows, p.dv, p.keys, 1.0f,
                          scores.data, p.keys, v, ldv, 0.0f, o, ldv);
        }
    });
}

// Queries per block of the half-precision paths: 64 rows over a few thousand keys keep the block's
// float32 scores and bfloat16 weights (about 1.5 MiB) inside the core's L2 cache, and give the
// 16-row AMX tiles enough rows.
std::int64_t halfQueryBlock(std::int64_t keys)
{
    const std::int64_t rows = (262144 / std::max<std::int64_t>(keys, 1)) / 16 * 16;
    return std::clamp<std::int64_t>(rows, 16, 256);
}

// The softmax of a block's score rows in float32, as bfloat16 weights without their division (the
// exponentials, at most 1), and the inverse of each row's sum, by which the product's rows are
// scaled: the weights are written once, in 16 bits, and the scores never rewritten.
void softmaxWeights(const Problem &p, const QueryBlock &block, const float *scores, std::uint16_t *weights,
                    float *inverse)
{
    for (std::int64_t r = 0; r < block.rows; ++r)
        inverse[r] = 1.0f / kernels::expShiftedRowToBFloat16(scores + r * p.keys, p.keys, p.scale,
                                                             p.maskRow(block.b, block.h, block.i0 + r),
                                                             weights + r * p.keys);
}

// Native half precision: the two products take bfloat16 operands (queries, keys, values and the
// softmax weights) and accumulate in float32; the softmax itself runs in float32. The operands
// are head-major and dense, (batch·heads, tokens, features), so that every product is a plain
// matrix product that oneDNN runs on its AMX or AVX512-BF16 kernels: strided operands send it to
// a general kernel several times slower.
void attendNative(const Problem &p, const std::uint16_t *q0, const std::uint16_t *k0, const std::uint16_t *v0)
{
    using kernels::Transpose;
    const std::int64_t ldo = p.heads * p.dv;
    const std::int64_t rowsPerBlock = halfQueryBlock(p.keys);
    const std::int64_t blocks = (p.queries + rowsPerBlock - 1) / rowsPerBlock;
    parallelFor(0, p.batch * p.heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        nnk::Scratch scores(rowsPerBlock * p.keys);
        nnk::Scratch product(rowsPerBlock * p.dv);
        nnk::Scratch inverse(rowsPerBlock);
        std::vector<std::uint16_t> weights(static_cast<std::size_t>(rowsPerBlock * p.keys));
        for (std::int64_t t = begin; t < end; ++t) {
            const QueryBlock block = queryBlockOf(p, t, blocks, rowsPerBlock);
            const std::uint16_t *q = q0 + (block.bh * p.queries + block.i0) * p.d;
            const std::uint16_t *k = k0 + block.bh * p.keys * p.d;
            const std::uint16_t *v = v0 + block.bh * p.keys * p.dv;
            kernels::gemmBf16StridedBatched(Transpose::No, Transpose::Yes, block.rows, p.keys, p.d, 1.0f, q,
                                            p.d, 0, k, p.d, 0, 0.0f, scores.data, p.keys, 0, 1);
            softmaxWeights(p, block, scores.data, weights.data(), inverse.data);
            kernels::gemmBf16StridedBatched(Transpose::No, Transpose::No, block.rows, p.dv, p.keys, 1.0f,
                                            weights.data(), p.keys, 0, v, p.dv, 0, 0.0f, product.data, p.dv,
                                            0, 1);
            for (std::int64_t r = 0; r < block.rows; ++r) {
                float *o = p.out + (block.b * p.queries + block.i0 + r) * ldo + block.h * p.dv;
                for (std::int64_t c = 0; c < p.dv; ++c)
                    o[c] = product.data[r * p.dv + c] * inverse.data[r];
            }
        }
    });
}

// Emulated half precision: what attendNative computes, in float32 products over bfloat16-rounded
// operands (laid out as p's), so that the path's accuracy can be checked on any processor.
void attendEmulated(const Problem &p)
{
    using kernels::Transpose;
    const std::int64_t ldq = p.heads * p.d, ldv = p.heads * p.dv;
    const std::int64_t rowsPerBlock = halfQueryBlock(p.keys);
    const std::int64_t blocks = (p.queries + rowsPerBlock - 1) / rowsPerBlock;
    parallelFor(0, p.batch * p.heads * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        nnk::Scratch scores(rowsPerBlock * p.keys);
        nnk::Scratch weights(rowsPerBlock * p.keys);
        nnk::Scratch inverse(rowsPerBlock);
        std::vector<std::uint16_t> bits(static_cast<std::size_t>(rowsPerBlock * p.keys));
        for (std::int64_t t = begin; t < end; ++t) {
            const QueryBlock block = queryBlockOf(p, t, blocks, rowsPerBlock);
            const float *q = p.q + (block.b * p.queries + block.i0) * ldq + block.h * p.d;
            const float *k = p.k + block.b * p.keys * ldq + block.h * p.d;
            const float *v = p.v + block.b * p.keys * ldv + block.h * p.dv;
            float *o = p.out + (block.b * p.queries + block.i0) * ldv + block.h * p.dv;
            kernels::gemm(Transpose::No, Transpose::Yes, block.rows, p.keys, p.d, 1.0f, q, ldq, k, ldq, 0.0f,
                          scores.data, p.keys);
            softmaxWeights(p, block, scores.data, bits.data(), inverse.data);
            bfloat16ToFloat(bits.data(), weights.data, block.rows * p.keys);
            kernels::gemm(Transpose::No, Transpose::No, block.rows, p.dv, p.keys, 1.0f, weights.data, p.keys,
                          v, ldv, 0.0f, o, ldv);
            for (std::int64_t r = 0; r < block.rows; ++r)
                for (std::int64_t c = 0; c < p.dv; ++c)
                    o[r * ldv + c] *= inverse.data[r];
        }
    });
}

} // namespace

Array scaledDotProductAttention(const Array &queries, const Array &keys, const Array &values, int heads,
                                float scale, const Array &mask)
{
    nnk::requireArray(queries, "attention", "queries");
    nnk::requireArray(keys, "attention", "keys");
    nnk::requireArray(values, "attention", "values");
    if (queries.ndim() != 3 || keys.ndim() != 3 || values.ndim() != 3)
        throw Error("attention: expected (batch, tokens, features) arrays, got " +
                    shapeString(queries.shape()) + ", " + shapeString(keys.shape()) + " and " +
                    shapeString(values.shape()));
    const std::int64_t batch = queries.dim(0);
    if (heads < 1 || keys.dim(0) != batch || values.dim(0) != batch || keys.dim(1) != values.dim(1) ||
        queries.dim(2) != keys.dim(2) || queries.dim(2) % heads != 0 || values.dim(2) % heads != 0)
        throw Error("attention: queries " + shapeString(queries.shape()) + ", keys " +
                    shapeString(keys.shape()) + " and values " + shapeString(values.shape()) +
                    " do not fit " + std::to_string(heads) + " heads");
    Dtype resultType = promoteTypes(promoteTypes(queries.dtype(), keys.dtype()), values.dtype());
    if (!isFloating(resultType))
        resultType = Dtype::Float32;

    // bfloat16 operands ask for half-precision products (see Linalg.h), as in matmul.
    const bool halfOperands = queries.dtype() == Dtype::BFloat16 || keys.dtype() == Dtype::BFloat16 ||
                              values.dtype() == Dtype::BFloat16;
    const HalfCompute mode = halfOperands ? halfCompute() : HalfCompute::Float32;
    const auto operand = [&](const Array &a) {
        switch (mode) {
        case HalfCompute::Native:
            // Head-major, as attendNative takes them.
            return contiguous(astype(
                swapAxes(reshape(a, {a.dim(0), a.dim(1), heads, a.dim(2) / heads}), 1, 2), Dtype::BFloat16));
        case HalfCompute::Emulated:
            return nnk::float32Contiguous(astype(a, Dtype::BFloat16));
        case HalfCompute::Float32:
            break;
        }
        return nnk::float32Contiguous(a);
    };
    const Array q = operand(queries);
    const Array k = operand(keys);
    const Array v = operand(values);
    Problem p{};
    p.batch = batch;
    p.heads = heads;
    p.queries = queries.dim(1);
    p.keys = keys.dim(1);
    p.d = queries.dim(2) / heads;
    p.dv = values.dim(2) / heads;
    p.scale = scale;
    if (mode != HalfCompute::Native) {
        p.q = q.data<float>();
        p.k = k.data<float>();
        p.v = v.data<float>();
    }

    Array m;
    if (mask.valid()) {
        if (mask.ndim() > 4)
            throw Error("attention: mask of shape " + shapeString(mask.shape()) + " has more than four axes");
        Array m4 = mask;
        while (m4.ndim() < 4)
            m4 = expandDims(m4, 0);
        const std::int64_t mb = m4.dim(0) == 1 ? 1 : batch;
        const std::int64_t mh = m4.dim(1) == 1 ? 1 : heads;
        // Broadcasting checks the shape; keys and queries are materialised, batch and heads only
        // where the mask has them.
        m = nnk::float32Contiguous(broadcastTo(m4, {mb, mh, p.queries, p.keys}));
        p.mask = m.data<float>();
        p.maskBatch = mb;
        p.maskHeads = mh;
    }
    Array out = Array::empty({batch, p.queries, heads * p.dv}, Dtype::Float32);
    p.out = out.mutableData<float>();
    if (out.size() > 0) {
        if (p.keys == 0)
            std::fill(p.out, p.out + out.size(), 0.0f);
        else if (mode == HalfCompute::Native)
            attendNative(p, static_cast<const std::uint16_t *>(q.rawData()),
                         static_cast<const std::uint16_t *>(k.rawData()),
                         static_cast<const std::uint16_t *>(v.rawData()));
        else if (mode == HalfCompute::Emulated)
            attendEmulated(p);
        // With AVX2 the block kernel loses to the matrix product on most attention shapes (heads
        // wider than 40 features, few keys); with AVX-512 it wins on all of them.
        else if (kernels::kernelIsa() >= kernels::Isa::Avx512)
            attendBlocked(p);
        else
            attendPortable(p);
    }
    return astype(out, resultType);
}

} // namespace vm::tensor
