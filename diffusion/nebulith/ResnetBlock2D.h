#pragma once

#include "tensor/nn/Layers.h"

#include <cstdint>
#include <memory>

namespace vm::nebulith {

// SiLU(norm(x + offset)) in one pass (tensor::groupNormSilu): the normalisation and activation that
// the residual blocks and the output heads apply back to back. `offset` is a null array or one
// value per batch entry and channel.
nn::Array normalizeAndActivate(const nn::GroupNorm &norm, const nn::Array &x, const nn::Array &offset = {});

// The residual block shared by the UNet and the autoencoder:
// conv2(SiLU(norm2(conv1(SiLU(norm1(x))) + time projection))) + shortcut(x).
// Channels-last input (batch, height, width, in) → (batch, height, width, out).
class ResnetBlock2D : public nn::Module {
public:
    // timeEmbeddingDims 0: no time projection (the autoencoder's blocks).
    ResnetBlock2D(std::int64_t inputChannels, std::int64_t outputChannels, int groups,
                  std::int64_t timeEmbeddingDims = 0);
    std::string typeName() const override { return "ResnetBlock2D"; }

    // `activatedTimeEmbedding` is SiLU(temb) (batch, T), computed once by the caller for every
    // block, or a null array. `skip`, when given, is joined after x on the channel axis first (the
    // UNet's up path); the block's input width is then x's channels plus skip's.
    nn::Array operator()(const nn::Array &x, const nn::Array &activatedTimeEmbedding = {},
                         const nn::Array &skip = {}) const;

    std::int64_t inputChannels() const { return m_inputChannels; }
    std::int64_t outputChannels() const { return m_outputChannels; }

    std::shared_ptr<nn::GroupNorm> norm1;
    std::shared_ptr<nn::Conv2d> conv1;
    std::shared_ptr<nn::LinearLayer> timeEmbedProjection; // UNet only
    std::shared_ptr<nn::GroupNorm> norm2;
    std::shared_ptr<nn::Conv2d> conv2;
    std::shared_ptr<nn::LinearLayer> convolutionShortcut; // only when the widths differ

private:
    std::int64_t m_inputChannels;
    std::int64_t m_outputChannels;
};

} // namespace vm::nebulith
