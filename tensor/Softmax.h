#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// exp(x − max) / Σ exp(x − max) along `axis` (negative counts from the end), computed in float32;
// float arrays keep their type.
Array softmax(const Array &x, int axis = -1);

} // namespace vm::tensor
