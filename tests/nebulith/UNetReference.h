/*
 * Runs the whole network on a noisy input: unet builds the time embedding, goes down through the
 * levels, through a middle stage and back up. Each down-path result is pushed on a stack of skips,
 * and the up path pops them in reverse to join them to its own channels. transformer2D is inserted
 * after residual blocks at levels whose type asks for it, and lets image positions attend to each
 * other and to the memory tokens. Layer sizes come from the parameters, while the configuration
 * decides the number of levels, blocks and heads.
 */
#pragma once

// A second, naive forward pass of the UNet written straight from its definition over the same
// parameters, in double precision, for comparison with the optimised network.

#include "diffusion/nebulith/ModelConfigurations.h"
#include "tests/nebulith/UNetNaiveLayers.h"

#include <optional>
#include <string>
#include <vector>

namespace vm::nebulith::naive {

inline Tensor transformer2D(const Parameters &p, const std::string &key, const Tensor &x, const Tensor &memory,
                            std::int64_t heads, std::int64_t depth)
{
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
    // Each image becomes a sequence of H * W positions with C features, the (B, N, C) form
    // attention expects. This norm uses 32 groups whatever the configuration says, so C must be a
    // multiple of 32.
    Tensor y = reshape(groupNorm(p, key + ".norm", x, 32), {B, H * W, C});
    y = linear(p, key + ".proj_in", y);
    // With C = 320 and 5 heads, each head has 64 features and the scale is 1 / 8.
    const double scale = 1.0 / std::sqrt(double(C / heads));
    for (std::int64_t d = 0; d < depth; ++d) {
        const std::string k = key + ".transformer_blocks." + std::to_string(d);
        Tensor n = layerNorm(p, k + ".norm1", y);
        // Self-attention: queries, keys and values all come from the normalised n, while the
        // residual sum uses y from before the norm.
        y = add(y, linear(p, k + ".attn1.out_proj",
                          attention(linear(p, k + ".attn1.query_proj", n, false),
                                    linear(p, k + ".attn1.key_proj", n, false),
                                    linear(p, k + ".attn1.value_proj", n, false), heads, scale)));
        n = layerNorm(p, k + ".norm2", y);
        // Cross-attention: only the queries come from the image. Keys and values come from memory,
        // whose token count and feature width may differ from the image's.
        y = add(y, linear(p, k + ".attn2.out_proj",
                          attention(linear(p, k + ".attn2.query_proj", n, false),
                                    linear(p, k + ".attn2.key_proj", memory, false),
                                    linear(p, k + ".attn2.value_proj", memory, false), heads, scale)));
        n = layerNorm(p, k + ".norm3", y);
        Tensor a = linear(p, k + ".linear1", n);
        const Tensor g = linear(p, k + ".linear2", n);
        // Gated feed-forward: linear1 gives the values and linear2 the gates, and only the gates
        // pass through gelu.
        for (std::int64_t i = 0; i < a.size(); ++i)
            a[i] *= gelu(g[i]);
        y = add(y, linear(p, k + ".linear3", a));
    }
    // proj_out must return C features for the image shape to fit; x is then added as the outer
    // residual.
    y = reshape(linear(p, key + ".proj_out", y), {B, H, W, C});
    return add(y, x);
}

struct TextTime {
    Tensor textEmbedding; // (B, features)
    Tensor timeIds;       // (B, k)
};

// Decides by substring, so the rest of the type name has no effect.
inline bool crossAttention(const std::string &type) { return type.find("CrossAttn") != std::string::npos; }

inline Tensor unet(const UNetConfiguration &c, const Parameters &p, const Tensor &x, const std::vector<double> &t,
                   const Tensor &memory, const std::optional<TextTime> &textTime)
{
    const std::int64_t n = std::int64_t(c.blockOutChannels.size());
    const std::int64_t C0 = c.blockOutChannels[0], G = c.normNumGroups;
    // Evaluated in float and only then widened, so the rounding is that of single precision. For
    // C0 = 320 the result is about 1.06e-4.
    const double fmin = double(std::exp(18.420681f / float(C0) - 9.2103405f));
    Tensor temb = sinusoidal(t, C0, fmin, 1.0);
    temb = linear(p, "time_embedding.linear_2", silu(linear(p, "time_embedding.linear_1", temb)));
    // Needs both the caller's inputs and the stored layers; the configuration must then have
    // additionTimeEmbedDimension set, as it is dereferenced next.
    if (textTime && p.has("add_embedding.linear_1.weight")) {
        const std::int64_t D = *c.additionTimeEmbedDimension;
        const double dmin = double(std::exp(18.420681f / float(D) - 9.2103405f));
        const std::int64_t B = textTime->timeIds.dim(0), k = textTime->timeIds.dim(1);
        // The ids are embedded as one flat list, so image b owns rows b * k to b * k + k - 1. With
        // k = 6 and D = 256, image 1 starts at value 1536.
        const Tensor ids = sinusoidal(textTime->timeIds.v, D, dmin, 1.0); // (B·k, D)
        const std::int64_t te = textTime->textEmbedding.dim(1);
        Tensor e({B, te + k * D});
        for (std::int64_t b = 0; b < B; ++b) {
            for (std::int64_t i = 0; i < te; ++i)
                e[b * (te + k * D) + i] = textTime->textEmbedding[b * te + i];
            for (std::int64_t i = 0; i < k * D; ++i)
                e[b * (te + k * D) + te + i] = ids[b * k * D + i];
        }
        temb = add(temb, linear(p, "add_embedding.linear_2", silu(linear(p, "add_embedding.linear_1", e))));
    }

    const std::int64_t kin = c.convolutionInKernel, kout = c.convolutionOutKernel;
    // This padding keeps height and width for an odd kernel: a kernel of 3 gets 1.
    Tensor h = conv2d(p, "conv_in", x, 1, (kin - 1) / 2);
    // The conv_in result is the first skip and so the last one popped.
    std::vector<Tensor> skips{h};
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string key = "down_blocks." + std::to_string(i);
        for (std::int64_t r = 0; r < c.layersPerBlock[std::size_t(i)]; ++r) {
            h = resnet(p, key + ".resnets." + std::to_string(r), h, &temb, G);
            if (crossAttention(c.downBlockTypes[std::size_t(i)]))
                h = transformer2D(p, key + ".attentions." + std::to_string(r), h, memory,
                                  c.numHeads[std::size_t(i)], c.transformerLayersPerBlock[std::size_t(i)]);
            skips.push_back(h);
        }
        // The last level has no downsample. Pushes total 1 + all layers + (n - 1), equal to the
        // pops of layers + 1 per level: with 4 levels of 2 layers, both are 12.
        if (i < n - 1) {
            h = conv2d(p, key + ".downsample", h, 2, 1);
            skips.push_back(h);
        }
    }
    h = resnet(p, "mid_blocks.0", h, &temb, G);
    h = transformer2D(p, "mid_blocks.1", h, memory, c.numHeads.back(), c.transformerLayersPerBlock.back());
    h = resnet(p, "mid_blocks.2", h, &temb, G);
    for (std::int64_t s = 0; s < n; ++s) {
        // Parameter keys count up with s while the configuration is read at i, so up_blocks.0 uses
        // the settings of the deepest level.
        const std::int64_t i = n - 1 - s; // stored in descending order
        const std::string key = "up_blocks." + std::to_string(s);
        for (std::int64_t r = 0; r <= c.layersPerBlock[std::size_t(i)]; ++r) {
            // Height and width of h and the skip must agree, so the input size must halve evenly
            // at each downsample.
            h = concatChannels(h, skips.back());
            skips.pop_back();
            h = resnet(p, key + ".resnets." + std::to_string(r), h, &temb, G);
            if (crossAttention(c.upBlockTypes[std::size_t(i)]))
                h = transformer2D(p, key + ".attentions." + std::to_string(r), h, memory,
                                  c.numHeads[std::size_t(i)], c.transformerLayersPerBlock[std::size_t(i)]);
        }
        if (i > 0)
            h = conv2d(p, key + ".upsample", upsample2(h), 1, 1);
    }
    h = silu(groupNorm(p, "conv_norm_out", h, G));
    return conv2d(p, "conv_out", h, 1, (kout - 1) / 2);
}

} // namespace vm::nebulith::naive
