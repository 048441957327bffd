/*
 * Creates arrays filled with a constant or with evenly spaced values. The constant fills forward
 * to Array's own factories, while the arange overloads share one routine that works out the length
 * first and then each value from its index.
 */
#include "tensor/Ops.h"

#include "tensor/OpsSupport.h"

#include <cmath>

namespace vm::tensor {

using namespace ops;

// ---- creation ------------------------------------------------------------------------------------

Array zeros(const Shape &shape, Dtype dtype)
{
    return Array::zeros(shape, dtype);
}
Array ones(const Shape &shape, Dtype dtype)
{
    return Array::ones(shape, dtype);
}
Array full(const Shape &shape, double value, Dtype dtype)
{
    return Array::full(shape, value, dtype);
}
Array zerosLike(const Array &a)
{
    return Array::zeros(a.shape(), a.dtype());
}
Array onesLike(const Array &a)
{
    return Array::ones(a.shape(), a.dtype());
}

Array arange(double start, double stop, double step, Dtype dtype)
{
    if (step == 0.0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
        throw Error("arange: invalid range");
    // Rounding up keeps stop excluded: 0 to 1 by 0.3 gives ceil(3.33) = 4 values, ending at 0.9. A
    // step pointing away from stop gives a count of zero or less, hence an empty array.
    const double count = std::ceil((stop - start) / step);
    const std::int64_t n = count > 0 ? static_cast<std::int64_t>(count) : 0;
    Array values = Array::empty({n}, Dtype::Float32);
    Array exact = Array::empty({n}, Dtype::Int64);
    if (isFloating(dtype)) {
        float *p = values.mutableData<float>();
        // Multiplying by the index avoids the rounding error that repeated addition would build
        // up.
        for (std::int64_t i = 0; i < n; ++i)
            p[i] = static_cast<float>(start + static_cast<double>(i) * step);
        return castIfNeeded(values, dtype);
    }
    std::int64_t *p = exact.mutableData<std::int64_t>();
    // The cast truncates toward zero, so 0 to 2 by 0.5 gives 0, 0, 1, 1.
    for (std::int64_t i = 0; i < n; ++i)
        p[i] = static_cast<std::int64_t>(start + static_cast<double>(i) * step);
    return castIfNeeded(exact, dtype);
}

Array arange(std::int64_t count, Dtype dtype)
{
    return arange(0.0, static_cast<double>(count), 1.0, dtype);
}

} // namespace vm::tensor
