/*
 * Estimates the floating-point work of the networks by walking their layers in execution order,
 * without running them. Each public function creates one FlopCounter, whose helpers add to a
 * shared running total, and returns that total. The functions track the current height and width
 * themselves, so a size change has to come before the resampling convolution is counted and stays
 * in force for every later block.
 */
#include "bench/FlopCounts.h"

#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/CLIPTextModel.h"
#include "diffusion/nebulith/UNet.h"

namespace vm::bench {
namespace {

using namespace vm::nebulith;

// Batch and tokens are fixed for a whole walk, while height and width are passed to each call
// because they change between blocks. Tokens matters only to transformer(), so the autoencoder
// walks can leave it at 0.
struct FlopCounter {
    double total = 0;
    std::int64_t batch = 1, tokens = 0;

    // Here h and w are the output size, since the kernel is applied once per output position.
    void conv(std::int64_t h, std::int64_t w, const nn::Conv2d &c)
    {
        const auto &s = c.weight.shape(); // (out, kh, kw, in)
        // A 3×3 kernel from 320 to 320 channels has 921600 weights; at 64×64 and batch 1 that
        // gives 2 × 4096 × 921600, about 7.55e9.
        total += 2.0 * double(batch * h * w) * double(s[0] * s[1] * s[2] * s[3]);
    }
    void linear(std::int64_t rows, const nn::LinearLayer &l)
    {
        total += 2.0 * double(rows) * double(l.inputDims() * l.outputDims());
    }
    // Scores and weighted values of `queries` rows against `keys` keys, `width` wide in all heads.
    void attention(std::int64_t queries, std::int64_t keys, std::int64_t width)
    {
        // Scores and weighted values each take queries × keys × width multiply-adds, at 2
        // operations apiece, hence 4.
        total += 4.0 * double(queries) * double(keys) * double(width);
    }
    void resnet(std::int64_t h, std::int64_t w, const ResnetBlock2D &r)
    {
        conv(h, w, *r.conv1);
        conv(h, w, *r.conv2);
        if (r.convolutionShortcut)
            linear(batch * h * w, *r.convolutionShortcut);
    }
    void transformer(std::int64_t h, std::int64_t w, const Transformer2D &t)
    {
        // Every spatial position of every batch item is one row.
        const std::int64_t n = batch * h * w, c = t.projectIn->inputDims();
        linear(n, *t.projectIn);
        linear(n, *t.projectOut);
        for (const auto &b : t.transformerBlocks) {
            for (const auto *a : {b->attn1.get(), b->attn2.get()}) {
                linear(n, *a->queryProjection);
                linear(n, *a->outProjection);
            }
            linear(n, *b->attn1->keyProjection);
            linear(n, *b->attn1->valueProjection);
            // Cross-attention takes keys and values from the conditioning tokens, so these two
            // projections do not grow with the image size.
            linear(batch * tokens, *b->attn2->keyProjection);
            linear(batch * tokens, *b->attn2->valueProjection);
            // Queries include the batch but keys do not, because an item attends only within
            // itself.
            attention(n, h * w, c);
            attention(n, tokens, c);
            linear(n, *b->linear1);
            linear(n, *b->linear2);
            linear(n, *b->linear3);
        }
    }
    // Single-head attention over all positions, with its four projections.
    void middle(std::int64_t h, std::int64_t w, const AutoencoderMiddle &m)
    {
        resnet(h, w, *m.resnet1);
        const std::int64_t n = batch * h * w;
        for (const auto *l : {m.attention->queryProjection.get(), m.attention->keyProjection.get(),
                              m.attention->valueProjection.get(), m.attention->outProjection.get()})
            linear(n, *l);
        attention(n, h * w, m.attention->queryProjection->inputDims());
        resnet(h, w, *m.resnet2);
    }
};

} // namespace

double unetFlops(const UNetModel &m, std::int64_t batch, std::int64_t h, std::int64_t w, std::int64_t tokens)
{
    FlopCounter f{0, batch, tokens};
    f.conv(h, w, *m.convIn);
    for (const auto &block : m.downBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            f.resnet(h, w, *block->resnets[k]);
            // A block has either no attentions or at least one per resnet, as k indexes both.
            if (!block->attentions.empty())
                f.transformer(h, w, *block->attentions[k]);
        }
        if (block->downsample) {
            // The division truncates, so sizes should be even at each downsampling for the upward
            // path to return to them: 64, 32, 16, then 32, 64.
            h /= 2;
            w /= 2;
            f.conv(h, w, *block->downsample);
        }
    }
    f.resnet(h, w, *m.midResnet1);
    f.transformer(h, w, *m.midAttention);
    f.resnet(h, w, *m.midResnet2);
    for (const auto &block : m.upBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            f.resnet(h, w, *block->resnets[k]);
            if (!block->attentions.empty())
                f.transformer(h, w, *block->attentions[k]);
        }
        if (block->upsample) {
            // Doubled first, because the convolution runs on the enlarged grid.
            h *= 2;
            w *= 2;
            f.conv(h, w, *block->upsample);
        }
    }
    f.conv(h, w, *m.convOut);
    return f.total;
}

double decodeFlops(const VADecoder &d, std::int64_t h, std::int64_t w)
{
    FlopCounter f;
    f.conv(h, w, *d.convIn);
    f.middle(h, w, d.midBlocks);
    for (const auto &block : d.upBlocks) {
        for (const auto &r : block->resnets)
            f.resnet(h, w, *r);
        if (block->upsample) {
            h *= 2;
            w *= 2;
            f.conv(h, w, *block->upsample);
        }
    }
    f.conv(h, w, *d.convOut);
    return f.total;
}

double encodeFlops(const VAEncoder &e, std::int64_t h, std::int64_t w)
{
    FlopCounter f;
    f.conv(h, w, *e.convIn);
    for (const auto &block : e.downBlocks) {
        for (const auto &r : block->resnets)
            f.resnet(h, w, *r);
        if (block->downsample) {
            h /= 2;
            w /= 2;
            f.conv(h, w, *block->downsample);
        }
    }
    // The middle attention runs at the reduced size left by the loop, where its quadratic cost in
    // positions is smallest.
    f.middle(h, w, e.midBlocks);
    f.conv(h, w, *e.convOut);
    return f.total;
}

double textEncoderFlops(const CLIPTextModel &model, std::int64_t rows, std::int64_t tokens)
{
    FlopCounter f;
    const std::int64_t n = rows * tokens;
    for (const auto &layer : model.layers) {
        const nn::MultiHeadAttention &a = *layer->attention;
        for (const auto *l : {a.queryProjection.get(), a.keyProjection.get(), a.valueProjection.get(),
                              a.outProjection.get(), layer->linear1.get(), layer->linear2.get()})
            f.linear(n, *l);
        // Every row attends over its own tokens (the causal mask is added, not skipped).
        f.attention(n, tokens, a.queryProjection->outputDims());
    }
    // Optional, and counted once per row rather than per token: 2 rows of 77 tokens give 2 here
    // but 154 in the layers above.
    if (model.textProjection)
        f.linear(rows, *model.textProjection);
    return f.total;
}

} // namespace vm::bench
