/*
 * Turns float weights into small integer levels packed in 32-bit words, and back, so that matrix
 * products and row lookups can start from the packed form. Settings and shapes are validated
 * first, and the later divisions and pointer offsets rely on that. Quantising writes one scale and
 * one bias per group; the readers walk words, scales and biases in step, a row at a time, through
 * a shared row kernel. Parallel tasks are split by group or by row and write disjoint output, so
 * they need no locks.
 */
#include "tensor/Quantization.h"

#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/Dequantize.h"
#include "tensor/kernels/Gemm.h"

#include <algorithm>
#include <cmath>

namespace vm::tensor {
namespace {

// Turns a failed canQuantize into an Error naming the operation and its settings, so that callers
// may divide by columns, groupSize and 32 / bits afterwards.
void requireSettings(std::int64_t columns, int groupSize, int bits, const char *op)
{
    if (!canQuantize(columns, groupSize, bits))
        throw Error(std::string(op) + ": cannot quantise " + std::to_string(columns) +
                    " columns with groups of " + std::to_string(groupSize) + " at " + std::to_string(bits) +
                    " bits");
}

// words and groups are counts per row, columns is the unpacked width, and rows folds together
// every axis before the last.
struct Layout {
    std::int64_t rows, columns, words, groups;
};

// Derives the geometry from the packed shape, then demands that scales and biases match it. For
// packed shape (10, 8) at 4 bits with groups of 32, a word holds 8 values, so columns is 64,
// groups is 2 and both must have shape (10, 2).
Layout checkQuantized(const QuantizedArray &q, const char *op)
{
    nnk::requireArray(q.packed, op, "packed weights");
    nnk::requireArray(q.scales, op, "scales");
    nnk::requireArray(q.biases, op, "biases");
    // The test for bits <= 0 has to come first, as it keeps a zero out of the remainder; the ndim
    // test guards shape().back() below.
    if (q.bits <= 0 || 32 % q.bits != 0 || q.packed.dtype() != Dtype::UInt32 || q.packed.ndim() == 0)
        throw Error(std::string(op) + ": packed weights must be uint32 words of whole values");
    Layout l{};
    l.words = q.packed.shape().back();
    l.columns = l.words * (32 / q.bits);
    // Zero words give zero columns, which requireSettings rejects next, so a layout that is
    // returned has at least one column.
    l.rows = l.words == 0 ? 0 : q.packed.size() / l.words;
    requireSettings(l.columns, q.groupSize, q.bits, op);
    l.groups = l.columns / q.groupSize;
    Shape groupShape = q.packed.shape();
    groupShape.back() = l.groups;
    if (q.scales.shape() != groupShape || q.biases.shape() != groupShape)
        throw Error(std::string(op) + ": scales " + shapeString(q.scales.shape()) + " and biases " +
                    shapeString(q.biases.shape()) + " do not fit packed weights " +
                    shapeString(q.packed.shape()));
    return l;
}

} // namespace

bool canQuantize(std::int64_t columns, int groupSize, int bits)
{
    if (bits != 2 && bits != 4 && bits != 8)
        return false;
    // A group must fill whole words so that each one starts on a word boundary. At 4 bits a word
    // holds 8 values: a group of 12 fails, while 16 passes if it divides the columns.
    const int perWord = 32 / bits;
    return groupSize > 0 && groupSize % perWord == 0 && columns > 0 && columns % groupSize == 0;
}

QuantizedArray quantize(const Array &w, int groupSize, int bits)
{
    nnk::requireArray(w, "quantize", "weights");
    if (w.ndim() == 0)
        throw Error("quantize: a scalar has no axis to quantise");
    const std::int64_t columns = w.shape().back();
    requireSettings(columns, groupSize, bits, "quantize");
    const Array in = nnk::float32Contiguous(w);
    // Because groupSize divides the last axis, the contiguous data can be cut straight through
    // without a group crossing the end of a row.
    const std::int64_t groups = in.size() / groupSize;
    const int perWord = 32 / bits;
    Shape packedShape = w.shape(), groupShape = w.shape();
    packedShape.back() = columns / perWord;
    groupShape.back() = columns / groupSize;
    QuantizedArray q;
    q.packed = Array::empty(packedShape, Dtype::UInt32);
    q.scales = Array::empty(groupShape, Dtype::Float32);
    q.biases = Array::empty(groupShape, Dtype::Float32);
    q.groupSize = groupSize;
    q.bits = bits;
    const float *src = in.data<float>();
    auto *packed = q.packed.mutableData<std::uint32_t>();
    float *scales = q.scales.mutableData<float>();
    float *biases = q.biases.mutableData<float>();
    const float levels = static_cast<float>((1 << bits) - 1);
    parallelFor(0, groups, 256, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t g = begin; g < end; ++g) {
            const float *v = src + g * groupSize;
            float lo = v[0], hi = v[0];
            for (int i = 1; i < groupSize; ++i) {
                lo = std::min(lo, v[i]);
                hi = std::max(hi, v[i]);
            }
            // lo maps to level 0 and hi to the top level. At 4 bits with lo = -1 and hi = 2, scale
            // is 3 / 15 = 0.2 and the value 0 becomes level 5.
            const float scale = (hi - lo) / levels;
            scales[g] = scale;
            biases[g] = lo;
            // Each group owns whole words, so threads working on different groups do not touch the
            // same word.
            std::uint32_t *words = packed + g * (groupSize / perWord);
            for (int wi = 0; wi < groupSize / perWord; ++wi) {
                std::uint32_t word = 0;
                for (int i = 0; i < perWord; ++i) {
                    // A constant group has scale 0; it stores level 0 instead of dividing by zero,
                    // and its bias alone carries the value.
                    float level = scale > 0.0f ? std::nearbyint((v[wi * perWord + i] - lo) / scale) : 0.0f;
                    // A level beyond the top one would spill into the bits of the next value.
                    level = std::clamp(level, 0.0f, levels);
                    // At 4 bits, the value at i = 2 lands in bits 8 to 11.
                    word |= static_cast<std::uint32_t>(level) << (bits * i);
                }
                words[wi] = word;
            }
        }
    });
    return q;
}

