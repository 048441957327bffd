/*
 * Expands each number of an array into a row of cosines and sines at log-spaced frequencies. The
 * encoding function takes its frequency table from the other function, whose checks on the feature
 * count and the frequencies thereby guard both.
 */
#include "tensor/Sinusoidal.h"

#include "tensor/NnCommon.h"

#include <cmath>

namespace vm::tensor {

std::vector<float> sinusoidalFrequencies(int dims, float minFrequency, float maxFrequency)
{
    if (dims < 2 || dims % 2 != 0)
        throw Error("sinusoidal encoding: " + std::to_string(dims) + " features are not a positive even number");
    // Negating the > test refuses NaN as well, which a plain <= 0 test would let through.
    if (!(minFrequency > 0.0f) || !(maxFrequency > 0.0f))
        throw Error("sinusoidal encoding: frequencies must be positive");
    const int half = dims / 2;
    const float logMin = std::log(minFrequency);
    const float span = std::log(maxFrequency) - logMin;
    std::vector<float> f(static_cast<std::size_t>(half));
    for (int i = 0; i < half; ++i) {
        // The weight falls from 1 to 0: dims = 8 gives 1, 2/3, 1/3, 0. With half == 1 the division
        // would be 0 / 0, so the weight is fixed at 1.
        const float oneToZero = half == 1 ? 1.0f : 1.0f - static_cast<float>(i) / static_cast<float>(half - 1);
        f[static_cast<std::size_t>(i)] = std::exp(oneToZero * span + logMin);
    }
    return f;
}

Array sinusoidalEncoding(const Array &t, int dims, float minFrequency, float maxFrequency, float scale,
                         bool cosineFirst)
{
    nnk::requireArray(t, "sinusoidal encoding", "input");
    const std::vector<float> f = sinusoidalFrequencies(dims, minFrequency, maxFrequency);
    const std::int64_t half = dims / 2;
    const std::vector<float> values = astype(t, Dtype::Float32).toVector<float>();
    std::vector<float> out(values.size() * static_cast<std::size_t>(dims));
    for (std::size_t n = 0; n < values.size(); ++n) {
        // Value n owns dims consecutive floats, which is the layout of the input shape with dims
        // appended.
        float *row = out.data() + n * static_cast<std::size_t>(dims);
        float *cosines = cosineFirst ? row : row + half;
        float *sines = cosineFirst ? row + half : row;
        for (std::int64_t i = 0; i < half; ++i) {
            const float y = values[n] * f[static_cast<std::size_t>(i)];
            cosines[i] = std::cos(y) * (scale == 1.0f ? 1.0f : scale);
            sines[i] = std::sin(y) * (scale == 1.0f ? 1.0f : scale);
        }
    }
    Shape shape = t.shape();
    shape.push_back(dims);
    return astype(Array::fromVector(out, shape), nnk::floatResultType(t.dtype()));
}

} // namespace vm::tensor
