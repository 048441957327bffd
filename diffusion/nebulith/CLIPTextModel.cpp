/*
 * Turns a matrix of token ids into one vector per token and one pooled vector per row. The ids are
 * checked first, so malformed, overlong or out-of-vocabulary input comes back as an error value
 * before an embedding lookup is made. Token and position embeddings are then summed and sent
 * through the layers in order, each taking the previous layer's output and the same causal mask.
 * Under that mask a position draws only on itself and earlier positions, so the vector at the end
 * token has taken in the prompt up to there, and pooling reads that one.
 */
#include "diffusion/nebulith/CLIPTextModel.h"
#include <QCoreApplication>

#include "tensor/Activations.h"
#include "tensor/Ops.h"

namespace vm::nebulith {

namespace {

constexpr float kLayerNormEpsilon = 1e-5f;

} // namespace

QString TextEncoderError::message() const
{
    // Each arg call fills the lowest-numbered marker still open, so count has to come before
    // limit.
    switch (kind) {
    case Kind::malformedTokens:
        return QCoreApplication::translate(
            "vm::CLIPTextModel",
            "The text encoder needs a matrix of 32-bit token ids with at least one token per row.");
    case Kind::tooManyTokens:
        return QCoreApplication::translate(
                   "vm::CLIPTextModel",
                   "The prompt is too long: it has %1 tokens, and the text encoder reads at most %2.")
            .arg(count)
            .arg(limit);
    case Kind::unknownToken:
        return QCoreApplication::translate(
                   "vm::CLIPTextModel",
                   "The prompt holds the token id %1, which the text encoder's vocabulary of %2 "
                   "entries does not have.")
            .arg(count)
            .arg(limit);
    }
    return QCoreApplication::translate("vm::CLIPTextModel", "The text encoder cannot read the prompt.");
}

tensor::Array createCausalMask(std::int64_t tokens, tensor::Dtype dtype)
{
    const tensor::Array indices = tensor::arange(tokens, tensor::Dtype::Int32);
    // Comparing a column of indices with a row of them broadcasts to a (tokens, tokens) matrix
    // that is true where the column index exceeds the row index. For 3 tokens, row 0 is masked at
    // 1 and 2, row 1 at 2, and row 2 nowhere.
    const tensor::Array above = tensor::less(indices.reshape({tokens, 1}), indices.reshape({1, tokens}));
    // float16 cannot hold −1e9 (it would become −infinity and turn fully masked rows into NaN).
    const double fill = dtype == tensor::Dtype::Float16 ? -60000.0 : -1e9;
    // The fill must be finite here as well: the allowed entries are 0, and 0 times infinity would
    // be NaN.
    return tensor::astype(above, dtype) * fill;
}

CLIPEncoderLayer::CLIPEncoderLayer(std::int64_t dims, std::int64_t heads, ClipActivation activation_)
    : layerNorm1(std::make_shared<nn::LayerNorm>(dims, kLayerNormEpsilon)),
      layerNorm2(std::make_shared<nn::LayerNorm>(dims, kLayerNormEpsilon)),
      attention(std::make_shared<nn::MultiHeadAttention>(
          dims, static_cast<int>(heads),
          nn::MultiHeadAttentionOptions{.queryBias = true,
                                        .keyBias = true,
                                        .valueBias = true,
                                        .outputBias = true,
                                        .joinableInputProjections = true})),
      linear1(std::make_shared<nn::Linear>(dims, 4 * dims)),
      linear2(std::make_shared<nn::Linear>(4 * dims, dims)), activation(activation_)
{
    // These names become part of the parameter keys, as in "layers.3.linear1.weight", so changing
    // one stops the matching weights from being found.
    registerChild("layer_norm1", layerNorm1);
    registerChild("layer_norm2", layerNorm2);
    registerChild("attention", attention);
    registerChild("linear1", linear1);
    registerChild("linear2", linear2);
}

tensor::Array CLIPEncoderLayer::operator()(const tensor::Array &input, const tensor::Array &mask) const
{
    tensor::Array x = input;
    tensor::Array y = (*layerNorm1)(x);
    // The un-normalised x goes in as the last argument and is what the attention result is added
    // to. No separate addition follows, so leaving it out would drop the skip connection.
    x = (*attention)(y, y, y, mask, x);

    y = (*linear1)((*layerNorm2)(x));
    // The two activations give different numbers, so the choice has to match the one the weights
    // were trained with.
    y = activation == ClipActivation::gelu ? tensor::gelu(y) : tensor::geluQuick(y);
    return linear2->addedTo(y, x);
}

CLIPTextModel::CLIPTextModel(const CLIPTextModelConfiguration &configuration)
    : tokenEmbedding(
          std::make_shared<nn::Embedding>(configuration.vocabularySize, configuration.modelDimensions)),
      positionEmbedding(
          std::make_shared<nn::Embedding>(configuration.maxLength, configuration.modelDimensions)),
      finalLayerNorm(std::make_shared<nn::LayerNorm>(configuration.modelDimensions, kLayerNormEpsilon)),
      m_configuration(configuration)
{
    for (std::int64_t i = 0; i < configuration.numLayers; ++i)
        layers.push_back(std::make_shared<CLIPEncoderLayer>(
            configuration.modelDimensions, configuration.numHeads, configuration.hiddenActivation));
    // Without a projection size textProjection stays null, and the call operator then returns the
    // pooled vector at model width.
    if (configuration.projectionDimensions)
        textProjection = std::make_shared<nn::Linear>(configuration.modelDimensions,
                                                      *configuration.projectionDimensions, false);

    registerChild("token_embedding", tokenEmbedding);
    registerChild("position_embedding", positionEmbedding);
    registerList("layers", layers);
    registerChild("final_layer_norm", finalLayerNorm);
    registerChild("text_projection", textProjection);
}

Expected<CLIPTextModelOutput, TextEncoderError> CLIPTextModel::operator()(const tensor::Array &ids) const
{
    using Kind = TextEncoderError::Kind;
    // The order matters: valid() and ndim() are tested before the dimensions are read. Requiring
    // at least one row and one token also gives min and max below something to work on.
    if (!ids.valid() || ids.ndim() != 2 || ids.dtype() != tensor::Dtype::Int32 || ids.dim(0) < 1 ||
        ids.dim(1) < 1)
        return vm::unexpected(TextEncoderError{Kind::malformedTokens});
    const std::int64_t rows = ids.dim(0);
    const std::int64_t tokens = ids.dim(1);
    // The position table has one row per position; a longer row has no position to take.
    if (tokens > m_configuration.maxLength)
        return vm::unexpected(TextEncoderError{Kind::tooManyTokens, tokens, m_configuration.maxLength});
    // The embedding lookup would read negative ids from the end of the table.
    const tensor::Array low = tensor::min(ids);
    const tensor::Array high = tensor::max(ids);
    if (low.item<std::int32_t>() < 0)
        return vm::unexpected(
            TextEncoderError{Kind::unknownToken, low.item<std::int32_t>(), m_configuration.vocabularySize});
    if (high.item<std::int32_t>() >= m_configuration.vocabularySize)
        return vm::unexpected(
            TextEncoderError{Kind::unknownToken, high.item<std::int32_t>(), m_configuration.vocabularySize});

    // The end token has the largest id, so its position is the row's argmax.
    const tensor::Array endPositions = tensor::argmax(ids, 1);

    // One (tokens, width) matrix for positions 0 to tokens − 1, broadcast over the rows by the
    // addition.
    const tensor::Array positions = (*positionEmbedding)(tensor::arange(tokens, tensor::Dtype::Int32));
    tensor::Array h = (*tokenEmbedding)(ids) + positions;
    const tensor::Array mask = createCausalMask(tokens, h.dtype());

    CLIPTextModelOutput output;
    output.hiddenStates.reserve(layers.size());
    for (const auto &layer : layers) {
        h = (*layer)(h, mask);
        // The last entry is the input of the final normalisation, so it differs from
        // lastHiddenState.
        output.hiddenStates.push_back(h);
    }
    output.lastHiddenState = (*finalLayerNorm)(h);

    // Row r's vector at token endPositions[r], gathered from the (rows · tokens, width) matrix.
    const std::int64_t width = output.lastHiddenState.dim(2);
    // Row r starts at r · tokens in the flattened matrix. With 2 rows of 77 tokens and end
    // positions 5 and 9, the indices are 5 and 77 + 9 = 86.
    const tensor::Array flatIndices = tensor::arange(rows, tensor::Dtype::Int32) * tokens + endPositions;
    output.pooled = tensor::take(output.lastHiddenState.reshape({rows * tokens, width}), flatIndices, 0);
    if (textProjection)
        output.pooled = (*textProjection)(output.pooled);
    return output;
}

} // namespace vm::nebulith
