#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Matrix product with NumPy semantics: (..., M, K) × (..., K, N) → (..., M, N) with the batch
// axes broadcast; a 1-D left operand is a row vector and a 1-D right operand a column vector
// (their axis is dropped from the result). Computed in float32 (float16/bfloat16 operands are
// widened); the result has the promoted type of the operands (integers give float32).
// Transposed views (swapAxes(x, -1, -2)) are used in place without a copy.
Array matmul(const Array &a, const Array &b);

// alpha · (a × b) + beta · c, with c broadcast to the product's shape: the bias of a linear layer
// folded into the product.
Array addmm(const Array &c, const Array &a, const Array &b, float alpha = 1.0f, float beta = 1.0f);

} // namespace vm::tensor
