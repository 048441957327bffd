#include "diffusion/nebulith/ResnetBlock2D.h"

#include "tensor/Activations.h"
#include "tensor/Ops.h"

namespace vm::nebulith {

using nn::Array;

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
    const Array input = skip.valid() ? tensor::concatenate({x, skip}, -1) : x;
    if (input.ndim() != 4 || input.dim(-1) != m_inputChannels)
        throw tensor::Error("ResnetBlock2D: expected (batch, height, width, " + std::to_string(m_inputChannels) +
                            ") input, got " + tensor::shapeString(input.shape()));
    // One statement per step, so that each temporary is released before the next layer runs: at
    // the autoencoder's full resolution every buffer is hundreds of megabytes.
    Array y;
    {
        const Array activated = tensor::silu((*norm1)(input));
        y = (*conv1)(activated);
    }
    if (timeEmbedProjection && activatedTimeEmbedding.valid()) {
        const Array projected = (*timeEmbedProjection)(activatedTimeEmbedding);
        y = y + tensor::reshape(projected, {projected.dim(0), 1, 1, m_outputChannels});
    }
    {
        const Array activated = tensor::silu((*norm2)(y));
        y = Array();
        y = (*conv2)(activated);
    }
    return y + (convolutionShortcut ? (*convolutionShortcut)(input) : input);
}

} // namespace vm::nebulith
