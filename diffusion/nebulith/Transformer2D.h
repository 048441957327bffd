#pragma once

#include "tensor/nn/MultiHeadAttention.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vm::nebulith {

// Self-attention, cross-attention over the text conditioning, and a gated GELU feed-forward part,
// each with a residual connection. Tokens (batch, tokens, c) → (batch, tokens, c).
class TransformerBlock : public nn::Module {
public:
    TransformerBlock(std::int64_t channels, int heads, std::int64_t memoryDims);
    std::string typeName() const override { return "TransformerBlock"; }

    nn::Array operator()(const nn::Array &x, const nn::Array &memory, const nn::Array &attentionMask = {},
                         const nn::Array &memoryMask = {}) const;

    std::shared_ptr<nn::LayerNorm> norm1;
    std::shared_ptr<nn::MultiHeadAttention> attn1;
    std::shared_ptr<nn::LayerNorm> norm2;
    std::shared_ptr<nn::MultiHeadAttention> attn2;
    std::shared_ptr<nn::LayerNorm> norm3;
    std::shared_ptr<nn::LinearLayer> linear1;
    std::shared_ptr<nn::LinearLayer> linear2;
    std::shared_ptr<nn::LinearLayer> linear3;
};

// The spatial transformer: group norm (32 groups), projection into tokens, `depth` transformer
// blocks, projection back, plus the input. Channels-last (batch, height, width, c) in and out.
class Transformer2D : public nn::Module {
public:
    // The normalisation always has this many groups, whatever the network's own group count.
    static constexpr int kGroups = 32;

    Transformer2D(std::int64_t channels, int heads, std::int64_t depth, std::int64_t memoryDims);
    std::string typeName() const override { return "Transformer2D"; }

    nn::Array operator()(const nn::Array &x, const nn::Array &memory, const nn::Array &attentionMask = {},
                         const nn::Array &memoryMask = {}) const;

    std::int64_t memoryDims() const { return m_memoryDims; }

    std::shared_ptr<nn::GroupNorm> norm;
    std::shared_ptr<nn::LinearLayer> projectIn;
    std::vector<std::shared_ptr<TransformerBlock>> transformerBlocks;
    std::shared_ptr<nn::LinearLayer> projectOut;

private:
    std::int64_t m_channels;
    std::int64_t m_memoryDims;
};

} // namespace vm::nebulith
