// Reductions over axes. The input is brought to one of two layouts: (outer, n) with the reduced
// elements adjacent, or (outer, n, inner) when the reduced axes sit between kept axes of a
// contiguous array (a channels-last mean over height and width). Work is cut into fixed pieces
// whose partial results are combined in order, so the result does not depend on the thread count.

#include "tensor/kernels/Reduce.h"
#include "tensor/Ops.h"

#include "tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace vm::tensor {
namespace {

using Kind = kernels::ReduceKind;
using kernels::firstIndexOf;
using kernels::reduceColumns;
using kernels::reduceRows;
using kernels::reduceRun;
// Start value for accumulators, taken from the kernels so that the piecewise code here and the
// kernels agree on it.
template <Kind K> constexpr float identity()
{
    return kernels::reduceIdentity<K>();
}
// Joins a running result with that of one more piece, in double so that merging adds little
// rounding of its own.
template <Kind K> double combine(double acc, double x)
{
    return kernels::reduceCombine<K>(acc, x);
}

// The piece size is a constant, not derived from the thread count; changing it moves the piece
// borders and can change the last bits of float sums.
constexpr std::int64_t kRowChunk = 32768; // elements of one row summed as one piece
constexpr std::int64_t kColumnBlock = kernels::kReduceColumnBlock;

// Describes the input as outer × n × inner elements, with element (o, r, c) at (o * n + r) * inner
// + c. Results are indexed o * inner + c, which is the row-major order of outShape, so they can be
// copied out without rearranging.
struct Plan {
    Array input; // float32 or int64, laid out as described above
    std::int64_t outer = 1;
    std::int64_t n = 1;
    std::int64_t inner = 1; // 1 for the (outer, n) layout
    Shape outShape;         // without kept dimensions
    Shape keptShape;        // with extent-1 axes in place of the reduced ones
};

// Marks the axes to reduce. An empty list starts the mask as all true, meaning every axis.
std::vector<bool> reducedMask(const Array &a, const std::vector<int> &axes)
{
    std::vector<bool> mask(static_cast<std::size_t>(a.ndim()), axes.empty());
    for (int axis : axes) {
        // Normalised before the duplicate test, so that 2 and -1 on a three-axis array are
        // recognised as the same axis.
        const int n = normalizeAxis(axis, a.ndim());
        if (mask[static_cast<std::size_t>(n)] && !axes.empty())
            throw Error("reduction: repeated axis " + std::to_string(axis));
        mask[static_cast<std::size_t>(n)] = true;
    }
    return mask;
}

// Picks the layout and converts the input to the work type. Reduced axes that are neighbours in a
// contiguous array are used in place; anything else is transposed and copied so that they come
// last.
Plan makePlan(const Array &a, const std::vector<bool> &mask, Dtype work)
{
    Plan plan;
    const int nd = a.ndim();
    for (int d = 0; d < nd; ++d) {
        const std::int64_t e = a.shape()[static_cast<std::size_t>(d)];
        if (mask[static_cast<std::size_t>(d)]) {
            plan.keptShape.push_back(1);
        } else {
            plan.keptShape.push_back(e);
            plan.outShape.push_back(e);
        }
    }
    // Reduced axes one block? Then (outer, n, inner) over the contiguous array.
    int first = -1, last = -1;
    for (int d = 0; d < nd; ++d)
        if (mask[static_cast<std::size_t>(d)]) {
            if (first < 0)
                first = d;
            last = d;
        }
    // Checks that each axis between the first and last reduced one is reduced too. A scalar has no
    // such axis, so first stays -1 and it takes the copying path with n = 1.
    bool block = first >= 0;
    for (int d = first; block && d <= last; ++d)
        block = mask[static_cast<std::size_t>(d)];
    Array source = a.dtype() == work ? a : astype(a, work);
    // For shape (2, 3, 4, 5) over axes 1 and 2 this gives outer = 2, n = 12 and inner = 5.
    // Reducing a trailing block leaves inner at 1, which is the (outer, n) layout.
    if (block && source.isContiguous()) {
        plan.input = source;
        for (int d = 0; d < first; ++d)
            plan.outer *= a.shape()[static_cast<std::size_t>(d)];
        for (int d = first; d <= last; ++d)
            plan.n *= a.shape()[static_cast<std::size_t>(d)];
        for (int d = last + 1; d < nd; ++d)
            plan.inner *= a.shape()[static_cast<std::size_t>(d)];
        return plan;
    }
    // Otherwise move the reduced axes to the end and copy.
    std::vector<int> order;
    // Kept axes go first in their original order, so the results come out in the order of
    // outShape. For shape (2, 3, 4, 5) over axes 0 and 2 the order is 1, 3, 0, 2, with n = 8 and
    // outer = 15.
    for (int d = 0; d < nd; ++d)
        if (!mask[static_cast<std::size_t>(d)])
            order.push_back(d);
    for (int d = 0; d < nd; ++d)
        if (mask[static_cast<std::size_t>(d)]) {
            order.push_back(d);
            plan.n *= a.shape()[static_cast<std::size_t>(d)];
        }
    plan.input = contiguous(transpose(source, order));
    // When a reduced axis is empty, a.size() is 0 as well and cannot tell how many outputs there
    // are, so the count comes from the kept axes.
    plan.outer = plan.n ? a.size() / plan.n : shapeSize(plan.outShape);
    return plan;
}

// Reduces a float32 plan to doubles, one per output element (outer × inner).
template <Kind K> std::vector<double> reduceFloat(const Plan &plan, const std::vector<double> *centers)
{
    const float *data = plan.input.data<float>();
    const std::int64_t outputs = plan.outer * plan.inner;
    std::vector<double> result(static_cast<std::size_t>(outputs), identity<K>());
    // With nothing to reduce, each output keeps the identity. Callers for which that is no
    // meaningful answer, such as mean, replace it or reject the input beforehand.
    if (plan.n == 0 || outputs == 0)
        return result;
    if (plan.inner == 1 && plan.n <= kRowChunk) {
        // Short rows are reduced whole. Several are grouped into a task until it holds about
        // kRowChunk elements: n = 1000 gives 32 rows.
        parallelFor(0, outputs, std::max<std::int64_t>(1, kRowChunk / plan.n),
                    [&](std::int64_t begin, std::int64_t end) {
                        reduceRows<K>(data, plan.n, begin, end, centers ? centers->data() : nullptr,
                                      result.data());
                    });
        return result;
    }
    if (plan.inner == 1) {
        // Long rows are cut into pieces, rounding up: n = 70000 gives three, of 32768, 32768 and
        // 4464 elements. Items number the pieces row by row, so one long row can occupy several
        // threads.
        const std::int64_t pieces = (plan.n + kRowChunk - 1) / kRowChunk;
        std::vector<double> partial(static_cast<std::size_t>(outputs * pieces));
        const std::int64_t grain = std::max<std::int64_t>(1, 65536 / std::min(plan.n, kRowChunk));
        parallelFor(0, outputs * pieces, grain, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t item = begin; item < end; ++item) {
                const std::int64_t row = item / pieces;
                const std::int64_t piece = item % pieces;
                const std::int64_t start = piece * kRowChunk;
                const float center =
                    centers ? static_cast<float>((*centers)[static_cast<std::size_t>(row)]) : 0.0f;
                partial[static_cast<std::size_t>(item)] =
                    reduceRun<K>(data + row * plan.n + start, std::min(kRowChunk, plan.n - start), center);
            }
        });
        // Merged serially and in piece order after the parallel part. Floating-point addition is
        // not associative, so merging in order of completion would let the result vary between
        // runs.
        for (std::int64_t row = 0; row < outputs; ++row) {
            double acc = identity<K>();
            for (std::int64_t piece = 0; piece < pieces; ++piece)
                acc = combine<K>(acc, partial[static_cast<std::size_t>(row * pieces + piece)]);
            result[static_cast<std::size_t>(row)] = acc;
        }
        return result;
    }
    // (outer, n, inner): pieces are (outer, row block, column block).
    const std::int64_t rowsPerPiece =
        std::max<std::int64_t>(1, kRowChunk / std::min(plan.inner, kColumnBlock));
    // Both counts round up, so the last piece may be short. If inner is 64 and fits in one column
    // block, a piece has 32768 / 64 = 512 rows, and n = 1000 splits into rows 0 to 512 and 512 to
    // 1000.
    const std::int64_t rowPieces = (plan.n + rowsPerPiece - 1) / rowsPerPiece;
    const std::int64_t columnPieces = (plan.inner + kColumnBlock - 1) / kColumnBlock;
    const std::int64_t items = plan.outer * rowPieces * columnPieces;
    // One line of inner accumulators for each outer index and row piece. Column pieces of the same
    // row piece share a line but fill separate ranges of it, so no locking is needed.
    std::vector<double> partial(static_cast<std::size_t>(plan.outer * rowPieces * plan.inner), identity<K>());
    parallelFor(0, items, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
            // Undoes item = (o * rowPieces + rp) * columnPieces + cp. With 3 row pieces and 2
            // column pieces, item 9 is o = 1, rp = 1, cp = 1.
            const std::int64_t o = item / (rowPieces * columnPieces);
            const std::int64_t rp = (item / columnPieces) % rowPieces;
            const std::int64_t cp = item % columnPieces;
            const std::int64_t c0 = cp * kColumnBlock;
            const std::int64_t c1 = std::min(plan.inner, c0 + kColumnBlock);
            const std::int64_t r0 = rp * rowsPerPiece;
            const std::int64_t r1 = std::min(plan.n, r0 + rowsPerPiece);
            double *acc = partial.data() + (o * rowPieces + rp) * plan.inner + c0;
            reduceColumns<K>(data + o * plan.n * plan.inner, plan.inner, r0, r1, c0, c1,
                             centers ? centers->data() + o * plan.inner : nullptr, acc);
        }
    });
    // Row pieces are folded into the result in ascending order, for the same reason as the pieces
    // of a long row.
    for (std::int64_t o = 0; o < plan.outer; ++o)
        for (std::int64_t rp = 0; rp < rowPieces; ++rp)
            for (std::int64_t c = 0; c < plan.inner; ++c)
                result[static_cast<std::size_t>(o * plan.inner + c)] =
                    combine<K>(result[static_cast<std::size_t>(o * plan.inner + c)],
                               partial[static_cast<std::size_t>((o * rowPieces + rp) * plan.inner + c)]);
    return result;
}

