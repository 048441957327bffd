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

// silu(groupNorm(x + offset, ...)) in one pass over the output, as the residual blocks apply them.
// `offset` is a null array or holds one value per batch entry and channel ((batch, channels) or
// (batch, 1, ..., 1, channels)), added at every position: a time embedding folded into the
// normalisation instead of being added to the whole array first.
Array groupNormSilu(const Array &x, int groups, const Array &scale, const Array &bias, float eps,
                    const Array &offset = Array());

} // namespace vm::tensor
