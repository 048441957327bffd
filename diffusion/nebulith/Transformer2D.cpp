/*
 * Turns an image-shaped feature map into a token row, runs it through a stack of transformer
 * blocks and folds it back. Transformer2D checks the shapes, normalises, flattens and projects,
 * then hands the tokens and the same encoder states to each block in turn; a TransformerBlock adds
 * self-attention, cross-attention and feed-forward results to its running value. Widths stay at
 * the channel count between blocks, so the residual sums line up.
 */
#include "diffusion/nebulith/Transformer2D.h"

#include "tensor/Activations.h"
#include "tensor/Ops.h"

namespace vm::nebulith {

using nn::Array;

TransformerBlock::TransformerBlock(std::int64_t channels, int heads, std::int64_t memoryDims)
    : norm1(std::make_shared<nn::LayerNorm>(channels)),
      attn1(std::make_shared<nn::MultiHeadAttention>(channels, heads,
                                                     nn::MultiHeadAttentionOptions{.outputBias = true})),
      norm2(std::make_shared<nn::LayerNorm>(channels)),
      attn2(std::make_shared<nn::MultiHeadAttention>(
          channels, heads, nn::MultiHeadAttentionOptions{.keyInputDims = memoryDims, .outputBias = true})),
      norm3(std::make_shared<nn::LayerNorm>(channels)),
      linear1(std::make_shared<nn::Linear>(channels, 4 * channels)),
      linear2(std::make_shared<nn::Linear>(channels, 4 * channels)),
      linear3(std::make_shared<nn::Linear>(4 * channels, channels))
{
    registerChild("norm1", norm1);
    registerChild("attn1", attn1);
    registerChild("norm2", norm2);
    registerChild("attn2", attn2);
    registerChild("norm3", norm3);
    registerChild("linear1", linear1);
    registerChild("linear2", linear2);
    registerChild("linear3", linear3);
}

Array TransformerBlock::operator()(const Array &x0, const Array &memory, const Array &attentionMask,
                                   const Array &memoryMask) const
{
    // Pre-norm form: each part reads a normalised copy while x itself is only added to, so the
    // unnormalised sum runs through the whole block.
    Array x = x0;
    Array y = (*norm1)(x);
    x = x + (*attn1)(y, y, y, attentionMask);
    y = (*norm2)(x);
    // Image tokens ask, the text supplies keys and values, so the number of image tokens is kept
    // whatever the text length.
    x = x + (*attn2)(y, memory, memory, memoryMask);
    y = (*norm3)(x);
    Array hidden;
    {
        // Gated GELU; each wide temporary is released as soon as it has been used.
        const Array gate = (*linear2)(y);
        hidden = tensor::gatedGelu((*linear1)(y), gate);
    }
    // Drops this function's handle on the normalised tokens before the last projection.
    y = Array();
    return x + (*linear3)(hidden);
}

Transformer2D::Transformer2D(std::int64_t channels, int heads, std::int64_t depth, std::int64_t memoryDims)
    : norm(std::make_shared<nn::GroupNorm>(kGroups, channels)),
      projectIn(std::make_shared<nn::Linear>(channels, channels)),
      projectOut(std::make_shared<nn::Linear>(channels, channels)), m_channels(channels), m_memoryDims(memoryDims)
{
    for (std::int64_t i = 0; i < depth; ++i)
        transformerBlocks.push_back(std::make_shared<TransformerBlock>(channels, heads, memoryDims));
    registerChild("norm", norm);
    registerChild("proj_in", projectIn);
    registerList("transformer_blocks", transformerBlocks);
    registerChild("proj_out", projectOut);
}

Array Transformer2D::operator()(const Array &x, const Array &memory, const Array &attentionMask,
                                const Array &memoryMask) const
{
    if (x.ndim() != 4 || x.dim(-1) != m_channels)
        throw tensor::Error("Transformer2D: expected (batch, height, width, " + std::to_string(m_channels) +
                            ") input, got " + tensor::shapeString(x.shape()));
    // Cross-attention pairs row with row, so memory needs the batch size of x.
    if (memory.ndim() != 3 || memory.dim(0) != x.dim(0) || memory.dim(-1) != m_memoryDims)
        throw tensor::Error("Transformer2D: expected (" + std::to_string(x.dim(0)) + ", tokens, " +
                            std::to_string(m_memoryDims) + ") encoder states, got " +
                            tensor::shapeString(memory.shape()));
    const std::int64_t batch = x.dim(0), height = x.dim(1), width = x.dim(2);
    // Positions go row after row: a 64 × 64 map becomes 4096 tokens, and pixel (2, 5) is token
    // 133.
    Array y = tensor::reshape((*norm)(x), {batch, height * width, m_channels});
    y = (*projectIn)(y);
    for (const auto &block : transformerBlocks)
        y = (*block)(y, memory, attentionMask, memoryMask);
    y = (*projectOut)(y);
    // The same order undoes the flattening; the input is added as it came, before normalisation.
    return tensor::reshape(y, {batch, height, width, m_channels}) + x;
}

} // namespace vm::nebulith
