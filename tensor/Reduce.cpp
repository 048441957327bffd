// Reductions over axes. The input is brought to one of two layouts: (outer, n) with the reduced
// elements adjacent, or (outer, n, inner) when the reduced axes sit between kept axes of a
// contiguous array (a channels-last mean over height and width). Work is cut into fixed pieces
// whose partial results are combined in order, so the result does not depend on the thread count.

#include "tensor/Ops.h"
#include "tensor/kernels/Target.h"

#include "tensor/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace vm::tensor {
namespace {

enum class Kind { Sum, SumSquaredDeviation, Max, Min };

constexpr std::int64_t kRowChunk = 32768;  // elements of one row summed as one piece
constexpr std::int64_t kColumnBlock = 128; // columns per piece in the (outer, n, inner) layout
constexpr std::int64_t kFloatRun = 2048;   // float32 accumulation run before folding into double

struct Plan {
    Array input; // float32 or int64, laid out as described above
    std::int64_t outer = 1;
    std::int64_t n = 1;
    std::int64_t inner = 1; // 1 for the (outer, n) layout
    Shape outShape;         // without kept dimensions
    Shape keptShape;        // with extent-1 axes in place of the reduced ones
};

std::vector<bool> reducedMask(const Array &a, const std::vector<int> &axes)
{
    std::vector<bool> mask(static_cast<std::size_t>(a.ndim()), axes.empty());
    for (int axis : axes) {
        const int n = normalizeAxis(axis, a.ndim());
        if (mask[static_cast<std::size_t>(n)] && !axes.empty())
            throw Error("reduction: repeated axis " + std::to_string(axis));
        mask[static_cast<std::size_t>(n)] = true;
    }
    return mask;
}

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
    bool block = first >= 0;
    for (int d = first; block && d <= last; ++d)
        block = mask[static_cast<std::size_t>(d)];
    Array source = a.dtype() == work ? a : astype(a, work);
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
    for (int d = 0; d < nd; ++d)
        if (!mask[static_cast<std::size_t>(d)])
            order.push_back(d);
    for (int d = 0; d < nd; ++d)
        if (mask[static_cast<std::size_t>(d)]) {
            order.push_back(d);
            plan.n *= a.shape()[static_cast<std::size_t>(d)];
        }
    plan.input = contiguous(transpose(source, order));
    plan.outer = plan.n ? a.size() / plan.n : shapeSize(plan.outShape);
    return plan;
}

template <Kind K> inline float fold(float acc, float x, float center)
{
    if constexpr (K == Kind::Sum)
        return acc + x;
    else if constexpr (K == Kind::SumSquaredDeviation)
        return acc + (x - center) * (x - center);
    else if constexpr (K == Kind::Max)
        return (x > acc || x != x) ? x : acc;
    else
        return (x < acc || x != x) ? x : acc;
}

template <Kind K> constexpr float identity()
{
    if constexpr (K == Kind::Max)
        return -std::numeric_limits<float>::infinity();
    else if constexpr (K == Kind::Min)
        return std::numeric_limits<float>::infinity();
    else
        return 0.0f;
}

template <Kind K> inline double combine(double acc, double x)
{
    if constexpr (K == Kind::Max)
        return (x > acc || x != x) ? x : acc;
    else if constexpr (K == Kind::Min)
        return (x < acc || x != x) ? x : acc;
    else
        return acc + x;
}

// Eight float lanes as a GCC vector: plain x86-64 lowers it to SSE pairs, the AVX2 clone to one
// register, so the reductions vectorise whatever the auto-vectoriser makes of NaN-aware selects.
typedef float Lanes __attribute__((vector_size(32)));

template <Kind K> inline Lanes foldLanes(Lanes acc, Lanes x, Lanes center)
{
    if constexpr (K == Kind::Sum) {
        return acc + x;
    } else if constexpr (K == Kind::SumSquaredDeviation) {
        const Lanes d = x - center;
        return acc + d * d;
    } else if constexpr (K == Kind::Max) {
        return (x > acc) | (x != x) ? x : acc;
    } else {
        return (x < acc) | (x != x) ? x : acc;
    }
}

