#pragma once

#include "diffusion/nebulith/ConfigurationError.h"
#include "diffusion/nebulith/ModelConfigurations.h"
#include "diffusion/nebulith/ResnetBlock2D.h"
#include "platform/Expected.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vm::nebulith {

// The autoencoder's middle attention: one head over all positions, with group norm in front and
// the input added back. Channels-last (batch, height, width, c) in and out. The scores are never
// held whole: the attention runs in blocks of queries.
class Attention : public nn::Module {
public:
    Attention(std::int64_t channels, int groups);
    std::string typeName() const override { return "Attention"; }
    nn::Array operator()(const nn::Array &x) const;

    std::shared_ptr<nn::GroupNorm> groupNorm;
    std::shared_ptr<nn::LinearLayer> queryProjection;
    std::shared_ptr<nn::LinearLayer> keyProjection;
    std::shared_ptr<nn::LinearLayer> valueProjection;
    std::shared_ptr<nn::LinearLayer> outProjection;

private:
    std::int64_t m_channels;
};

// Resnets without time embedding, then an optional downsample (padded one row and column at the
// bottom and right, stride 2) or nearest ×2 upsample and convolution.
class EncoderDecoderBlock2D : public nn::Module {
public:
    EncoderDecoderBlock2D(std::int64_t inputChannels, std::int64_t outputChannels, std::int64_t resnetCount,
                          int groups, bool addDownsample, bool addUpsample);
    std::string typeName() const override { return "EncoderDecoderBlock2D"; }
    nn::Array operator()(const nn::Array &x) const;

    std::vector<std::shared_ptr<ResnetBlock2D>> resnets;
    std::shared_ptr<nn::Conv2d> downsample;
    std::shared_ptr<nn::Conv2d> upsample;
};

// The middle of encoder and decoder: resnet, attention, resnet, keyed 0, 1 and 2.
struct AutoencoderMiddle {
    std::shared_ptr<ResnetBlock2D> resnet1;
    std::shared_ptr<Attention> attention;
    std::shared_ptr<ResnetBlock2D> resnet2;
};

// Image (batch, height, width, in) → (batch, height / 2^(n−1), width / 2^(n−1), out).
class VAEncoder : public nn::Module {
public:
    VAEncoder(std::int64_t inputChannels, std::int64_t outputChannels, const std::vector<std::int64_t> &blockOutChannels,
              std::int64_t layersPerBlock, int groups);
    std::string typeName() const override { return "VAEncoder"; }
    nn::Array operator()(const nn::Array &x) const;

    std::shared_ptr<nn::Conv2d> convIn;
    std::vector<std::shared_ptr<EncoderDecoderBlock2D>> downBlocks;
    AutoencoderMiddle midBlocks;
    std::shared_ptr<nn::GroupNorm> convNormOut;
    std::shared_ptr<nn::Conv2d> convOut;
};

// Latents (batch, h, w, in) → (batch, h · 2^(n−1), w · 2^(n−1), out); layersPerBlock resnets per
// block (the autoencoder passes its own count plus one).
class VADecoder : public nn::Module {
public:
    VADecoder(std::int64_t inputChannels, std::int64_t outputChannels, const std::vector<std::int64_t> &blockOutChannels,
              std::int64_t layersPerBlock, int groups);
    std::string typeName() const override { return "VADecoder"; }
    nn::Array operator()(const nn::Array &z) const;

    std::shared_ptr<nn::Conv2d> convIn;
    AutoencoderMiddle midBlocks;
    std::vector<std::shared_ptr<EncoderDecoderBlock2D>> upBlocks;
    std::shared_ptr<nn::GroupNorm> convNormOut;
    std::shared_ptr<nn::Conv2d> convOut;

private:
    std::int64_t m_inputChannels;
};

// The decoding half of the autoencoder on its own: post_quant_proj, then the decoder, under the
// same keys as in the whole model ("post_quant_proj.…", "decoder.…"). The engines keep one of
// these after dropping the rest of the model.
class AutoencoderDecoder : public nn::Module {
public:
    // Its own layers, as placeholders until update() fills them. The configuration must pass
    // validate(); the constructor throws tensor::Error otherwise.
    explicit AutoencoderDecoder(const AutoencoderConfiguration &configuration);
    // Layers taken from a whole model.
    AutoencoderDecoder(const AutoencoderConfiguration &configuration, std::shared_ptr<VADecoder> decoder,
                       std::shared_ptr<nn::LinearLayer> postQuantProjection);
    std::string typeName() const override { return "AutoencoderDecoder"; }
    // Latents (batch, h, w, latent channels) → image (batch, h · 2^(n−1), w · 2^(n−1), out), in
    // the decoder's output range.
    nn::Array decode(const nn::Array &z) const;

    std::int64_t latentChannels;
    float scalingFactor;
    std::shared_ptr<VADecoder> decoder;
    std::shared_ptr<nn::LinearLayer> postQuantProjection;
};

// The variational autoencoder: encoder and decoder with their projections and scaling factor.
class Autoencoder : public nn::Module {
public:
    // The configuration must pass validate(); the constructor throws tensor::Error otherwise.
    // Parameters start as placeholders that take no memory.
    explicit Autoencoder(const AutoencoderConfiguration &configuration);
    static Expected<std::shared_ptr<Autoencoder>, ConfigurationError>
    make(const AutoencoderConfiguration &configuration);
    std::string typeName() const override { return "Autoencoder"; }

    // Image (batch, height, width, inputChannels) → (mean, log-variance) in latent scale, each
    // (batch, height / 2^(n−1), width / 2^(n−1), latent channels).
    std::pair<nn::Array, nn::Array> encode(const nn::Array &x) const;
    // decoder(post_quant_proj(z / scalingFactor)).
    nn::Array decode(const nn::Array &z) const;

    // The decoding half, sharing this model's layers (no copy of the weights).
    std::shared_ptr<AutoencoderDecoder> decoderOnly() const;

    const AutoencoderConfiguration &configuration() const { return m_configuration; }

    std::int64_t latentChannels;
    float scalingFactor;
    std::shared_ptr<VAEncoder> encoder;
    std::shared_ptr<VADecoder> decoder;
    std::shared_ptr<nn::LinearLayer> quantProjection;
    std::shared_ptr<nn::LinearLayer> postQuantProjection;

private:
    AutoencoderConfiguration m_configuration;
};

} // namespace vm::nebulith
