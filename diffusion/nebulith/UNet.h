#pragma once

#include "diffusion/nebulith/ConfigurationError.h"
#include "diffusion/nebulith/ModelConfigurations.h"
#include "diffusion/nebulith/ResnetBlock2D.h"
#include "diffusion/nebulith/Transformer2D.h"
#include "platform/Expected.h"
#include "tensor/Upsample.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vm::nebulith {

// linear_2(SiLU(linear_1(x))), in → out.
class TimestepEmbedding : public nn::Module {
public:
    TimestepEmbedding(std::int64_t inputDims, std::int64_t outputDims);
    std::string typeName() const override { return "TimestepEmbedding"; }
    nn::Array operator()(const nn::Array &x) const;

    std::shared_ptr<nn::LinearLayer> linear1;
    std::shared_ptr<nn::LinearLayer> linear2;
};

// One level of the UNet: resnets, optionally a spatial transformer after each, then a downsample
// (down path) or a nearest ×2 upsample and convolution (up path).
class UNetBlock2D : public nn::Module {
public:
    UNetBlock2D() = default;
    std::string typeName() const override { return "UNetBlock2D"; }

    std::vector<std::shared_ptr<ResnetBlock2D>> resnets;
    std::vector<std::shared_ptr<Transformer2D>> attentions; // empty, or one per resnet
    std::shared_ptr<nn::Conv2d> downsample;
    std::shared_ptr<nn::Conv2d> upsample;

    // Registers the children once the members are filled in.
    void registerChildren();
};

// The pooled text embedding and the size and crop numbers of SDXL-class models.
struct TextTimeConditioning {
    nn::Array textEmbedding; // (batch, features)
    nn::Array timeIds;       // (batch, k)
};

// The denoising network. Channels-last latents (batch, height, width, inputChannels) → the
// predicted noise (batch, height, width, outputChannels), computed in the element type of its
// parameters (16-bit weights are widened to float32 inside each product).
class UNetModel : public nn::Module {
public:
    // The configuration must pass validate(); the constructor throws tensor::Error otherwise, so
    // that an unchecked record can never index past its lists. Parameters start as placeholders
    // that take no memory (shapes only) until update() or randomizeParameters() fills them.
    explicit UNetModel(const UNetConfiguration &configuration);
    // Validates first and reports a bad record as the loaders do.
    static Expected<std::shared_ptr<UNetModel>, ConfigurationError> make(const UNetConfiguration &configuration);

    std::string typeName() const override { return "UNetModel"; }

    // x (batch, height, width, inputChannels); timesteps (batch) or a single value; encoder states
    // (batch, tokens, crossAttentionDimension). The masks are additive and go unchanged to every
    // spatial transformer. Text-time conditioning is ignored when the model has no add_embedding.
    // Height and width must halve exactly at every downsample. Throws tensor::Error on shapes that
    // do not fit.
    nn::Array operator()(const nn::Array &x, const nn::Array &timesteps, const nn::Array &encoderStates,
                         const nn::Array &attentionMask = {}, const nn::Array &encoderAttentionMask = {},
                         const std::optional<TextTimeConditioning> &textTime = std::nullopt) const;

    const UNetConfiguration &configuration() const { return m_configuration; }

    std::shared_ptr<nn::Conv2d> convIn;
    std::shared_ptr<nn::SinusoidalPositionalEncoding> timesteps;
    std::shared_ptr<TimestepEmbedding> timeEmbedding;
    std::shared_ptr<nn::SinusoidalPositionalEncoding> addTimeProj; // text_time models only
    std::shared_ptr<TimestepEmbedding> addEmbedding;               // text_time models only
    std::vector<std::shared_ptr<UNetBlock2D>> downBlocks;
    std::shared_ptr<ResnetBlock2D> midResnet1;
    std::shared_ptr<Transformer2D> midAttention;
    std::shared_ptr<ResnetBlock2D> midResnet2;
    std::vector<std::shared_ptr<UNetBlock2D>> upBlocks; // stored deepest level first
    std::shared_ptr<nn::GroupNorm> convNormOut;
    std::shared_ptr<nn::Conv2d> convOut;

private:
    void checkInputs(const nn::Array &x, const nn::Array &encoderStates) const;

    UNetConfiguration m_configuration;
};

// Nearest-neighbour ×scale upsampling of a channels-last (batch, height, width, channels) array,
// as the UNet's and the autoencoder's up paths use it; arrays without four axes are refused.
inline nn::Array upsampleNearest(const nn::Array &x, int scale) { return tensor::upsampleNearest(x, scale); }

// The minimum frequency of the UNet's sinusoidal encodings of `dims` features:
// e^(18.420681 / dims − 9.2103405) in 32-bit float, i.e. 10000^(2 / dims − 1).
float unetMinimumFrequency(std::int64_t dims);

} // namespace vm::nebulith
