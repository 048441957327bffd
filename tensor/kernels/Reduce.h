#pragma once

// Internal: the run kernels behind the reductions (tensor/Reduce.cpp), built for each instruction
// set through Dispatch.h. Sums accumulate in float32 runs of kReduceFloatRun elements folded into
// double; maxima and minima propagate NaN.

#include <cstdint>
#include <limits>

namespace vm::tensor::kernels {

enum class ReduceKind { Sum, SumSquaredDeviation, Max, Min };

inline constexpr std::int64_t kReduceFloatRun = 2048;   // float32 accumulation run before double
inline constexpr std::int64_t kReduceColumnBlock = 128; // most columns reduceColumns takes at once

template <ReduceKind K> constexpr float reduceIdentity()
{
    if constexpr (K == ReduceKind::Max)
        return -std::numeric_limits<float>::infinity();
    else if constexpr (K == ReduceKind::Min)
        return std::numeric_limits<float>::infinity();
    else
        return 0.0f;
}

// Folds one piece's result into the running result.
template <ReduceKind K> inline double reduceCombine(double acc, double x)
{
    if constexpr (K == ReduceKind::Max)
        return (x > acc || x != x) ? x : acc;
    else if constexpr (K == ReduceKind::Min)
        return (x < acc || x != x) ? x : acc;
    else
        return acc + x;
}

// One run of n elements; center is subtracted for SumSquaredDeviation.
template <ReduceKind K> double reduceRun(const float *p, std::int64_t n, float center);
// Rows [r0, r1) of length n, out[r] each (centers[r] may be given, or null).
template <ReduceKind K>
void reduceRows(const float *data, std::int64_t n, std::int64_t r0, std::int64_t r1, const double *centers,
                double *out);
// Columns [c0, c1) (at most kReduceColumnBlock) of rows [r0, r1) of an (n, inner) slab, folded
// into acc[c1 - c0].
template <ReduceKind K>
void reduceColumns(const float *slab, std::int64_t inner, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                   std::int64_t c1, const double *centers, double *acc);

// Index of the first element equal to target (the first NaN when target is NaN), n if none.
std::int64_t firstIndexOf(const float *row, std::int64_t n, float target);

} // namespace vm::tensor::kernels
