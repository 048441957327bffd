#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Normalisation over the last axis: (x − mean) / √(variance + eps) · scale + bias, with the
// population variance. scale and bias (extent of the last axis) may be null arrays. Computed in
// float32; float arrays keep their type.
Array layerNorm(const Array &x, const Array &scale, const Array &bias, float eps);

// Group normalisation of a channels-last array (batch, ..., channels): the channels are cut into
// `groups` consecutive groups of equal size, and mean and variance are taken per batch entry over
// all positions and the group's channels. scale and bias are per channel and may be null arrays.
Array groupNorm(const Array &x, int groups, const Array &scale, const Array &bias, float eps);

} // namespace vm::tensor
