#pragma once

// Internal: unpacking of quantised rows (tensor/Quantization.cpp), built for each instruction set
// through Dispatch.h.

#include <cstdint>

namespace vm::tensor::kernels {

// Unpacks `count` values (a multiple of 32 / bits, and of groupSize) of `bits` each from packed
// 32-bit words and applies each group's scale and bias.
void dequantizeRow(const std::uint32_t *packed, const float *scales, const float *biases, std::int64_t count,
                   int groupSize, int bits, float *out);

} // namespace vm::tensor::kernels