Array dequantize(const Array &packed, const Array &scales, const Array &biases, int groupSize, int bits)
{
    const QuantizedArray q{packed, scales, biases, groupSize, bits};
    const Layout l = checkQuantized(q, "dequantize");
    // The row offsets below assume adjacent elements, so all three inputs are made contiguous
    // first.
    const Array p = contiguous(packed);
    const Array s = nnk::float32Contiguous(scales);
    const Array b = nnk::float32Contiguous(biases);
    Shape shape = packed.shape();
    shape.back() = l.columns;
    Array out = Array::empty(shape, Dtype::Float32);
    const auto *pw = p.data<std::uint32_t>();
    const float *ps = s.data<float>(), *pb = b.data<float>();
    float *dst = out.mutableData<float>();
    // Aims at about 16384 values per task: 64 columns give 256 rows, and wider rows than that
    // still get one.
    parallelFor(0, l.rows, std::max<std::int64_t>(1, 16384 / l.columns),
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t r = begin; r < end; ++r)
                        kernels::dequantizeRow(pw + r * l.words, ps + r * l.groups, pb + r * l.groups,
                                               l.columns, groupSize, bits, dst + r * l.columns);
                });
    return out;
}

Array quantizedMatmul(const Array &x, const QuantizedArray &w, const Array &bias)
{
    nnk::requireArray(x, "quantizedMatmul", "input");
    const Layout l = checkQuantized(w, "quantizedMatmul");
    if (w.packed.ndim() != 2)
        throw Error("quantizedMatmul: expected a quantised matrix, got packed shape " +
                    shapeString(w.packed.shape()));
    if (x.ndim() == 0 || x.shape().back() != l.columns)
        throw Error("quantizedMatmul: input " + shapeString(x.shape()) + " does not have " +
                    std::to_string(l.columns) + " features");
    if (bias.valid() && bias.size() != l.rows)
        throw Error("quantizedMatmul: bias of shape " + shapeString(bias.shape()) + " for " +
                    std::to_string(l.rows) + " outputs");
    const Array in = nnk::float32Contiguous(x);
    // Leading axes of x are folded into m rows, so an input of shape (2, 5, k) is multiplied as 10
    // × k.
    const std::int64_t m = l.columns == 0 ? 0 : in.size() / l.columns;
    const std::int64_t n = l.rows, k = l.columns;
    Shape shape = x.shape();
    shape.back() = n;
    Array out = Array::empty(shape, Dtype::Float32);
    const Array p = contiguous(w.packed);
    const Array s = nnk::float32Contiguous(w.scales);
    const Array b = nnk::float32Contiguous(w.biases);
    const Array bf = bias.valid() ? nnk::float32Contiguous(bias) : Array();
    const auto *pw = p.data<std::uint32_t>();
    const float *ps = s.data<float>(), *pb = b.data<float>();
    const float *a = in.data<float>();
    float *c = out.mutableData<float>();
    if (m > 0 && n > 0) {
        // Tiles of output features: about 4 MiB of float32 weights at a time.
        const std::int64_t tileRows =
            std::clamp<std::int64_t>((1 << 20) / std::max<std::int64_t>(k, 1), 16, n);
        nnk::Scratch tile(tileRows * k);
        // The last pass takes what is left: 600 outputs in tiles of 256 run as 256, 256 and 88.
        for (std::int64_t r0 = 0; r0 < n; r0 += tileRows) {
            const std::int64_t rows = std::min(tileRows, n - r0);
            parallelFor(0, rows, std::max<std::int64_t>(1, 8192 / k),
                        [&](std::int64_t begin, std::int64_t end) {
                            for (std::int64_t r = begin; r < end; ++r)
                                kernels::dequantizeRow(pw + (r0 + r) * l.words, ps + (r0 + r) * l.groups,
                                                       pb + (r0 + r) * l.groups, k, w.groupSize, w.bits,
                                                       tile.data + r * k);
                        });
            // The output starts uninitialised. With beta 0 the product overwrites it; with a bias,
            // the matching bias slice is copied into these columns first and beta 1 adds the
            // product to it.
            float beta = 0.0f;
            if (bf.valid()) {
                const float *bias32 = bf.data<float>();
                parallelFor(0, m, 256, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t i = begin; i < end; ++i)
                        std::copy(bias32 + r0, bias32 + r0 + rows, c + i * n + r0);
                });
                beta = 1.0f;
            }
            // Starting at c + r0 while keeping the row stride n puts this tile's product in output
            // columns r0 up to r0 + rows.
            kernels::gemm(kernels::Transpose::No, kernels::Transpose::Yes, m, rows, k, 1.0f, a, k, tile.data,
                          k, beta, c + r0, n);
        }
    }
    const Dtype resultType =
        x.dtype() == Dtype::Float16 || x.dtype() == Dtype::BFloat16 ? x.dtype() : Dtype::Float32;
    return astype(out, resultType);
}

Array quantizedTake(const QuantizedArray &table, const Array &ids)
{
    // Called for its checks, so that a malformed table is reported before rows are taken from it.
    const Layout l = checkQuantized(table, "quantizedTake");
    if (table.packed.ndim() != 2)
        throw Error("quantizedTake: expected a quantised table, got packed shape " +
                    shapeString(table.packed.shape()));
    // The same ids select from all three arrays, which keeps words, scales and biases aligned;
    // just the picked rows are then expanded.
    const Array rowsPacked = take(table.packed, ids, 0);
    const Array rowsScales = take(table.scales, ids, 0);
    const Array rowsBiases = take(table.biases, ids, 0);
    (void)l;
    return dequantize(rowsPacked, rowsScales, rowsBiases, table.groupSize, table.bits);
}

} // namespace vm::tensor
