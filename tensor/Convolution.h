#pragma once

#include "tensor/Array.h"
#include "tensor/PreparedWeights.h"

#include <span>
#include <vector>

namespace vm::tensor {

// 2-D convolution of a channels-last input (batch, height, width, in) with weights
// (out, kernel height, kernel width, in), the same stride on both axes, `padding` zeros on every
// side, dilation 1 and one group. `bias` (out values) may be a null array. Output:
// (batch, (height + 2·padding − kernel height) / stride + 1, ... width ..., out). Computed in
// float32; the result has the promoted type of input and weights.
Array conv2d(const Array &input, const Array &weight, const Array &bias = {}, int stride = 1,
             int padding = 0);

// Makes now what conv2d derives from these weights at its first call in the current half-precision
// mode (bfloat16 weights reordered into the layout of the processor's native kernels), so that a
// model's load pays for it rather than its first step. Does nothing where conv2d derives nothing.
// Returns the reordered copy (none where nothing is derived), to be kept for a later run; a copy
// kept from an earlier run of the same weights, given in `reuse`, is used in place of a reorder
// where its layout is the one the kernels ask for (see PreparedWeights.h).
std::vector<PreparedWeights> prepareConv2dWeights(const Array &weight, int stride = 1, int padding = 0,
                                                  std::span<const PreparedWeights> reuse = {});

// conv2d(upsampleNearest(input, 2), weight, bias, stride, padding), as the upsampling layers of
// the UNet and the autoencoder use it. After a nearest ×2 upsampling, each of the four output
// pixels of a 2 × 2 square sees only a 2 × 2 neighbourhood of the input, with the 3 × 3 kernel's
// taps summed accordingly; so a 3 × 3, stride 1, padding 1 convolution is computed as four 2 × 2
// convolutions at the input's resolution, interleaved. That is 4/9 of the work, and the
// four-times-larger upsampled image is never built. Other convolutions take the plain path.
Array conv2dUpsampled(const Array &input, const Array &weight, const Array &bias = {}, int stride = 1,
                      int padding = 0);

// As prepareConv2dWeights, for weights that conv2dUpsampled uses: their folded kernels and what
// conv2d derives from those (a copy per folded kernel).
std::vector<PreparedWeights> prepareConv2dUpsampledWeights(const Array &weight, int stride = 1,
                                                           int padding = 0,
                                                           std::span<const PreparedWeights> reuse = {});

} // namespace vm::tensor
