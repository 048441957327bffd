/*
 * Builds and runs the image autoencoder: encode() turns pictures into a scaled latent mean and
 * log-variance, and decode() turns latents back into pictures. Arrays are channels-last, (batch,
 * height, width, channels), and a wrong shape throws tensor::Error. Encoder blocks shrink the
 * picture before the resnet-attention-resnet middle; the decoder runs that middle first and then
 * enlarges. Constructors register the layers under names that differ from the member names, and
 * those names identify them in the module tree. AutoencoderDecoder shares its layers with the
 * Autoencoder it came from, so decoding can go on after the encoder is freed.
 */
#include "diffusion/nebulith/Autoencoder.h"

#include "diffusion/nebulith/UNetUpsample.h"
#include "tensor/Attention.h"
#include "tensor/Ops.h"

#include <cmath>
#include <string>

namespace vm::nebulith {

using nn::Array;

namespace {

// Returns its argument so that it fits in an initialiser list; in Autoencoder's constructor it
// runs before a layer is built. It throws where make() returns the error.
const AutoencoderConfiguration &checked(const AutoencoderConfiguration &configuration)
{
    if (auto status = validate(configuration); !status)
        throw tensor::Error("Autoencoder: " + status.error().message().toStdString());
    return configuration;
}

// The width stays the same throughout, which the residual sum in the attention needs.
AutoencoderMiddle makeMiddle(std::int64_t channels, int groups)
{
    return {std::make_shared<ResnetBlock2D>(channels, channels, groups),
            std::make_shared<Attention>(channels, groups),
            std::make_shared<ResnetBlock2D>(channels, channels, groups)};
}

Array runMiddle(const AutoencoderMiddle &middle, const Array &x)
{
    Array h = (*middle.resnet1)(x);
    h = (*middle.attention)(h);
    return (*middle.resnet2)(h);
}

void requireImage(const Array &x, std::int64_t channels, const char *who)
{
    // valid() is tested first, so an unset array is reported as "nothing" instead of being asked
    // for its shape. Empty height or width is refused, but a batch of zero passes.
    if (!x.valid() || x.ndim() != 4 || x.dim(3) != channels || x.dim(1) == 0 || x.dim(2) == 0)
        throw tensor::Error(std::string(who) + ": expected an input of shape (batch, height, width, " +
                            std::to_string(channels) + "), got " +
                            (x.valid() ? tensor::shapeString(x.shape()) : std::string("nothing")));
}

} // namespace

// ---- Attention ----------------------------------------------------------------------------------

Attention::Attention(std::int64_t channels, int groups)
    : groupNorm(std::make_shared<nn::GroupNorm>(groups, channels)),
      queryProjection(std::make_shared<nn::Linear>(channels, channels)),
      keyProjection(std::make_shared<nn::Linear>(channels, channels)),
      valueProjection(std::make_shared<nn::Linear>(channels, channels)),
      outProjection(std::make_shared<nn::Linear>(channels, channels)), m_channels(channels)
{
    registerChild("group_norm", groupNorm);
    registerChild("query_proj", queryProjection);
    registerChild("key_proj", keyProjection);
    registerChild("value_proj", valueProjection);
    registerChild("out_proj", outProjection);
}

Array Attention::operator()(const Array &x) const
{
    requireImage(x, m_channels, "Attention");
    const std::int64_t batch = x.dim(0), height = x.dim(1), width = x.dim(2);
    // Each pixel becomes one token, so any position can draw on any other. A 64×64 map with 512
    // channels becomes (batch, 4096, 512), and attention then weighs 4096×4096 pairs, so cost
    // grows with the square of the pixel count.
    const nn::Shape tokens{batch, height * width, m_channels};
    const Array y = tensor::reshape((*groupNorm)(x), tokens);
    const Array q = (*queryProjection)(y);
    const Array k = (*keyProjection)(y);
    const Array v = (*valueProjection)(y);
    // Dot products grow with vector length; dividing by its root keeps the softmax from
    // saturating. For 512 channels the factor is about 0.044.
    const float scale = 1.0f / std::sqrt(static_cast<float>(m_channels));
    const Array o = tensor::scaledDotProductAttention(q, k, v, 1, scale);
    // The residual adds to the input as it was before normalisation, and the reshape restores
    // height and width from the tokens.
    return x + tensor::reshape((*outProjection)(o), x.shape());
}

// ---- EncoderDecoderBlock2D -------------------------------------------------------------------------

EncoderDecoderBlock2D::EncoderDecoderBlock2D(std::int64_t inputChannels, std::int64_t outputChannels,
                                             std::int64_t resnetCount, int groups, bool addDownsample,
                                             bool addUpsample)
{
    // Only the first resnet changes the width; the others go from outputChannels to
    // outputChannels, so the resizing convolutions below see that width.
    for (std::int64_t k = 0; k < resnetCount; ++k)
        resnets.push_back(std::make_shared<ResnetBlock2D>(k == 0 ? inputChannels : outputChannels, outputChannels,
                                                          groups));
    // Stride 2 without padding, because operator() pads by hand. A side of 64 becomes 65 and then
    // (65 − 3) / 2 + 1 = 32; unpadded it would give 31. Symmetric padding would also give 32 but
    // sample shifted positions.
    if (addDownsample)
        downsample = std::make_shared<nn::Conv2d>(outputChannels, outputChannels, 3, 2, 0);
    if (addUpsample)
        upsample = std::make_shared<nn::Conv2d>(outputChannels, outputChannels, 3, 1, 1);
    registerList("resnets", resnets);
    // Either may be null: encoder blocks have no upsample, decoder blocks no downsample, and the
    // last block of each has neither.
    registerChild("downsample", downsample);
    registerChild("upsample", upsample);
}

Array EncoderDecoderBlock2D::operator()(const Array &x) const
{
    Array h = x;
    for (const auto &resnet : resnets)
        h = (*resnet)(h);
    if (downsample) // one row and one column of zeros at the bottom and right only
        h = (*downsample)(tensor::pad(h, {{0, 0}, {0, 1}, {0, 1}, {0, 0}}));
    if (upsample)
        h = upsampleAndConvolve(*upsample, h);
    return h;
}

// ---- VAEncoder / VADecoder ---------------------------------------------------------------------

VAEncoder::VAEncoder(std::int64_t inputChannels, std::int64_t outputChannels,
                     const std::vector<std::int64_t> &B, std::int64_t layersPerBlock, int groups)
    : convIn(std::make_shared<nn::Conv2d>(inputChannels, B.front(), 3, 1, 1)),
      midBlocks(makeMiddle(B.back(), groups)), convNormOut(std::make_shared<nn::GroupNorm>(groups, B.back())),
      convOut(std::make_shared<nn::Conv2d>(B.back(), outputChannels, 3, 1, 1))
{
    // With B = {128, 256, 512, 512} the blocks go 128→128, 128→256, 256→512 and 512→512. All but
    // the last halve the size, so four widths shrink each side by 8, the factor the engines use
    // for latentSize.
    for (std::size_t i = 0; i < B.size(); ++i)
        downBlocks.push_back(std::make_shared<EncoderDecoderBlock2D>(i == 0 ? B.front() : B[i - 1], B[i],
                                                                     layersPerBlock, groups, i + 1 < B.size(), false));
    registerChild("conv_in", convIn);
    registerList("down_blocks", downBlocks);
    registerChild("mid_blocks.0", midBlocks.resnet1);
    registerChild("mid_blocks.1", midBlocks.attention);
    registerChild("mid_blocks.2", midBlocks.resnet2);
    registerChild("conv_norm_out", convNormOut);
    registerChild("conv_out", convOut);
}

Array VAEncoder::operator()(const Array &x) const
{
    // A channels-last convolution keeps its input channels on the weight's last axis, so the
    // expected count comes from the layer itself.
    requireImage(x, convIn->weight.dim(3), "VAEncoder");
    Array h = (*convIn)(x);
    for (const auto &block : downBlocks)
        h = (*block)(h);
    h = runMiddle(midBlocks, h);
    return (*convOut)(normalizeAndActivate(*convNormOut, h));
}

VADecoder::VADecoder(std::int64_t inputChannels, std::int64_t outputChannels,
                     const std::vector<std::int64_t> &B, std::int64_t layersPerBlock, int groups)
    : convIn(std::make_shared<nn::Conv2d>(inputChannels, B.back(), 3, 1, 1)),
      midBlocks(makeMiddle(B.back(), groups)), convNormOut(std::make_shared<nn::GroupNorm>(groups, B.front())),
      convOut(std::make_shared<nn::Conv2d>(B.front(), outputChannels, 3, 1, 1)), m_inputChannels(inputChannels)
{
    // Widths R = [BL] + B reversed.
    for (std::size_t i = 0; i < B.size(); ++i) {
        // The first block has no predecessor, and B[B.size()] would lie past the end. With B =
        // {128, 256, 512, 512} the blocks go 512→512, 512→512, 512→256 and 256→128, and all but
        // the last upsample, undoing the encoder's three halvings.
        const std::int64_t in = i == 0 ? B.back() : B[B.size() - i];
        const std::int64_t out = B[B.size() - 1 - i];
        upBlocks.push_back(std::make_shared<EncoderDecoderBlock2D>(in, out, layersPerBlock, groups, false,
                                                                   i + 1 < B.size()));
    }
    registerChild("conv_in", convIn);
    registerChild("mid_blocks.0", midBlocks.resnet1);
    registerChild("mid_blocks.1", midBlocks.attention);
    registerChild("mid_blocks.2", midBlocks.resnet2);
    registerList("up_blocks", upBlocks);
    registerChild("conv_norm_out", convNormOut);
    registerChild("conv_out", convOut);
}

Array VADecoder::operator()(const Array &z) const
{
    requireImage(z, m_inputChannels, "VADecoder");
    Array h = (*convIn)(z);
    // The middle runs at the smallest size, where attention over all pixels costs least.
    h = runMiddle(midBlocks, h);
    for (const auto &block : upBlocks)
        h = (*block)(h);
    return (*convOut)(normalizeAndActivate(*convNormOut, h));
}

// ---- AutoencoderDecoder ------------------------------------------------------------------------

AutoencoderDecoder::AutoencoderDecoder(const AutoencoderConfiguration &configuration)
    : AutoencoderDecoder(checked(configuration),
                         std::make_shared<VADecoder>(configuration.latentChannelsIn, configuration.outputChannels,
                                                     configuration.blockOutChannels, configuration.layersPerBlock + 1,
                                                     static_cast<int>(configuration.normNumGroups)),
                         std::make_shared<nn::Linear>(configuration.latentChannelsIn, configuration.latentChannelsIn))
{
}

// Takes finished layers and shares them instead of building new ones. The configuration is
// expected to be checked already, as it is for both callers here.
AutoencoderDecoder::AutoencoderDecoder(const AutoencoderConfiguration &configuration,
                                       std::shared_ptr<VADecoder> decoder_,
                                       std::shared_ptr<nn::LinearLayer> postQuantProjection_)
    : latentChannels(configuration.latentChannelsIn), scalingFactor(configuration.scalingFactor),
      decoder(std::move(decoder_)), postQuantProjection(std::move(postQuantProjection_))
{
    registerChild("decoder", decoder);
    registerChild("post_quant_proj", postQuantProjection);
}

Array AutoencoderDecoder::decode(const Array &z) const
{
    requireImage(z, latentChannels, "Autoencoder.decode");
    // Undoes encode() in reverse order: there the scale is applied after the projection, so here
    // it comes off before one.
    return (*decoder)((*postQuantProjection)(z / scalingFactor));
}

// ---- Autoencoder ---------------------------------------------------------------------------------

Autoencoder::Autoencoder(const AutoencoderConfiguration &configuration) : m_configuration(checked(configuration))
{
    const AutoencoderConfiguration &c = m_configuration;
    const int G = static_cast<int>(c.normNumGroups);
    const std::int64_t a = c.latentChannelsIn;
    latentChannels = a;
    scalingFactor = c.scalingFactor;
    // The encoder gives twice the latent channels, half for the mean and half for the
    // log-variance: 4 latent channels mean 8 outputs. The decoder takes only 4, and each of its
    // blocks has one resnet more than an encoder block.
    encoder = std::make_shared<VAEncoder>(c.inputChannels, 2 * a, c.blockOutChannels, c.layersPerBlock, G);
    decoder = std::make_shared<VADecoder>(a, c.outputChannels, c.blockOutChannels, c.layersPerBlock + 1, G);
    quantProjection = std::make_shared<nn::Linear>(2 * a, 2 * a);
    postQuantProjection = std::make_shared<nn::Linear>(a, a);
    registerChild("encoder", encoder);
    registerChild("decoder", decoder);
    registerChild("quant_proj", quantProjection);
    registerChild("post_quant_proj", postQuantProjection);
}

Expected<std::shared_ptr<Autoencoder>, ConfigurationError> Autoencoder::make(const AutoencoderConfiguration &configuration)
{
    // Reports a bad configuration as a value; the constructor checks again for callers who build
    // the object directly.
    if (auto status = validate(configuration); !status)
        return vm::unexpected(status.error());
    return std::make_shared<Autoencoder>(configuration);
}

std::pair<Array, Array> Autoencoder::encode(const Array &x) const
{
    const Array h = (*quantProjection)((*encoder)(x));
    // Splits the channel axis, so 8 channels become a mean of 4 and a log-variance of 4.
    const std::vector<Array> halves = tensor::split(h, 2, -1);
    // The logarithm is taken in 32-bit float and doubled, as the models were trained.
    const float shift = 2.0f * std::log(scalingFactor);
    // Scaling a value by s scales its variance by s², which adds 2·ln s to the logarithm: s = 0.5
    // adds about −1.386. No sample is drawn here; the caller gets both parts.
    return {halves[0] * scalingFactor, halves[1] + shift};
}

Array Autoencoder::decode(const Array &z) const
{
    requireImage(z, latentChannels, "Autoencoder.decode");
    // The same computation as AutoencoderDecoder::decode on the same layers; a change to one must
    // be made in both or their pictures will differ.
    return (*decoder)((*postQuantProjection)(z / scalingFactor));
}

std::shared_ptr<AutoencoderDecoder> Autoencoder::decoderOnly() const
{
    // No weights are copied. The result holds the layers as they are now, so a decoder or
    // projection later replaced in this object would not reach it.
    return std::make_shared<AutoencoderDecoder>(m_configuration, decoder, postQuantProjection);
}

} // namespace vm::nebulith
