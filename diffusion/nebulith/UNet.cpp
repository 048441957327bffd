/*
 * Builds and runs the denoising network that maps noisy latents, time steps and text encoder
 * states to an output map. The constructor lays out the down, middle and up levels from a
 * validated configuration; a call checks its inputs, forms one time embedding for the residual
 * blocks, then walks the levels. The two halves are tied by a stack: the down path pushes its
 * outputs and the up path pops them, so the constructor's widths and layer counts must mirror the
 * order of pushes in the call.
 */
#include "diffusion/nebulith/UNet.h"

#include "diffusion/nebulith/UNetUpsample.h"
#include "tensor/Activations.h"
#include "tensor/Ops.h"

#include <cmath>
#include <string>

namespace vm::nebulith {

using nn::Array;

namespace {

// A substring test, so CrossAttnDownBlock2D and CrossAttnUpBlock2D count and DownBlock2D does not.
bool hasCrossAttention(const std::string &blockType) { return blockType.find("CrossAttn") != std::string::npos; }

int asInt(std::int64_t value) { return static_cast<int>(value); }

// Runs in the initialiser list, so a bad configuration throws before the constructor's body reads
// front() or indexes the per-level lists.
const UNetConfiguration &checked(const UNetConfiguration &configuration)
{
    if (auto status = validate(configuration); !status)
        throw tensor::Error("UNetModel: " + status.error().message().toStdString());
    return configuration;
}

} // namespace

// For 320 dims the exponent is 0.0576 - 9.2103 = -9.1528, giving about 0.000106; a larger dims
// moves the result down towards 0.0001.
float unetMinimumFrequency(std::int64_t dims)
{
    return std::exp(18.420681f / static_cast<float>(dims) - 9.2103405f);
}

TimestepEmbedding::TimestepEmbedding(std::int64_t inputDims, std::int64_t outputDims)
    : linear1(std::make_shared<nn::Linear>(inputDims, outputDims)),
      linear2(std::make_shared<nn::Linear>(outputDims, outputDims))
{
    registerChild("linear_1", linear1);
    registerChild("linear_2", linear2);
}

// No activation follows the second layer: the model first adds the text-time embedding and then
// applies SiLU to the sum.
Array TimestepEmbedding::operator()(const Array &x) const { return (*linear2)(tensor::silu((*linear1)(x))); }

void UNetBlock2D::registerChildren()
{
    registerList("resnets", resnets);
    registerList("attentions", attentions);
    registerChild("downsample", downsample);
    registerChild("upsample", upsample);
}

UNetModel::UNetModel(const UNetConfiguration &configuration) : m_configuration(checked(configuration))
{
    const UNetConfiguration &c = m_configuration;
    const std::size_t n = c.blockOutChannels.size();
    const std::int64_t C0 = c.blockOutChannels.front();
    const std::int64_t CL = c.blockOutChannels.back();
    const std::int64_t T = 4 * C0;
    const int G = asInt(c.normNumGroups);

    convIn = std::make_shared<nn::Conv2d>(c.inputChannels, C0, asInt(c.convolutionInKernel), 1,
                                          asInt((c.convolutionInKernel - 1) / 2));
    timesteps = std::make_shared<nn::SinusoidalPositionalEncoding>(asInt(C0), unetMinimumFrequency(C0), 1.0f);
    timeEmbedding = std::make_shared<TimestepEmbedding>(C0, T);
    // If one of the three settings is missing, both members stay null and a call leaves the
    // text-time part out.
    if (c.additionEmbedType == "text_time" && c.additionTimeEmbedDimension &&
        c.projectionClassEmbeddingsInputDimension) {
        const std::int64_t D = *c.additionTimeEmbedDimension;
        addTimeProj = std::make_shared<nn::SinusoidalPositionalEncoding>(asInt(D), unetMinimumFrequency(D), 1.0f);
        addEmbedding = std::make_shared<TimestepEmbedding>(*c.projectionClassEmbeddingsInputDimension, T);
    }

    // Down path: widths D = [C0] + blockOutChannels.
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t in = i == 0 ? C0 : c.blockOutChannels[i - 1];
        const std::int64_t out = c.blockOutChannels[i];
        auto block = std::make_shared<UNetBlock2D>();
        for (std::int64_t k = 0; k < c.layersPerBlock[i]; ++k) {
            block->resnets.push_back(std::make_shared<ResnetBlock2D>(k == 0 ? in : out, out, G, T));
            // One attention per resnet or none at all, which lets the call index both lists with
            // the same k.
            if (hasCrossAttention(c.downBlockTypes[i]))
                block->attentions.push_back(std::make_shared<Transformer2D>(
                    out, asInt(c.numHeads[i]), c.transformerLayersPerBlock[i], c.crossAttentionDimension[i]));
        }
        // The deepest level keeps its size, so three levels halve the sides twice.
        if (i + 1 < n)
            block->downsample = std::make_shared<nn::Conv2d>(out, out, 3, 2, 1);
        block->registerChildren();
        downBlocks.push_back(block);
    }

