#pragma once

// Internal: the float32 softmax row of attention and of the softmax operation.

#include <cstdint>

namespace vm::tensor::kernels {

// s[j] = exp(scale · s[j] + mask[j] − max) for j < n (mask may be null), returning the sum of the
// new values; max is taken over scale · s + mask. The division is left to the caller, who can fold
// it into what follows. With AVX-512 the row is read twice and written once, and the exponential
// is rebuilt with a scale instruction instead of exponent bit arithmetic and its range selects;
// other levels run kernels::expShiftedRow. Results below the float range are 0 (a key masked with
// −∞ gets no weight), NaN stays NaN.
float exponentiateRow(float *s, std::int64_t n, float scale, const float *mask);

} // namespace vm::tensor::kernels
