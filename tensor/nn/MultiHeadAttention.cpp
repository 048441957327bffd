#include "tensor/nn/MultiHeadAttention.h"

#include "tensor/Attention.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"

#include <cmath>

namespace vm::nn {

MultiHeadAttention::MultiHeadAttention(std::int64_t dims, int heads_, const MultiHeadAttentionOptions &o)
    : heads(heads_)
{
    if (heads <= 0 || dims % heads != 0)
        throw tensor::Error("MultiHeadAttention: " + std::to_string(dims) + " features do not split into " +
                            std::to_string(heads) + " heads");
    const std::int64_t queryIn = o.queryInputDims ? o.queryInputDims : dims;
    const std::int64_t keyIn = o.keyInputDims ? o.keyInputDims : dims;
    const std::int64_t valueIn = o.valueInputDims ? o.valueInputDims : keyIn;
    const std::int64_t valueDims = o.valueDims ? o.valueDims : dims;
    const std::int64_t outputDims = o.outputDims ? o.outputDims : dims;
    if (valueDims % heads != 0)
        throw tensor::Error("MultiHeadAttention: value width " + std::to_string(valueDims) +
                            " does not split into " + std::to_string(heads) + " heads");
    queryProjection = std::make_shared<Linear>(queryIn, dims, o.queryBias);
    keyProjection = std::make_shared<Linear>(keyIn, dims, o.keyBias);
    valueProjection = std::make_shared<Linear>(valueIn, valueDims, o.valueBias);
    outProjection = std::make_shared<Linear>(valueDims, outputDims, o.outputBias);
    registerChild("query_proj", queryProjection);
    registerChild("key_proj", keyProjection);
    registerChild("value_proj", valueProjection);
    registerChild("out_proj", outProjection);
}

Array MultiHeadAttention::operator()(const Array &queries, const Array &keys, const Array &values,
                                     const Array &mask) const
{
    Array q = (*queryProjection)(queries);
    Array k = (*keyProjection)(keys);
    Array v = (*valueProjection)(values);
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.shape().back() / heads));
    // A layer whose weights were loaded for half-precision products computes its attention the
    // same way: bfloat16 operands are what asks the attention for it.
    const auto *linear = dynamic_cast<const Linear *>(queryProjection.get());
    if (linear && linear->weight.dtype() == tensor::Dtype::BFloat16 &&
        tensor::halfCompute() != tensor::HalfCompute::Float32) {
        q = tensor::astype(q, tensor::Dtype::BFloat16);
        k = tensor::astype(k, tensor::Dtype::BFloat16);
        v = tensor::astype(v, tensor::Dtype::BFloat16);
    }
    return (*outProjection)(tensor::scaledDotProductAttention(q, k, v, heads, scale, mask));
}

} // namespace vm::nn
