#pragma once

// Internal to the convolutions: kernels whose taps are sums of another kernel's taps (the folded
// kernels of the upsampling convolutions), computed from the original weights without building
// the summed kernel.

#include "tensor/Array.h"
#include "tensor/kernels/Blocked.h"

#include <vector>

namespace vm::tensor::detail {

// Whether conv2dSummedTaps runs for outputs this wide (float32 on the block kernels).
bool summedTapsTaken(std::int64_t outWidth);

// conv2d(input, k_i, bias, 1, padding) in float32 for each table sums[i] (kh · kw entries), where
// k_i (out, kh, kw, in) has as its tap t the sum of the taps sums[i][t] (row-major taps) of
// `weight` (out, ·, ·, in). Requires summedTapsTaken. The kernels run in one pass, panel by panel,
// so that the weights are read from memory once for all of them.
std::vector<Array> conv2dSummedTaps(const Array &input, const Array &weight, std::int64_t kh, std::int64_t kw,
                                    const std::vector<const kernels::TapSum *> &sums, const Array &bias,
                                    int padding);

} // namespace vm::tensor::detail