// Integer inputs: exact int64 loops (rarely large).
template <Kind K> std::vector<std::int64_t> reduceInteger(const Plan &plan)
{
    const std::int64_t *data = plan.input.data<std::int64_t>();
    const std::int64_t outputs = plan.outer * plan.inner;
    std::vector<std::int64_t> result(static_cast<std::size_t>(outputs));
    parallelFor(0, outputs, 256, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            // inner may be 0 when a kept axis is empty, but then outputs is 0 too and this
            // division is not reached.
            const std::int64_t o = k / plan.inner;
            const std::int64_t c = k % plan.inner;
            // The extremes start from the opposite end of the int64 range, so the first element
            // replaces them or equals them. reduceExtreme refuses empty reduced axes, so these
            // start values do not escape as results of an empty input; an empty sum is 0.
            std::int64_t acc = K == Kind::Max   ? std::numeric_limits<std::int64_t>::min()
                               : K == Kind::Min ? std::numeric_limits<std::int64_t>::max()
                                                : 0;
            // Sums are added as unsigned values, because signed overflow is undefined behaviour
            // while unsigned addition wraps.
            for (std::int64_t r = 0; r < plan.n; ++r) {
                const std::int64_t x = data[(o * plan.n + r) * plan.inner + c];
                if constexpr (K == Kind::Max)
                    acc = std::max(acc, x);
                else if constexpr (K == Kind::Min)
                    acc = std::min(acc, x);
                else
                    acc = static_cast<std::int64_t>(static_cast<std::uint64_t>(acc) +
                                                    static_cast<std::uint64_t>(x));
            }
            result[static_cast<std::size_t>(k)] = acc;
        }
    });
    return result;
}

