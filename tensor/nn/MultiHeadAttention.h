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
    // Whether prepareWeights may join the three input projections into one (see
    // MultiHeadAttention::joinInputProjections).
    bool joinableInputProjections = false;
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
    // valueInputDims) → (batch, Lq, outputDims). mask may be a null array. With a residual (of the
    // output's shape) it returns residual + the attention, the sum folded into out_proj.
    Array operator()(const Array &queries, const Array &keys, const Array &values, const Array &mask = {},
                     const Array &residual = {}) const;

    // Stacks the weights (and biases) of query_proj, key_proj and value_proj into one matrix and
    // makes the three parameters row views of it, so that self-attention (queries, keys and
    // values the same array) projects in one product instead of three; the parameters keep their
    // keys, shapes and values and no second copy is held. Returns false, changing nothing, unless
    // all three are unquantised Linear layers of one input width and element type, with biases on
    // all or none. A later update() or quantisation simply brings back the three products.
    bool joinInputProjections();
    // Whether the three input projections are the views made by joinInputProjections now.
    bool inputProjectionsJoined() const;
    // The stacked weights while inputProjectionsJoined(), else null.
    Array joinedWeight() const { return inputProjectionsJoined() ? joinedWeight_ : Array(); }

    int heads;
    std::shared_ptr<LinearLayer> queryProjection, keyProjection, valueProjection, outProjection;
    bool joinable = false;

private:
    Array joinedWeight_, joinedBias_; // (query + key + value widths, in) and its bias, or null
};

// Joins the input projections of every MultiHeadAttention in the tree built with
// joinableInputProjections (see joinInputProjections). Returns how many were joined.
int joinInputProjections(Module &module);

} // namespace vm::nn
