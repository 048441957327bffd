/*
 * Unpacks a layer's weight, bias, stride and padding for one combined upsample-and-convolve call.
 */
#include "diffusion/nebulith/UNetUpsample.h"

#include "tensor/Convolution.h"

namespace vm::nebulith {

nn::Array upsampleAndConvolve(const nn::Conv2d &conv, const nn::Array &x)
{
    return tensor::conv2dUpsampled(x, conv.weight, conv.bias, conv.stride, conv.padding);
}

} // namespace vm::nebulith
