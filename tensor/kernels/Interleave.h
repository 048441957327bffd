#pragma once

// Internal: the last step of the fused upsampling convolution (tensor/UpsampleConvolution.cpp).

#include <cstdint>

namespace vm::tensor::kernels {

// Builds rows [rowBegin, rowEnd) of the batch · height input rows of a (batch, 2·height,
// 2·width, channels) output from four parity images. parts[2a + b] is (batch, height + 1,
// width + 1, channels), and output pixel (2i + a, 2j + b) is its entry (i + a, j + b).
void interleaveParities(const float *const parts[4], std::int64_t height, std::int64_t width,
                        std::int64_t channels, std::int64_t rowBegin, std::int64_t rowEnd, float *out);

} // namespace vm::tensor::kernels