// Doubles pass through float32 and integers through int64 before the final conversion to dtype.
// The values must already be in the row-major order of shape, one per element.
template <class T> Array fromValues(const std::vector<T> &values, const Shape &shape, Dtype dtype)
{
    Array out = Array::empty(shape, std::is_same_v<T, double> ? Dtype::Float32 : Dtype::Int64);
    if constexpr (std::is_same_v<T, double>) {
        float *p = out.template mutableData<float>();
        for (std::size_t i = 0; i < values.size(); ++i)
            p[i] = static_cast<float>(values[i]);
    } else {
        std::int64_t *p = out.template mutableData<std::int64_t>();
        std::copy(values.begin(), values.end(), p);
    }
    return astype(out, dtype);
}

// Both shapes hold the same elements in the same order and differ just in axes of extent 1, so a
// reshape is enough.
Array finish(Array out, const Plan &plan, bool keepDims)
{
    return keepDims ? reshape(out, plan.keptShape) : out;
}

template <Kind K>
Array reduceExtreme(const Array &a, const std::vector<int> &axes, bool keepDims, const char *name)
{
    if (!a.valid())
        throw Error(std::string(name) + ": null array");
    const auto mask = reducedMask(a, axes);
    // Just the reduced axes matter here: shape (0, 3) over axis 1 gives an empty result, while
    // over axis 0 there would be no element to choose from.
    for (int d = 0; d < a.ndim(); ++d)
        if (mask[static_cast<std::size_t>(d)] && a.shape()[static_cast<std::size_t>(d)] == 0)
            throw Error(std::string(name) + " of an empty axis");
    if (isFloating(a.dtype())) {
        // Floating types are reduced in float32 and all others in int64, which keeps large
        // integers exact; both are converted back to the input's type.
        Plan plan = makePlan(a, mask, Dtype::Float32);
        return finish(fromValues(reduceFloat<K>(plan, nullptr), plan.outShape, a.dtype()), plan, keepDims);
    }
    Plan plan = makePlan(a, mask, Dtype::Int64);
    return finish(fromValues(reduceInteger<K>(plan), plan.outShape, a.dtype()), plan, keepDims);
}

