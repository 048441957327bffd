#pragma once

// Internal: the row kernels behind the normalisations (tensor/Normalization.cpp), built for each
// instruction set through Dispatch.h. Float32 rows, on the calling thread.

#include <cstdint>

namespace vm::tensor::kernels {

// y = (x − mean) / sqrt(variance + eps) · scale + bias over each of `rows` rows of d values.
void layerNormRows(const float *x, float *y, std::int64_t rows, std::int64_t d, const float *scale,
                   const float *bias, float eps);
// Adds per-channel sums of x (rows × channels) over the rows into acc (float, then the caller
// widens): centred on `centre` and squared when `squares` is set.
void channelSums(const float *x, std::int64_t rows, std::int64_t channels, const float *centre, bool squares,
                 float *acc);
// y = x · a + b per channel over rows × channels, then y · sigmoid(y) when `silu` is set.
void scaleShift(const float *x, float *y, std::int64_t rows, std::int64_t channels, const float *a,
                const float *b, bool silu);

} // namespace vm::tensor::kernels
