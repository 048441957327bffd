#pragma once

#include "tensor/nn/Layers.h"

namespace vm::nn {

// Widths and bias flags of a multi-head attention layer. Zero widths take the defaults noted.
struct MultiHeadAttentionOptions {
    std::int64_t queryInputDims = 0; // dims
    std::int64_t keyInputDims = 0;   // dims
    std::int64_t valueInputDims = 0; // keyInputDims
    std::int64_t valueDims = 0;      // dims
    std::int64_t outputDims = 0;     // dims
    bool queryBias = false, keyBias = false, valueBias = false, outputBias = false;
};

// Multi-head scaled dot-product attention with children "query_proj", "key_proj", "value_proj"
// and "out_proj". Each projection's output is split into `heads` heads; scores are scaled by
// 1 / √(dims / heads), the additive mask is added before the softmax over the keys, and the heads
// are joined again before out_proj.
class MultiHeadAttention : public Module {
public:
    MultiHeadAttention(std::int64_t dims, int heads, const MultiHeadAttentionOptions &options = {});
    std::string typeName() const override { return "MultiHeadAttention"; }
    // queries (batch, Lq, queryInputDims), keys (batch, Lk, keyInputDims), values (batch, Lk,
    // valueInputDims) → (batch, Lq, outputDims). mask may be a null array.
    Array operator()(const Array &queries, const Array &keys, const Array &values, const Array &mask = {}) const;

    int heads;
    std::shared_ptr<LinearLayer> queryProjection, keyProjection, valueProjection, outProjection;
};

} // namespace vm::nn
