#pragma once

#include "tensor/nn/Layers.h"

namespace vm::nebulith {

// conv(upsampleNearest(x, 2)) for the upsampling convolutions of the UNet and the autoencoder.
// After a nearest ×2 upsampling, each of the four output pixels of a 2 × 2 square sees only a
// 2 × 2 neighbourhood of the input, with the 3 × 3 kernel's taps summed accordingly; so a
// 3 × 3, stride 1, padding 1 convolution is computed as four 2 × 2 convolutions at the input's
// resolution, interleaved. That is 4/9 of the work, and the four-times-larger upsampled image
// is never built. Other convolutions take the plain path. x: (batch, height, width, in).
nn::Array upsampleAndConvolve(const nn::Conv2d &conv, const nn::Array &x);

} // namespace vm::nebulith
