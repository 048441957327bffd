/*
 * Looks weights up by key string and passes (batch, height, width, channels) tensors from one
 * function to the next. Encoding runs the encoder, a projection, then the split and scaling;
 * decoding undoes the scaling, projects and runs the decoder. Both halves share the middle stage.
 * The keys built here have to equal the module's own parameter keys, because the tests give this
 * pass the module's parameter map.
 */
#pragma once

// A second, naive forward pass of the autoencoder written straight from its definition over the
// same parameters, in double precision, for comparison with the optimised network.

#include "diffusion/nebulith/ModelConfigurations.h"
#include "tests/nebulith/UNetNaiveLayers.h"

#include <string>
#include <utility>

namespace vm::nebulith::naive {

// Single-head attention over all positions with a residual connection.
inline Tensor vaeAttention(const Parameters &p, const std::string &key, const Tensor &x, std::int64_t groups)
{
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
    // Height and width merge into one axis, so each position is a token. The residual at the end
    // adds to the input as it was before normalisation.
    const Tensor y = reshape(groupNorm(p, key + ".group_norm", x, groups), {B, H * W, C});
    const Tensor o = attention(linear(p, key + ".query_proj", y), linear(p, key + ".key_proj", y),
                               linear(p, key + ".value_proj", y), 1, 1.0 / std::sqrt(double(C)));
    return add(x, reshape(linear(p, key + ".out_proj", o), {B, H, W, C}));
}

inline Tensor vaeMiddle(const Parameters &p, const std::string &key, Tensor h, std::int64_t groups)
{
    h = resnet(p, key + ".mid_blocks.0", h, nullptr, groups);
    h = vaeAttention(p, key + ".mid_blocks.1", h, groups);
    return resnet(p, key + ".mid_blocks.2", h, nullptr, groups);
}

inline Tensor vaeEncoder(const AutoencoderConfiguration &c, const Parameters &p, const Tensor &x)
{
    const std::int64_t n = std::int64_t(c.blockOutChannels.size()), G = c.normNumGroups;
    Tensor h = conv2d(p, "encoder.conv_in", x, 1, 1);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string key = "encoder.down_blocks." + std::to_string(i);
        for (std::int64_t r = 0; r < c.layersPerBlock; ++r)
            h = resnet(p, key + ".resnets." + std::to_string(r), h, nullptr, G);
        // The last block keeps its size, so four blocks halve three times: 24 × 32 becomes 3 × 4.
        // Padding goes only after the last row and column.
        if (i < n - 1)
            h = conv2d(h, p(key + ".downsample.weight"), p(key + ".downsample.bias"), 2, 0, 0, 1, 1);
    }
    h = vaeMiddle(p, "encoder", h, G);
    return conv2d(p, "encoder.conv_out", silu(groupNorm(p, "encoder.conv_norm_out", h, G)), 1, 1);
}

inline Tensor vaeDecoder(const AutoencoderConfiguration &c, const Parameters &p, const Tensor &z)
{
    const std::int64_t n = std::int64_t(c.blockOutChannels.size()), G = c.normNumGroups;
    Tensor h = conv2d(p, "decoder.conv_in", z, 1, 1);
    h = vaeMiddle(p, "decoder", h, G);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string key = "decoder.up_blocks." + std::to_string(i);
        // A decoder block has one residual layer more than an encoder block.
        for (std::int64_t r = 0; r < c.layersPerBlock + 1; ++r)
            h = resnet(p, key + ".resnets." + std::to_string(r), h, nullptr, G);
        if (i < n - 1)
            h = conv2d(p, key + ".upsample", upsample2(h), 1, 1);
    }
    return conv2d(p, "decoder.conv_out", silu(groupNorm(p, "decoder.conv_norm_out", h, G)), 1, 1);
}

// (mean, log-variance) in latent scale.
inline std::pair<Tensor, Tensor> vaeEncode(const AutoencoderConfiguration &c, const Parameters &p, const Tensor &x)
{
    const Tensor h = linear(p, "quant_proj", vaeEncoder(c, p, x));
    // The last axis holds 2a channels, the mean first: a (2, 3, 4, 8) tensor has 192 values, so a
    // = 4 gives 24 rows.
    const std::int64_t a = c.latentChannelsIn, rows = h.size() / (2 * a);
    std::vector<std::int64_t> shape = h.shape;
    shape.back() = a;
    Tensor mean(shape), logVariance(shape);
    // Scaling a value by s multiplies its variance by s², which adds 2 ln s to the log-variance:
    // about −2.77 for s = 0.25.
    const double shift = double(2.0f * std::log(c.scalingFactor));
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t i = 0; i < a; ++i) {
            mean[r * a + i] = h[r * 2 * a + i] * double(c.scalingFactor);
            logVariance[r * a + i] = h[r * 2 * a + a + i] + shift;
        }
    return {mean, logVariance};
}

inline Tensor vaeDecode(const AutoencoderConfiguration &c, const Parameters &p, Tensor z)
{
    // The scaling came last in vaeEncode, so it is undone first here.
    for (double &v : z.v)
        v /= double(c.scalingFactor);
    return vaeDecoder(c, p, linear(p, "post_quant_proj", z));
}

} // namespace vm::nebulith::naive
