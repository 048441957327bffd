#pragma once

#include "diffusion/nebulith/ModelConfigurations.h"
#include "platform/Expected.h"
#include "tensor/nn/Layers.h"
#include "tensor/nn/MultiHeadAttention.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace vm::nebulith {

// Why rows of token ids cannot be encoded.
struct TextEncoderError {
    enum class Kind {
        malformedTokens, // not a (rows, tokens) matrix of 32-bit ids with at least one token
        tooManyTokens,   // count: the row length; limit: the position table's rows
        unknownToken,    // count: the id; limit: the vocabulary size
    };

    Kind kind = Kind::malformedTokens;
    std::int64_t count = 0;
    std::int64_t limit = 0;

    QString message() const;
    bool operator==(const TextEncoderError &) const = default;
};

// The additive causal mask for `tokens` tokens: 0 on and below the diagonal, a large negative
// number above it (−60000 for float16, which holds it; −1e9 otherwise), in `dtype`.
tensor::Array createCausalMask(std::int64_t tokens, tensor::Dtype dtype);

// One pre-normalised transformer layer: self-attention, then a two-layer feed-forward part, each
// added back onto its input.
class CLIPEncoderLayer : public nn::Module {
public:
    CLIPEncoderLayer(std::int64_t dims, std::int64_t heads, ClipActivation activation);
    std::string typeName() const override { return "CLIPEncoderLayer"; }
    // x (rows, tokens, dims) with an additive mask (tokens, tokens) → (rows, tokens, dims).
    tensor::Array operator()(const tensor::Array &x, const tensor::Array &mask) const;

    std::shared_ptr<nn::LayerNorm> layerNorm1;
    std::shared_ptr<nn::LayerNorm> layerNorm2;
    std::shared_ptr<nn::MultiHeadAttention> attention;
    std::shared_ptr<nn::LinearLayer> linear1;
    std::shared_ptr<nn::LinearLayer> linear2;
    ClipActivation activation;
};

// What one call of the text encoder gives.
struct CLIPTextModelOutput {
    // (rows, projection or model width): the final output at each row's end token, projected
    // when the model has a projection.
    tensor::Array pooled;
    // (rows, tokens, model width), after the final normalisation.
    tensor::Array lastHiddenState;
    // Every layer's output in order, before the final normalisation; one per layer.
    std::vector<tensor::Array> hiddenStates;
};

// The CLIP text encoder: token and position embeddings, a stack of causal CLIPEncoderLayers and a
// final normalisation, with an optional projection of the pooled vector. Parameters start as
// placeholders; the loader fills them with update() under keys such as
// "layers.3.attention.query_proj.weight". It computes in the element type of its weights. Calls
// do not change the model, so several may run at once.
class CLIPTextModel : public nn::Module {
public:
    // The configuration must have passed validate().
    explicit CLIPTextModel(const CLIPTextModelConfiguration &configuration);
    std::string typeName() const override { return "CLIPTextModel"; }

    // Token ids (rows, tokens) of type int32 → the three outputs. Each row is pooled at its
    // largest id, which is the end token's position as long as the end token has the largest id
    // of the vocabulary (padding after it with 0 does not move it; ties take the first). Rows
    // longer than the position table and ids outside the vocabulary are refused.
    Expected<CLIPTextModelOutput, TextEncoderError> operator()(const tensor::Array &ids) const;

    const CLIPTextModelConfiguration &configuration() const { return m_configuration; }

    std::shared_ptr<nn::EmbeddingLayer> tokenEmbedding;
    std::shared_ptr<nn::EmbeddingLayer> positionEmbedding;
    std::vector<std::shared_ptr<CLIPEncoderLayer>> layers;
    std::shared_ptr<nn::LayerNorm> finalLayerNorm;
    std::shared_ptr<nn::LinearLayer> textProjection; // null without a projection

private:
    CLIPTextModelConfiguration m_configuration;
};

} // namespace vm::nebulith