    midResnet1 = std::make_shared<ResnetBlock2D>(CL, CL, G, T);
    midAttention = std::make_shared<Transformer2D>(CL, asInt(c.numHeads.back()), c.transformerLayersPerBlock.back(),
                                                   c.crossAttentionDimension.back());
    midResnet2 = std::make_shared<ResnetBlock2D>(CL, CL, G, T);

    // Up path: U = [C0] + blockOutChannels + [CL]; level i joins the skips of down level i.
    std::vector<std::int64_t> U{C0};
    U.insert(U.end(), c.blockOutChannels.begin(), c.blockOutChannels.end());
    U.push_back(CL);
    for (std::size_t s = 0; s < n; ++s) {
        // Blocks are built deepest first, but the per-level settings are read by down level:
        // upBlockTypes[0] describes the up block that runs last.
        const std::size_t i = n - 1 - s;
        // With widths 320, 640, 1280, U is 320, 320, 640, 1280, 1280; level 1 then has in 320, out
        // 640, prev 1280.
        const std::int64_t in = U[i], out = U[i + 1], prev = U[i + 2];
        // One more than the down level, since the level also takes the skip pushed just before it
        // began: the previous downsample, or convIn's output at level 0. Three levels of 2 layers
        // push 1 + 3 + 3 + 2 = 9 and pop 3 × 3.
        const std::int64_t L = c.layersPerBlock[i] + 1;
        auto block = std::make_shared<UNetBlock2D>();
        for (std::int64_t k = 0; k < L; ++k) {
            // a is the width of the running value, b that of the skip. With 2 layers, level 1 of
            // the widths 320, 640, 1280 gives 1280 + 640, 640 + 640 and 640 + 320.
            const std::int64_t a = k == 0 ? prev : out;
            const std::int64_t b = k == L - 1 ? in : out;
            block->resnets.push_back(std::make_shared<ResnetBlock2D>(a + b, out, G, T));
            if (hasCrossAttention(c.upBlockTypes[i]))
                block->attentions.push_back(std::make_shared<Transformer2D>(
                    out, asInt(c.numHeads[i]), c.transformerLayersPerBlock[i], c.crossAttentionDimension[i]));
        }
        if (i > 0)
            block->upsample = std::make_shared<nn::Conv2d>(out, out, 3, 1, 1);
        block->registerChildren();
        upBlocks.push_back(block);
    }

    convNormOut = std::make_shared<nn::GroupNorm>(G, C0);
    convOut = std::make_shared<nn::Conv2d>(C0, c.outputChannels, asInt(c.convolutionOutKernel), 1,
                                           asInt((c.convolutionOutKernel - 1) / 2));

    registerChild("conv_in", convIn);
    registerChild("timesteps", timesteps);
    registerChild("time_embedding", timeEmbedding);
    registerChild("addition_embed_type", addTimeProj);
    registerChild("add_embedding", addEmbedding);
    registerList("down_blocks", downBlocks);
    registerChild("mid_blocks.0", midResnet1);
    registerChild("mid_blocks.1", midAttention);
    registerChild("mid_blocks.2", midResnet2);
    registerList("up_blocks", upBlocks);
    registerChild("conv_norm_out", convNormOut);
    registerChild("conv_out", convOut);
}

Expected<std::shared_ptr<UNetModel>, ConfigurationError> UNetModel::make(const UNetConfiguration &configuration)
{
    // Validated here so a bad configuration comes back as a value; the constructor's own check
    // would throw.
    if (auto status = validate(configuration); !status)
        return vm::unexpected(status.error());
    return std::make_shared<UNetModel>(configuration);
}