inline Lanes loadLanes(const float *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One contiguous run in four vectors of lanes; sums fold into double every kFloatRun elements.
// Max or min of a run: plain compare-selects (single max/min instructions) on eight accumulators,
// with NaN tracked on the side; any NaN makes the result NaN.
template <Kind K> [[gnu::always_inline]] inline float extremeRun(const float *q, std::int64_t m)
{
    typedef int Mask __attribute__((vector_size(32)));
    auto pick = [](Lanes acc, Lanes x) {
        if constexpr (K == Kind::Max)
            return x > acc ? x : acc;
        else
            return x < acc ? x : acc;
    };
    Lanes a[8];
    for (Lanes &v : a)
        v = Lanes{} + identity<K>();
    Mask nan = {};
    std::int64_t i = 0;
    for (; i + 64 <= m; i += 64)
        for (int k = 0; k < 8; ++k) {
            const Lanes x = loadLanes(q + i + 8 * k);
            a[k] = pick(a[k], x);
            nan |= x != x;
        }
    for (; i + 8 <= m; i += 8) {
        const Lanes x = loadLanes(q + i);
        a[0] = pick(a[0], x);
        nan |= x != x;
    }
    Lanes all = pick(pick(pick(a[0], a[1]), pick(a[2], a[3])), pick(pick(a[4], a[5]), pick(a[6], a[7])));
    all = pick(all, __builtin_shufflevector(all, all, 4, 5, 6, 7, 0, 1, 2, 3));
    all = pick(all, __builtin_shufflevector(all, all, 2, 3, 0, 1, 6, 7, 4, 5));
    all = pick(all, __builtin_shufflevector(all, all, 1, 0, 3, 2, 5, 4, 7, 6));
    float run = all[0];
    bool anyNan = false;
    for (int j = 0; j < 8; ++j)
        anyNan |= nan[j] != 0;
    for (; i < m; ++i)
        run = fold<K>(run, q[i], 0.0f);
    return anyNan ? std::numeric_limits<float>::quiet_NaN() : run;
}

// One contiguous run in four vectors of lanes; sums fold into double every kFloatRun elements.
template <Kind K>
[[gnu::always_inline]] inline double reduceRunBody(const float *p, std::int64_t n, float center)
{
    if constexpr (K == Kind::Max || K == Kind::Min) {
        float run = identity<K>();
        for (std::int64_t start = 0; start < n; start += kFloatRun)
            run = fold<K>(run, extremeRun<K>(p + start, std::min(kFloatRun, n - start)), 0.0f);
        return run;
    } else {
        double total = 0.0;
        const Lanes c = Lanes{} + center;
        for (std::int64_t start = 0; start < n; start += kFloatRun) {
            const std::int64_t m = std::min(kFloatRun, n - start);
            const float *q = p + start;
            Lanes a0 = Lanes{}, a1 = a0, a2 = a0, a3 = a0;
            std::int64_t i = 0;
            for (; i + 32 <= m; i += 32) {
                a0 = foldLanes<K>(a0, loadLanes(q + i), c);
                a1 = foldLanes<K>(a1, loadLanes(q + i + 8), c);
                a2 = foldLanes<K>(a2, loadLanes(q + i + 16), c);
                a3 = foldLanes<K>(a3, loadLanes(q + i + 24), c);
            }
            for (; i + 8 <= m; i += 8)
                a0 = foldLanes<K>(a0, loadLanes(q + i), c);
            float run = 0.0f;
            for (; i < m; ++i)
                run = fold<K>(run, q[i], center);
            // Horizontal sum by halves (three shuffles).
            Lanes all = (a0 + a1) + (a2 + a3);
            all += __builtin_shufflevector(all, all, 4, 5, 6, 7, 0, 1, 2, 3);
            all += __builtin_shufflevector(all, all, 2, 3, 0, 1, 6, 7, 4, 5);
            all += __builtin_shufflevector(all, all, 1, 0, 3, 2, 5, 4, 7, 6);
            total += static_cast<double>(run + all[0]);
        }
        return total;
    }
}

// Index of the first element equal to target (the first NaN when target is NaN), n if none.
VM_KERNEL std::int64_t firstIndexOf(const float *row, std::int64_t n, float target)
{
    typedef int Mask __attribute__((vector_size(32)));
    const bool nan = target != target;
    const Lanes t = Lanes{} + target;
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Lanes x = loadLanes(row + i);
        const Mask hit = nan ? (x != x) : (x == t);
        bool any = false;
        for (int j = 0; j < 8; ++j)
            any |= hit[j] != 0;
        if (any)
            break;
    }
    for (; i < n; ++i)
        if (nan ? row[i] != row[i] : row[i] == target)
            return i;
    return n;
}

template <Kind K> VM_KERNEL double reduceRun(const float *p, std::int64_t n, float center)
{
    return reduceRunBody<K>(p, n, center);
}

// Rows [r0, r1) of length n, one result each: short rows in one call, not one call per row.
template <Kind K>
VM_KERNEL void reduceRows(const float *data, std::int64_t n, std::int64_t r0, std::int64_t r1,
                          const double *centers, double *out)
{
    for (std::int64_t r = r0; r < r1; ++r)
        out[r] = reduceRunBody<K>(data + r * n, n, centers ? static_cast<float>(centers[r]) : 0.0f);
}

