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

} // namespace vm::tensor
