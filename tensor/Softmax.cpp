/*
 * Normalises an array along one axis by moving that axis last, scaling each row in place in a
 * float32 working copy on the pool's threads, then restoring the axis order and the result type.
 */
#include "tensor/Softmax.h"

#include "tensor/NnCommon.h"
#include "tensor/ThreadPool.h"
#include "tensor/kernels/SoftmaxRow.h"

#include <algorithm>

namespace vm::tensor {

Array softmax(const Array &x, int axis)
{
    nnk::requireArray(x, "softmax", "input");
    if (x.ndim() == 0)
        throw Error("softmax: a scalar has no axis");
    const int ax = normalizeAxis(axis, x.ndim());
    const Dtype resultType = nnk::floatResultType(x.dtype());
    const int last = x.ndim() - 1;
    // The kernel works on rows: bring the axis to the end, and back afterwards.
    Array moved = ax == last ? x : swapAxes(x, ax, last);
    // The rows are overwritten below, so they need storage that the input does not share.
    Array out = copy(astype(moved, Dtype::Float32));
    const std::int64_t n = out.shape().back();
    const std::int64_t rows = n == 0 ? 0 : out.size() / n;
    float *data = out.mutableData<float>();
    // Aims at about 16384 elements per chunk: n = 1000 gives 16 rows, and n above 16384 gives one.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(n, 1));
    parallelFor(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            float *row = data + r * n;
            const float inv = 1.0f / kernels::exponentiateRow(row, n, 1.0f, nullptr);
            for (std::int64_t j = 0; j < n; ++j)
                row[j] *= inv;
        }
    });
    if (ax != last)
        out = contiguous(swapAxes(out, ax, last));
    return astype(out, resultType);
}

} // namespace vm::tensor