void UNetModel::checkInputs(const Array &x, const Array &encoderStates) const
{
    const UNetConfiguration &c = m_configuration;
    if (!x.valid() || x.ndim() != 4 || x.dim(3) != c.inputChannels)
        throw tensor::Error("UNetModel: expected latents of shape (batch, height, width, " +
                            std::to_string(c.inputChannels) + "), got " +
                            (x.valid() ? tensor::shapeString(x.shape()) : std::string("nothing")));
    // Three levels give 4. A side that does not divide evenly would be rounded when halved, and
    // the upsampled map would no longer fit its skip.
    const std::int64_t factor = std::int64_t{1} << (c.blockOutChannels.size() - 1);
    // Zero passes the remainder test, so it is asked for separately.
    if (x.dim(1) % factor != 0 || x.dim(2) % factor != 0 || x.dim(1) == 0 || x.dim(2) == 0)
        throw tensor::Error("UNetModel: latent sides " + std::to_string(x.dim(1)) + " × " +
                            std::to_string(x.dim(2)) + " are not multiples of " + std::to_string(factor));
    // The middle block always attends to the encoder states.
    if (!encoderStates.valid() || encoderStates.ndim() != 3 || encoderStates.dim(0) != x.dim(0) ||
        encoderStates.dim(2) != midAttention->memoryDims())
        throw tensor::Error("UNetModel: expected encoder states of shape (" + std::to_string(x.dim(0)) +
                            ", tokens, " + std::to_string(midAttention->memoryDims()) + "), got " +
                            (encoderStates.valid() ? tensor::shapeString(encoderStates.shape())
                                                   : std::string("nothing")));
    // One encoder state array serves the whole network, so a block built for another width is
    // refused here, before any layer runs.
    for (const auto *blocks : {&downBlocks, &upBlocks})
        for (const auto &block : *blocks)
            for (const auto &attention : block->attentions)
                if (attention->memoryDims() != encoderStates.dim(2))
                    throw tensor::Error("UNetModel: a block attends to encoder states of width " +
                                        std::to_string(attention->memoryDims()) + ", got " +
                                        std::to_string(encoderStates.dim(2)));
}

Array UNetModel::operator()(const Array &x, const Array &t, const Array &encoderStates, const Array &attentionMask,
                            const Array &encoderAttentionMask, const std::optional<TextTimeConditioning> &textTime) const
{
    checkInputs(x, encoderStates);
    const std::int64_t batch = x.dim(0);

    // 1–2: the time embedding, plus the text-time embedding when the model has one.
    const Array times = t.ndim() == 0 ? tensor::reshape(t, {1}) : t;
    Array temb = tensor::astype((*timesteps)(times), x.dtype());
    temb = (*timeEmbedding)(temb);
    if (textTime && addTimeProj && addEmbedding) {
        Array ids = (*addTimeProj)(textTime->timeIds);
        // Flattens each row's encoded ids into one vector: 6 ids of 256 features give 1536, and a
        // pooled embedding of 1280 makes 2816, which has to equal
        // projectionClassEmbeddingsInputDimension.
        ids = tensor::astype(tensor::reshape(ids, {ids.dim(0), -1}), x.dtype());
        const Array e = tensor::astype(tensor::concatenate({textTime->textEmbedding, ids}, -1), x.dtype());
        temb = temb + (*addEmbedding)(e);
    }
    if (temb.ndim() != 2 || (temb.dim(0) != batch && temb.dim(0) != 1))
        throw tensor::Error("UNetModel: " + std::to_string(temb.dim(0)) + " timesteps for a batch of " +
                            std::to_string(batch));
    // One time step given for the whole batch is repeated, so that each latent has its own row of
    // the embedding.
    if (temb.dim(0) != batch)
        temb = tensor::contiguous(tensor::broadcastTo(temb, {batch, temb.dim(1)}));
    // Every residual block projects SiLU(temb); compute it once.
    const Array activated = tensor::silu(temb);

    // 3–4: down path, every output kept for the up path.
    Array h = (*convIn)(x);
    std::vector<Array> skips{h};
    for (const auto &block : downBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            h = (*block->resnets[k])(h, activated);
            if (!block->attentions.empty())
                h = (*block->attentions[k])(h, encoderStates, attentionMask, encoderAttentionMask);
            skips.push_back(h);
        }
        if (block->downsample) {
            h = (*block->downsample)(h);
            // The downsampled map is a skip too; the last resnet of the next deeper up level takes
            // it.
            skips.push_back(h);
        }
    }

    // 5: middle.
    h = (*midResnet1)(h, activated);
    h = (*midAttention)(h, encoderStates, attentionMask, encoderAttentionMask);
    h = (*midResnet2)(h, activated);

    // 6: up path, each resnet taking the top of the skip stack.
    for (const auto &block : upBlocks) {
        for (std::size_t k = 0; k < block->resnets.size(); ++k) {
            // Last in, first out gives a resnet the skip of its own size. Moving it out and
            // popping leaves no handle on the stack, so this one ends with the loop pass.
            const Array skip = std::move(skips.back());
            skips.pop_back();
            h = (*block->resnets[k])(h, activated, skip);
            if (!block->attentions.empty())
                h = (*block->attentions[k])(h, encoderStates, attentionMask, encoderAttentionMask);
        }
        // Brings the map to the size of the next shallower level, whose skips come off the stack
        // next.
        if (block->upsample)
            h = upsampleAndConvolve(*block->upsample, h);
    }

    // 7: output.
    return (*convOut)(normalizeAndActivate(*convNormOut, h));
}

} // namespace vm::nebulith
