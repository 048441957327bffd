/*
 * Reduces float32 runs, rows or column blocks to a sum, a sum of squared deviations, a maximum or
 * a minimum, and finds the first index of a value. reduceRows makes one reduceRunBody call per
 * row, while reduceColumnsBody walks the rows and keeps one accumulator per column. Both work in
 * short float pieces and fold each piece into a wider or NaN-aware running result. The kind is a
 * template parameter, so its branches are settled at compile time.
 */
#include "tensor/kernels/Reduce.h"

#include "tensor/kernels/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vm::tensor::kernels {
namespace {

using Kind = ReduceKind;
constexpr std::int64_t kFloatRun = kReduceFloatRun;
constexpr std::int64_t kColumnBlock = kReduceColumnBlock;
template <Kind K> constexpr float identity()
{
    return reduceIdentity<K>();
}

// x != x holds only for NaN, so a NaN input replaces acc. It then stays, because later comparisons
// with a NaN acc are false: for Max, 1, NaN, 5 gives NaN. center matters only for
// SumSquaredDeviation.
template <Kind K> VM_INLINE float fold(float acc, float x, float center)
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

// Eight float lanes as a GCC vector: plain x86-64 lowers it to SSE pairs, the AVX2 variant to one
// register, so the reductions vectorise whatever the auto-vectoriser makes of NaN-aware selects.
typedef float Lanes __attribute__((vector_size(32)));

// The lane form of fold. Comparisons give a mask per lane, hence | rather than ||, and ?: selects
// lane by lane.
template <Kind K> VM_INLINE Lanes foldLanes(Lanes acc, Lanes x, Lanes center)
{
    if constexpr (K == Kind::Sum) {
        return acc + x;
    } else if constexpr (K == Kind::SumSquaredDeviation) {
        const Lanes d = x - center;
        return acc + d * d;
    } else if constexpr (K == Kind::Max) {
        return ((x > acc) | (x != x)) ? x : acc;
    } else {
        return ((x < acc) | (x != x)) ? x : acc;
    }
}

// memcpy allows p to have any alignment; dereferencing it as a Lanes pointer would assume 32
// bytes.
VM_INLINE Lanes loadLanes(const float *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One contiguous run in four vectors of lanes; sums fold into double every kFloatRun elements.
// Max or min of a run: plain compare-selects (single max/min instructions) on eight accumulators,
// with NaN tracked on the side; any NaN makes the result NaN.
template <Kind K> VM_INLINE float extremeRun(const float *q, std::int64_t m)
{
    typedef int Mask __attribute__((vector_size(32)));
    auto pick = [](Lanes acc, Lanes x) {
        if constexpr (K == Kind::Max)
            return x > acc ? x : acc;
        else
            return x < acc ? x : acc;
    };
    Lanes a[8];
    // Adding a scalar to a zero vector copies it into every lane.
    for (Lanes &v : a)
        v = Lanes{} + identity<K>();
    Mask nan = {};
    std::int64_t i = 0;
    for (; i + 64 <= m; i += 64)
        for (int k = 0; k < 8; ++k) {
            const Lanes x = loadLanes(q + i + 8 * k);
            a[k] = pick(a[k], x);
            // pick drops a NaN x, since its comparison is false and acc is kept. This mask is then
            // the only trace of it, so each load that goes through pick must also be recorded
            // here.
            nan |= x != x;
        }
    for (; i + 8 <= m; i += 8) {
        const Lanes x = loadLanes(q + i);
        a[0] = pick(a[0], x);
        nan |= x != x;
    }
    // Joins the eight accumulators pairwise, then the vector with itself, swapping halves,
    // quarters and neighbours. For a maximum over lanes 0 to 7 holding 0 to 7, lane 0 becomes 4,
    // then 6, then 7, so all[0] is the answer.
    Lanes all = pick(pick(pick(a[0], a[1]), pick(a[2], a[3])), pick(pick(a[4], a[5]), pick(a[6], a[7])));
    all = pick(all, __builtin_shufflevector(all, all, 4, 5, 6, 7, 0, 1, 2, 3));
    all = pick(all, __builtin_shufflevector(all, all, 2, 3, 0, 1, 6, 7, 4, 5));
    all = pick(all, __builtin_shufflevector(all, all, 1, 0, 3, 2, 5, 4, 7, 6));
    float run = all[0];
    bool anyNan = false;
    for (int j = 0; j < 8; ++j)
        anyNan |= nan[j] != 0;
    // The last m % 8 elements go through the NaN-aware fold, so a NaN here survives in run without
    // the mask.
    for (; i < m; ++i)
        run = fold<K>(run, q[i], 0.0f);
    return anyNan ? std::numeric_limits<float>::quiet_NaN() : run;
}

// One contiguous run in four vectors of lanes; sums fold into double every kFloatRun elements.
template <Kind K> VM_INLINE double reduceRunBody(const float *p, std::int64_t n, float center)
{
    // An empty run returns the identity: −infinity for Max, +infinity for Min, 0 for the sums.
    // Between pieces the NaN-aware fold is needed, or a NaN found in one piece would be lost in
    // the next.
    if constexpr (K == Kind::Max || K == Kind::Min) {
        float run = identity<K>();
        for (std::int64_t start = 0; start < n; start += kFloatRun)
            run = fold<K>(run, extremeRun<K>(p + start, std::min(kFloatRun, n - start)), 0.0f);
        return run;
    } else {
        // Float sums lose small terms as they grow, so each restarts after kFloatRun elements and
        // is added to a double. n = 5000 gives pieces of 2048, 2048 and 904; the last is 28 steps
        // of 32 and one of 8.
        double total = 0.0;
        const Lanes c = Lanes{} + center;
        for (std::int64_t start = 0; start < n; start += kFloatRun) {
            const std::int64_t m = std::min(kFloatRun, n - start);
            const float *q = p + start;
            // Four independent accumulators keep each addition from waiting on the one just before
            // it.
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

// The vector loop only finds the block that holds a match and leaves i at its start; the scalar
// loop then finds the exact position, or searches the last n % 8 elements. With n = 20 and the
// first match at 13, it stops at i = 8 and the scalar loop returns 13.
VM_INLINE std::int64_t firstIndexOfBody(const float *row, std::int64_t n, float target)
{
    typedef int Mask __attribute__((vector_size(32)));
    // NaN equals nothing, itself included, so a NaN target needs the x != x test instead of
    // equality.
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

template <Kind K>
VM_INLINE void reduceRowsBody(const float *data, std::int64_t n, std::int64_t r0, std::int64_t r1,
                              const double *centers, double *out)
{
    // out and centers are indexed by the absolute row, not from r0, so callers working on separate
    // row ranges can pass the same arrays.
    for (std::int64_t r = r0; r < r1; ++r)
        out[r] = reduceRunBody<K>(data + r * n, n, centers ? static_cast<float>(centers[r]) : 0.0f);
}

// c1 − c0 must not exceed kColumnBlock, the size of the stack arrays, and is not checked. centers
// is indexed by absolute column but acc from 0. acc is folded into, so it must hold the identity
// or an earlier partial result on entry.
template <Kind K>
VM_INLINE void reduceColumnsBody(const float *slab, std::int64_t inner, std::int64_t r0, std::int64_t r1,
                                 std::int64_t c0, std::int64_t c1, const double *centers, double *acc)
{
    const std::int64_t width = c1 - c0;
    float lanes[kColumnBlock];
    float center[kColumnBlock];
    for (std::int64_t j = 0; j < width; ++j)
        center[j] = centers ? static_cast<float>(centers[c0 + j]) : 0.0f;
    // Each float accumulator takes at most 256 rows before it is folded into the double acc: rows
    // 0 to 600 go as 256, 256 and 88.
    for (std::int64_t start = r0; start < r1; start += 256) {
        const std::int64_t stop = std::min(r1, start + 256);
        for (std::int64_t j = 0; j < width; ++j)
            lanes[j] = identity<K>();
        for (std::int64_t r = start; r < stop; ++r) {
            // Going row by row reads memory in order and updates the columns side by side, where
            // finishing one column at a time would stride by inner.
            const float *row = slab + r * inner + c0;
            for (std::int64_t j = 0; j < width; ++j)
                lanes[j] = fold<K>(lanes[j], row[j], center[j]);
        }
        for (std::int64_t j = 0; j < width; ++j)
            acc[j] = reduceCombine<K>(acc[j], lanes[j]);
    }
}

} // namespace

// The kernel templates that follow are defined only here, so other sources link only against the
// kinds listed through VM_INSTANTIATE; a new ReduceKind needs a line there as well as its own
// branch in fold and foldLanes, whose final else is Min.
VM_KERNEL_VARIANTS(std::int64_t, firstIndexOf, (const float *row, std::int64_t n, float target),
                   (row, n, target), firstIndexOfBody)
VM_TEMPLATE_KERNEL_VARIANTS(template <Kind K>, double, reduceRun,
                            (const float *p, std::int64_t n, float center), <K>(p, n, center), reduceRunBody)
// Short rows in one call, not one call per row.
VM_TEMPLATE_KERNEL_VARIANTS(template <Kind K>, void, reduceRows,
                            (const float *data, std::int64_t n, std::int64_t r0, std::int64_t r1,
                             const double *centers, double *out),
                            <K>(data, n, r0, r1, centers, out), reduceRowsBody)
VM_TEMPLATE_KERNEL_VARIANTS(template <Kind K>, void, reduceColumns,
                            (const float *slab, std::int64_t inner, std::int64_t r0, std::int64_t r1,
                             std::int64_t c0, std::int64_t c1, const double *centers, double *acc),
                            <K>(slab, inner, r0, r1, c0, c1, centers, acc), reduceColumnsBody)

#define VM_INSTANTIATE(K)                                                                                    \
    template double reduceRun<K>(const float *, std::int64_t, float);                                        \
    template void reduceRows<K>(const float *, std::int64_t, std::int64_t, std::int64_t, const double *,     \
                                double *);                                                                   \
    template void reduceColumns<K>(const float *, std::int64_t, std::int64_t, std::int64_t, std::int64_t,    \
                                   std::int64_t, const double *, double *);
VM_INSTANTIATE(Kind::Sum)
VM_INSTANTIATE(Kind::SumSquaredDeviation)
VM_INSTANTIATE(Kind::Max)
VM_INSTANTIATE(Kind::Min)
#undef VM_INSTANTIATE

} // namespace vm::tensor::kernels