// Shared by argmax and argmin, with largest choosing the direction. The result is a position along
// the reduced axis, not an offset into the array.
Array argExtreme(const Array &a, int axis, bool keepDims, bool largest)
{
    if (!a.valid())
        throw Error("argmax: null array");
    const int n = normalizeAxis(axis, a.ndim());
    if (a.shape()[static_cast<std::size_t>(n)] == 0)
        throw Error("argmax of an empty axis");
    std::vector<bool> mask(static_cast<std::size_t>(a.ndim()), false);
    mask[static_cast<std::size_t>(n)] = true;
    const bool floating = isFloating(a.dtype());
    Plan plan = makePlan(a, mask, floating ? Dtype::Float32 : Dtype::Int64);
    Array out = Array::empty(plan.outShape, Dtype::Int32);
    std::int32_t *result = out.mutableData<std::int32_t>();
    const std::int64_t outputs = plan.outer * plan.inner;
    // Groups outputs so that a task scans about 16384 elements, with at least one output per task.
    parallelFor(0, outputs, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(plan.n, 1)),
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t k = begin; k < end; ++k) {
                        const std::int64_t o = k / plan.inner;
                        const std::int64_t c = k % plan.inner;
                        std::int64_t best = 0;
                        if (floating && plan.inner == 1) {
                            // The extreme first (vectorised), then the first index holding it.
                            const float *row = plan.input.data<float>() + o * plan.n;
                            const double extreme = largest ? reduceRun<Kind::Max>(row, plan.n, 0.0f)
                                                           : reduceRun<Kind::Min>(row, plan.n, 0.0f);
                            // The extreme is one of the row's float32 values widened to double, so
                            // narrowing it restores that exact value and the search can compare
                            // for equality.
                            const float target = static_cast<float>(extreme);
                            best = firstIndexOf(row, plan.n, target);
                            result[k] = static_cast<std::int32_t>(best);
                            continue;
                        }
                        // Covers the strided layout, where neighbours along the axis lie inner
                        // elements apart, and integer input. It updates best through the reference
                        // capture.
                        auto scan = [&]<class T>(const T *data) {
                            T bestValue = data[(o * plan.n) * plan.inner + c];
                            for (std::int64_t r = 1; r < plan.n; ++r) {
                                const T x = data[(o * plan.n + r) * plan.inner + c];
                                // Strict comparison keeps the first index on ties; NaN wins.
                                const bool better = largest ? x > bestValue : x < bestValue;
                                // x != x holds just for NaN. In 1, NaN, 5 the NaN replaces 1, and
                                // 5 cannot replace it because comparisons with NaN are false, so
                                // the index is 1. For integers this second condition is false.
                                if (better || (x != x && bestValue == bestValue)) {
                                    bestValue = x;
                                    best = r;
                                }
                            }
                        };
                        if (floating)
                            scan(plan.input.data<float>());
                        else
                            scan(plan.input.data<std::int64_t>());
                        result[k] = static_cast<std::int32_t>(best);
                    }
                });
    return finish(out, plan, keepDims);
}

