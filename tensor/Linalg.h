#pragma once

#include "tensor/Array.h"
#include "tensor/PreparedWeights.h"

#include <span>
#include <vector>

namespace vm::tensor {

// How products with a bfloat16 operand (weights loaded in halfPrecisionWeightType()) are
// computed:
// - Float32: widened to float32, as every other product;
// - Native: both operands in bfloat16, products accumulated in float32 (oneDNN's AMX or
//   AVX512-BF16 kernels), only where the processor has native 16-bit arithmetic;
// - Emulated: the float32 operand rounded to bfloat16, then the float32 product. It computes what
//   Native computes (bfloat16 × bfloat16 products are exact in float32) up to summation order,
//   slowly, so the half-precision path's accuracy can be checked on any processor.
enum class HalfCompute { Float32, Native, Emulated };

// The mode in force: the one set, or by default Native where the processor supports it and
// Float32 elsewhere.
HalfCompute halfCompute();
// Forces a mode (benchmarks, tools and tests compare the paths). Returns false, and changes
// nothing, when Native is asked for on a processor without native bfloat16 products.
bool setHalfCompute(HalfCompute mode);
// Back to the default.
void resetHalfCompute();
// Whether this processor runs Native.
bool nativeHalfComputeAvailable();
// The 16-bit type that half-precision weights should be converted to at load: bfloat16 when
// products run in it (Native or Emulated), float16 otherwise (widened to float32 per product).
Dtype halfPrecisionWeightType();
// "float32", "bfloat16" or "bfloat16-emulated".
const char *halfComputeName(HalfCompute mode);

// Weights kept in float32 or float16 (where a file stores them) whose products should still run
// natively in bfloat16: the layers' reordered bfloat16 form is then the only copy of them in
// memory. Marks last as long as the weights' buffer; under any mode but Native they are ignored.
void markHalfProducts(const Array &weight);
// Whether products with `weight` run in bfloat16 (as halfCompute() says): weights kept in
// bfloat16, and, under Native, weights marked above.
bool asksHalfProducts(const Array &weight);

// Matrix product with NumPy semantics: (..., M, K) × (..., K, N) → (..., M, N) with the batch
// axes broadcast; a 1-D left operand is a row vector and a 1-D right operand a column vector
// (their axis is dropped from the result). Computed in float32 (float16 operands are widened;
// with a bfloat16 operand, as halfCompute() says); the result has the promoted type of the operands (integers
// give float32). Transposed views (swapAxes(x, -1, -2)) are used in place without a copy.
Array matmul(const Array &a, const Array &b);

// alpha · (a × b) + beta · c, with c broadcast to the product's shape: the bias of a linear layer
// folded into the product.
Array addmm(const Array &c, const Array &a, const Array &b, float alpha = 1.0f, float beta = 1.0f);

// x (..., in) · weightᵀ + bias, weight (out, in), bias (out) or null: a linear layer. As
// addmm(bias, x, swapAxes(weight, 0, 1)), except that with bfloat16 weights and native
// half-precision products the weights are reordered once, at their first use, into the blocked
// layout of oneDNN's 16-bit kernels, and kept for as long as they live.
Array linear(const Array &x, const Array &weight, const Array &bias = {});

// Makes now what linear derives from these weights at its first call in the current mode, and
// returns it, reusing a kept copy where it fits (see prepareConv2dWeights). Does nothing where
// linear derives nothing.
std::vector<PreparedWeights> prepareLinearWeights(const Array &weight,
                                                  std::span<const PreparedWeights> reuse = {});

} // namespace vm::tensor
