#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Element-wise activations. Float arrays keep their type (float16/bfloat16 are computed in
// float32 and stored back); other types give float32.

// x · sigmoid(x)
Array silu(const Array &x);
// The exact GELU: x · (1 + erf(x / √2)) / 2.
Array gelu(const Array &x);
// The sigmoid approximation of GELU: x · sigmoid(1.702 · x).
Array geluQuick(const Array &x);

// value · gelu(gate), the gated GELU of the transformers' feed-forward layers: one pass when both
// are float arrays of the same shape and type, otherwise multiply(value, gelu(gate)).
Array gatedGelu(const Array &value, const Array &gate);

} // namespace vm::tensor