// Columns [c0, c1) of rows [r0, r1) of an (n, inner) slab, folded into acc[c1 - c0].
template <Kind K>
VM_KERNEL void reduceColumns(const float *slab, std::int64_t inner, std::int64_t r0, std::int64_t r1,
                             std::int64_t c0, std::int64_t c1, const double *centers, double *acc)
{
    const std::int64_t width = c1 - c0;
    float lanes[kColumnBlock];
    float center[kColumnBlock];
    for (std::int64_t j = 0; j < width; ++j)
        center[j] = centers ? static_cast<float>(centers[c0 + j]) : 0.0f;
    for (std::int64_t start = r0; start < r1; start += 256) {
        const std::int64_t stop = std::min(r1, start + 256);
        for (std::int64_t j = 0; j < width; ++j)
            lanes[j] = identity<K>();
        for (std::int64_t r = start; r < stop; ++r) {
            const float *row = slab + r * inner + c0;
            for (std::int64_t j = 0; j < width; ++j)
                lanes[j] = fold<K>(lanes[j], row[j], center[j]);
        }
        for (std::int64_t j = 0; j < width; ++j)
            acc[j] = combine<K>(acc[j], lanes[j]);
    }
}

// Reduces a float32 plan to doubles, one per output element (outer × inner).
template <Kind K> std::vector<double> reduceFloat(const Plan &plan, const std::vector<double> *centers)
{
    const float *data = plan.input.data<float>();
    const std::int64_t outputs = plan.outer * plan.inner;
    std::vector<double> result(static_cast<std::size_t>(outputs), identity<K>());
    if (plan.n == 0 || outputs == 0)
        return result;
    if (plan.inner == 1 && plan.n <= kRowChunk) {
        parallelFor(0, outputs, std::max<std::int64_t>(1, kRowChunk / plan.n),
                    [&](std::int64_t begin, std::int64_t end) {
                        reduceRows<K>(data, plan.n, begin, end, centers ? centers->data() : nullptr,
                                      result.data());
                    });
        return result;
    }
    if (plan.inner == 1) {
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
    const std::int64_t rowPieces = (plan.n + rowsPerPiece - 1) / rowsPerPiece;
    const std::int64_t columnPieces = (plan.inner + kColumnBlock - 1) / kColumnBlock;
    const std::int64_t items = plan.outer * rowPieces * columnPieces;
    std::vector<double> partial(static_cast<std::size_t>(plan.outer * rowPieces * plan.inner), identity<K>());
    parallelFor(0, items, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t item = begin; item < end; ++item) {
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
            const std::int64_t o = k / plan.inner;
            const std::int64_t c = k % plan.inner;
            std::int64_t acc = K == Kind::Max   ? std::numeric_limits<std::int64_t>::min()
                               : K == Kind::Min ? std::numeric_limits<std::int64_t>::max()
                                                : 0;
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
    for (int d = 0; d < a.ndim(); ++d)
        if (mask[static_cast<std::size_t>(d)] && a.shape()[static_cast<std::size_t>(d)] == 0)
            throw Error(std::string(name) + " of an empty axis");
    if (isFloating(a.dtype())) {
        Plan plan = makePlan(a, mask, Dtype::Float32);
        return finish(fromValues(reduceFloat<K>(plan, nullptr), plan.outShape, a.dtype()), plan, keepDims);
    }
    Plan plan = makePlan(a, mask, Dtype::Int64);
    return finish(fromValues(reduceInteger<K>(plan), plan.outShape, a.dtype()), plan, keepDims);
}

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
                            const float target = static_cast<float>(extreme);
                            best = firstIndexOf(row, plan.n, target);
                            result[k] = static_cast<std::int32_t>(best);
                            continue;
                        }
                        auto scan = [&]<class T>(const T *data) {
                            T bestValue = data[(o * plan.n) * plan.inner + c];
                            for (std::int64_t r = 1; r < plan.n; ++r) {
                                const T x = data[(o * plan.n + r) * plan.inner + c];
                                // Strict comparison keeps the first index on ties; NaN wins.
                                const bool better = largest ? x > bestValue : x < bestValue;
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
    Plan plan = makePlan(a, mask, Dtype::Int64);
    return finish(fromValues(reduceInteger<Kind::Sum>(plan), plan.outShape, sumType(a.dtype())), plan,
                  keepDims);
}

Array mean(const Array &a, const std::vector<int> &axes, bool keepDims)
{
    if (!a.valid())
        throw Error("mean: null array");
    const auto mask = reducedMask(a, axes);
    Plan plan = makePlan(a, mask, Dtype::Float32);
    std::vector<double> sums = reduceFloat<Kind::Sum>(plan, nullptr);
    const double count = static_cast<double>(plan.n);
    for (double &s : sums)
        s = count > 0 ? s / count : std::numeric_limits<double>::quiet_NaN();
    return finish(fromValues(sums, plan.outShape, isFloating(a.dtype()) ? a.dtype() : Dtype::Float32), plan,
                  keepDims);
}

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
    std::vector<double> squares = reduceFloat<Kind::SumSquaredDeviation>(plan, &means);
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
Array argmax(const Array &a)
{
    return argExtreme(flatten(a), 0, false, true);
}

} // namespace vm::tensor