// Result type of a sum: floating types, Int64 and UInt32 keep their own, and the remaining types
// are reported as Int32.
Dtype sumType(Dtype dtype)
{
    if (isFloating(dtype) || dtype == Dtype::Int64 || dtype == Dtype::UInt32)
        return dtype;
    return Dtype::Int32;
}

} // namespace

Array sum(const Array &a, const std::vector<int> &axes, bool keepDims)
{
    if (!a.valid())
        throw Error("sum: null array");
    const auto mask = reducedMask(a, axes);
    if (isFloating(a.dtype())) {
        Plan plan = makePlan(a, mask, Dtype::Float32);
        return finish(fromValues(reduceFloat<Kind::Sum>(plan, nullptr), plan.outShape, a.dtype()), plan,
                      keepDims);
    }
    // Integers accumulate in int64 whatever the result type, which is applied once at the end.
    Plan plan = makePlan(a, mask, Dtype::Int64);
    return finish(fromValues(reduceInteger<Kind::Sum>(plan), plan.outShape, sumType(a.dtype())), plan,
                  keepDims);
}

Array mean(const Array &a, const std::vector<int> &axes, bool keepDims)
{
    if (!a.valid())
        throw Error("mean: null array");
    const auto mask = reducedMask(a, axes);
    // Unlike sum, mean converts integers to float32 before reducing, and returns Float32 for them.
    Plan plan = makePlan(a, mask, Dtype::Float32);
    std::vector<double> sums = reduceFloat<Kind::Sum>(plan, nullptr);
    const double count = static_cast<double>(plan.n);
    // The division happens in double, before the result is narrowed. An empty reduction has count
    // 0 and yields NaN.
    for (double &s : sums)
        s = count > 0 ? s / count : std::numeric_limits<double>::quiet_NaN();
    return finish(fromValues(sums, plan.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32), plan,
                  keepDims);
}

// Works in two passes over one plan: the first finds the mean of each output, the second sums the
// squared deviations from it.
Array variance(const Array &a, const std::vector<int> &axes, bool keepDims, int ddof)
{
    if (!a.valid())
        throw Error("variance: null array");
    const auto mask = reducedMask(a, axes);
    Plan plan = makePlan(a, mask, Dtype::Float32);
    std::vector<double> means = reduceFloat<Kind::Sum>(plan, nullptr);
    const double count = static_cast<double>(plan.n);
    for (double &s : means)
        s = count > 0 ? s / count : 0.0;
    // The means can serve as centers directly, because both passes use the same plan and therefore
    // the same output index.
    std::vector<double> squares = reduceFloat<Kind::SumSquaredDeviation>(plan, &means);
    // ddof is subtracted from the element count: 5 elements with ddof 1 divide by 4, while a
    // single element leaves a divisor of 0 and gives NaN.
    const double divisor = count - ddof;
    for (double &s : squares)
        s = divisor > 0 ? std::max(0.0, s / divisor) : std::numeric_limits<double>::quiet_NaN();
    return finish(fromValues(squares, plan.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32),
                  plan, keepDims);
}

Array max(const Array &a, const std::vector<int> &axes, bool keepDims)
{
    return reduceExtreme<Kind::Max>(a, axes, keepDims, "max");
}

Array min(const Array &a, const std::vector<int> &axes, bool keepDims)
{
    return reduceExtreme<Kind::Min>(a, axes, keepDims, "min");
}

Array argmax(const Array &a, int axis, bool keepDims)
{
    return argExtreme(a, axis, keepDims, true);
}
Array argmin(const Array &a, int axis, bool keepDims)
{
    return argExtreme(a, axis, keepDims, false);
}
// Searches the flattened array, so the result is one index over all elements: a maximum at row 1,
// column 2 of a 2 × 3 array gives 5.
Array argmax(const Array &a)
{
    return argExtreme(flatten(a), 0, false, true);
}

} // namespace vm::tensor
