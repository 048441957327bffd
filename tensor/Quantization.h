#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Affine group quantisation of the last axis of a weight matrix. Every `groupSize` consecutive
// values along the last axis share a scale s and a bias m (their minimum): value ≈ q · s + m with
// q = round((value − m) / s) in 0 … 2^bits − 1. The q are packed into uint32 words, the first
// value in the lowest bits.
struct QuantizedArray {
    Array packed; // uint32, (..., columns · bits / 32)
    Array scales; // float32, (..., columns / groupSize)
    Array biases; // float32, (..., columns / groupSize)
    int groupSize = 0;
    int bits = 0;
};

// True when a last axis of `columns` values can be quantised with these settings: bits 2, 4 or
// 8, a group size that is a positive multiple of 32 / bits and divides the columns.
bool canQuantize(std::int64_t columns, int groupSize, int bits);

// Throws Error when canQuantize is false or w has no axis.
QuantizedArray quantize(const Array &w, int groupSize, int bits);
// float32, the original shape.
Array dequantize(const Array &packed, const Array &scales, const Array &biases, int groupSize, int bits);
inline Array dequantize(const QuantizedArray &q)
{
    return dequantize(q.packed, q.scales, q.biases, q.groupSize, q.bits);
}

// x · Wᵀ (+ bias) with W (outputs, inputs) given quantised: x (..., inputs) → (..., outputs).
// W is dequantised tile by tile into float32 and multiplied by the shared matrix product, so the
// full float32 matrix never exists. bias may be a null array. The result is float32, or x's type
// when that is a 16-bit float.
Array quantizedMatmul(const Array &x, const QuantizedArray &w, const Array &bias = {});

// Rows of a quantised table picked by integer ids: (ids..., columns), float32.
Array quantizedTake(const QuantizedArray &table, const Array &ids);

} // namespace vm::tensor
