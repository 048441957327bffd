/*
 * Runs one residual step over channels-last images: two rounds of normalisation, activation and
 * convolution, plus a shortcut that carries the input around them. The constructor fixes which
 * optional layers exist, and the call operator tests those pointers to pick its path. An optional
 * skip array is joined to the input before anything else, so both the convolutions and the
 * shortcut see it. A time embedding enters as an offset to the second normalisation.
 */
#include "diffusion/nebulith/ResnetBlock2D.h"

#include "tensor/Normalization.h"
#include "tensor/Ops.h"

namespace vm::nebulith {

using nn::Array;

Array normalizeAndActivate(const nn::GroupNorm &norm, const Array &x, const Array &offset)
{
    return tensor::groupNormSilu(x, norm.groups, norm.weight, norm.bias, norm.eps, offset);
}

ResnetBlock2D::ResnetBlock2D(std::int64_t inputChannels, std::int64_t outputChannels, int groups,
                             std::int64_t timeEmbeddingDims)
    : norm1(std::make_shared<nn::GroupNorm>(groups, inputChannels)),
      conv1(std::make_shared<nn::Conv2d>(inputChannels, outputChannels, 3, 1, 1)),
      norm2(std::make_shared<nn::GroupNorm>(groups, outputChannels)),
      conv2(std::make_shared<nn::Conv2d>(outputChannels, outputChannels, 3, 1, 1)),
      m_inputChannels(inputChannels), m_outputChannels(outputChannels)
{
    if (timeEmbeddingDims > 0)
        timeEmbedProjection = std::make_shared<nn::Linear>(timeEmbeddingDims, outputChannels);
    // Left null when the widths match; the input is then added back unchanged.
    if (inputChannels != outputChannels)
        convolutionShortcut = std::make_shared<nn::Linear>(inputChannels, outputChannels);
    registerChild("norm1", norm1);
    registerChild("conv1", conv1);
    registerChild("time_emb_proj", timeEmbedProjection);
    registerChild("norm2", norm2);
    registerChild("conv2", conv2);
    registerChild("conv_shortcut", convolutionShortcut);
}

Array ResnetBlock2D::operator()(const Array &x, const Array &activatedTimeEmbedding, const Array &skip) const
{
    // An x with 1280 channels and a skip with 640 need a block built for 1920 input channels.
    const Array input = skip.valid() ? tensor::concatenate({x, skip}, -1) : x;
    if (input.ndim() != 4 || input.dim(-1) != m_inputChannels)
        throw tensor::Error("ResnetBlock2D: expected (batch, height, width, " + std::to_string(m_inputChannels) +
                            ") input, got " + tensor::shapeString(input.shape()));
    // One statement per step, so that each temporary is released before the next layer runs: at
    // the autoencoder's full resolution every buffer is hundreds of megabytes.
    Array y;
    {
        const Array activated = normalizeAndActivate(*norm1, input);
        y = (*conv1)(activated);
    }
    // The time projection is a per-channel offset, which the normalisation adds as it goes.
    Array offset;
    if (timeEmbedProjection && activatedTimeEmbedding.valid()) {
        offset = (*timeEmbedProjection)(activatedTimeEmbedding);
        if (offset.ndim() != 2 || offset.dim(1) != m_outputChannels)
            throw tensor::Error("ResnetBlock2D: the time embedding projects to " +
                                tensor::shapeString(offset.shape()) + ", not (batch, " +
                                std::to_string(m_outputChannels) + ")");
        // One embedding row can serve a whole batch: (1, 320) becomes (2, 320) for two images.
        if (offset.dim(0) != y.dim(0))
            offset = tensor::broadcastTo(offset, {y.dim(0), m_outputChannels});
    }
    {
        const Array activated = normalizeAndActivate(*norm2, y, offset);
        // The first convolution's output has already gone into activated, so this reference is
        // dropped before the second convolution needs memory for its result.
        y = Array();
        y = (*conv2)(activated);
    }
    // A linear layer on the last axis mixes channels pixel by pixel, as a 1×1 convolution would.
    return y + (convolutionShortcut ? (*convolutionShortcut)(input) : input);
}

} // namespace vm::nebulith
