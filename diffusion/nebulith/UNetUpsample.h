#pragma once

#include "tensor/nn/Layers.h"

namespace vm::nebulith {

// conv(upsampleNearest(x, 2)) for the upsampling convolutions of the UNet and the autoencoder,
// through tensor::conv2dUpsampled, which never builds the upsampled image. x: (batch, height,
// width, in).
nn::Array upsampleAndConvolve(const nn::Conv2d &conv, const nn::Array &x);

} // namespace vm::nebulith
