#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// 2-D convolution of a channels-last input (batch, height, width, in) with weights
// (out, kernel height, kernel width, in), the same stride on both axes, `padding` zeros on every
// side, dilation 1 and one group. `bias` (out values) may be a null array. Output:
// (batch, (height + 2·padding − kernel height) / stride + 1, ... width ..., out). Computed in
// float32; the result has the promoted type of input and weights.
Array conv2d(const Array &input, const Array &weight, const Array &bias = {}, int stride = 1, int padding = 0);

} // namespace vm::tensor
