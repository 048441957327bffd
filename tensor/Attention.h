#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Multi-head scaled dot-product attention on token-major arrays, without moving the heads:
//   queries (batch, queryTokens, heads · d), keys (batch, keyTokens, heads · d),
//   values (batch, keyTokens, heads · dv)  →  (batch, queryTokens, heads · dv).
// Head h uses features [h·d, (h + 1)·d) of queries and keys and [h·dv, (h + 1)·dv) of values.
// Per head: softmax(scale · q·kᵀ + mask) · v, the softmax over the keys. `mask` is additive and
// broadcasts to (batch, heads, queryTokens, keyTokens) (for example (queryTokens, keyTokens));
// it may be a null array.
//
// Computed in float32 in blocks of queries, each block's scores, softmax and product with the
// values done together, so that memory grows with the token count and not with its square. The
// result has the promoted type of the three inputs.
Array scaledDotProductAttention(const Array &queries, const Array &keys, const Array &values, int heads,
                                float scale, const Array &mask = {});

} // namespace vm::tensor
