/*
 * Checks decoded model configurations before a network is built from them, refusing sizes out of
 * bounds and values that do not fit together. Each `validate` overload creates a `Checker` for its
 * component, passes its requirements through it and returns the result. Checking goes on after a
 * failure but only the first fault is kept, so the order of the checks decides what is reported.
 * Checks that index a list or divide by a configured value come after an early return on `ok()`,
 * or guard themselves.
 */
#include "diffusion/nebulith/ModelConfigurations.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace vm::nebulith {

namespace {

// Bounds far above every published model, low enough that a corrupt file cannot ask for an
// allocation the machine could never make.
constexpr std::int64_t maxBlocks = 8;
// Also the upper limit for channel, attention head and normalisation group counts and for the
// cross attention and projection sizes. Like the other limits it is inclusive.
constexpr std::int64_t maxWidth = 16384;
constexpr std::int64_t maxLayersPerBlock = 32;
constexpr std::int64_t maxTransformerDepth = 64;
constexpr std::int64_t maxKernel = 15;
constexpr std::int64_t maxTextLayers = 128;
constexpr std::int64_t maxTextLength = 4096;
constexpr std::int64_t maxVocabulary = 1 << 20;
// A limit on the product of two values that each pass their own range: 2^20 tokens by a width of
// 2^14 would be 2^34 elements.
constexpr std::int64_t maxEmbeddingElements = std::int64_t{1} << 31;
constexpr std::int64_t maxClassEmbeddingInput = 65536;
constexpr std::int64_t maxTrainSteps = 100000;
// Every spatial transformer normalises its input with this many groups, whatever the file says.
constexpr std::int64_t transformerGroups = 32;

using std::to_string;

std::string quoted(const char *key)
{
    return std::string("\"") + key + "\"";
}

// `%g` keeps six significant digits, so 0.00085 prints as it is while 0.9999999 prints as 1. Its
// longest output is far shorter than the buffer.
std::string formatNumber(double value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Collects the first fault of one record.
class Checker {
public:
    explicit Checker(ConfigurationComponent component) : m_component(component) {}

    // The fault text is an ordinary argument, built even when the condition holds, so whatever it
    // reads must be valid either way. The error's `key` stays empty because the texts name the key
    // themselves and the message for `invalid` does not print that field.
    void require(bool condition, const std::string &fault)
    {
        if (!condition && !m_error)
            m_error = ConfigurationError{ConfigurationError::Kind::invalid, m_component, {}, fault};
    }

    void requireRange(std::int64_t value, std::int64_t low, std::int64_t high, const char *key)
    {
        require(value >= low && value <= high, quoted(key) + " is " + to_string(value) + ", not between " +
                                                   to_string(low) + " and " + to_string(high));
    }

    // A template because the per-block lists hold numbers in some cases and block type names in
    // others. Three entries for four blocks is a fault, and so are five.
    template <typename List> void requireCount(const List &list, std::size_t count, const char *key)
    {
        require(list.size() == count, quoted(key) + " has " + to_string(list.size()) + " entries for " +
                                          to_string(count) + " blocks");
    }

    // An empty list passes, so a list that must have entries needs a separate check of its size.
    void requireEach(const std::vector<std::int64_t> &list, std::int64_t low, std::int64_t high,
                     const char *key)
    {
        for (const std::int64_t value : list)
            require(value >= low && value <= high, quoted(key) + " holds " + to_string(value) +
                                                       ", not between " + to_string(low) + " and " +
                                                       to_string(high));
    }

    // An odd kernel k can be padded by (k - 1) / 2 on both sides and keep the size, as 3 does with
    // 1; an even kernel has no such symmetric padding. A kernel of 0 or less is already reported
    // by the range check, so the parity text appears only for positive values.
    void requireOddKernel(std::int64_t kernel, const char *key)
    {
        requireRange(kernel, 1, maxKernel, key);
        require(kernel % 2 == 1,
                quoted(key) + " is " + to_string(kernel) + ", but only odd kernels keep the latent size");
    }

    void requireGroups(const std::vector<std::int64_t> &widths, std::int64_t groups, const char *key)
    {
        // Avoids a remainder by zero. Nothing is lost by returning silently, because the callers
        // check the range of the group count just before and that fault is already recorded.
        if (groups < 1)
            return;
        // With 32 groups a width of 320 passes, while 330 leaves a remainder of 10 and is refused.
        for (const std::int64_t width : widths)
            require(width % groups == 0, "the block width " + to_string(width) + " is not divisible by the " +
                                             to_string(groups) + " groups of " + quoted(key));
    }

    // An open record ends the checks that depend on it; the first fault is the one reported.
    bool ok() const { return !m_error.has_value(); }

    Status<ConfigurationError> result() const
    {
        if (m_error)
            return vm::unexpected(*m_error);
        return Ok{};
    }

private:
    ConfigurationComponent m_component;
    // Empty while every requirement so far has held; once set it is not replaced.
    std::optional<ConfigurationError> m_error;
};

// `heads` must not be zero, since it is used as a divisor here. The UNet check calls this only
// after the head counts have passed their range of at least 1. A width of 320 with 8 heads passes
// both tests: 10 channels per group and 40 per head.
void checkAttention(Checker &checker, std::int64_t width, std::int64_t heads, const std::string &where)
{
    // Needed besides the check against `norm_num_groups`: a width of 48 suits 16 configured groups
    // but leaves 16 over when divided by 32.
    checker.require(width % transformerGroups == 0,
                    "the width " + to_string(width) + " of " + where + " is not divisible by the " +
                        to_string(transformerGroups) + " groups of its attention normalisation");
    checker.require(width % heads == 0, "the width " + to_string(width) + " of " + where +
                                            " cannot be split into " + to_string(heads) + " attention heads");
}

// A case-sensitive substring test, so one rule covers both `CrossAttnDownBlock2D` and
// `CrossAttnUpBlock2D`.
bool containsCrossAttention(const std::string &blockType)
{
    return blockType.find("CrossAttn") != std::string::npos;
}

} // namespace

Status<ConfigurationError> validate(const DiffusionConfiguration &configuration)
{
    Checker checker(ConfigurationComponent::scheduler);
    // Both ends are exclusive, so 0 and 1 themselves are refused. The value travels with its JSON
    // key so that the fault names the right one.
    for (const auto &[value, key] :
         {std::pair{configuration.betaStart, "beta_start"}, std::pair{configuration.betaEnd, "beta_end"}})
        checker.require(std::isfinite(value) && value > 0 && value < 1,
                        quoted(key) + " is " + formatNumber(value) + ", not between 0 and 1");
    checker.requireRange(configuration.trainSteps, 1, maxTrainSteps, "num_train_timesteps");
    return checker.result();
}

Status<ConfigurationError> validate(const UNetConfiguration &configuration)
{
    Checker checker(ConfigurationComponent::unet);
    const auto &widths = configuration.blockOutChannels;
    // The length of `block_out_channels` defines the block count against which the other per-block
    // lists are measured.
    const std::size_t blocks = widths.size();
    checker.require(blocks > 0, "\"block_out_channels\" is empty");
    checker.require(blocks <= maxBlocks, "\"block_out_channels\" has " + to_string(blocks) +
                                             " entries; at most " + to_string(maxBlocks) +
                                             " blocks are supported");
    checker.requireEach(widths, 1, maxWidth, "block_out_channels");
    checker.requireRange(configuration.inputChannels, 1, maxWidth, "in_channels");
    checker.requireRange(configuration.outputChannels, 1, maxWidth, "out_channels");
    checker.requireOddKernel(configuration.convolutionInKernel, "conv_in_kernel");
    checker.requireOddKernel(configuration.convolutionOutKernel, "conv_out_kernel");

    checker.requireCount(configuration.layersPerBlock, blocks, "layers_per_block");
    checker.requireEach(configuration.layersPerBlock, 1, maxLayersPerBlock, "layers_per_block");
    // The fallback for this key has four entries whatever the block count, so only a list that is
    // too short to index is a fault; the middle block reads its last entry.
    checker.require(configuration.transformerLayersPerBlock.size() >= blocks,
                    "\"transformer_layers_per_block\" has " +
                        to_string(configuration.transformerLayersPerBlock.size()) + " entries for " +
                        to_string(blocks) + " blocks");
    checker.requireEach(configuration.transformerLayersPerBlock, 1, maxTransformerDepth,
                        "transformer_layers_per_block");
    checker.requireCount(configuration.numHeads, blocks, "attention_head_dim");
    checker.requireEach(configuration.numHeads, 1, maxWidth, "attention_head_dim");
    checker.requireCount(configuration.crossAttentionDimension, blocks, "cross_attention_dim");
    checker.requireEach(configuration.crossAttentionDimension, 1, maxWidth, "cross_attention_dim");
    checker.requireCount(configuration.downBlockTypes, blocks, "down_block_types");
    checker.requireCount(configuration.upBlockTypes, blocks, "up_block_types");

    checker.requireRange(configuration.normNumGroups, 1, maxWidth, "norm_num_groups");
    checker.requireGroups(widths, configuration.normNumGroups, "norm_num_groups");
    // Everything below calls `front()` and `back()`, indexes the lists up to `blocks` and divides
    // by head counts. That is valid only once the lists are known to be non-empty, long enough and
    // free of zeros.
    if (!checker.ok())
        return checker.result();

    // The timestep encoding splits the first width into cosine and sine halves.
    checker.require(widths.front() >= 4 && widths.front() % 2 == 0,
                    "the first block width " + to_string(widths.front()) +
                        " is not an even number of at least 4");
    // Down and up block types are both paired with the width and head count at the same index.
    // Blocks without cross attention skip the test, so their widths need only suit
    // `norm_num_groups`.
    for (std::size_t i = 0; i < blocks; ++i) {
        if (containsCrossAttention(configuration.downBlockTypes[i]))
            checkAttention(checker, widths[i], configuration.numHeads[i], "down block " + to_string(i));
        if (containsCrossAttention(configuration.upBlockTypes[i]))
            checkAttention(checker, widths[i], configuration.numHeads[i], "up block " + to_string(i));
    }
    // Runs whatever the block types say, so the last width must be a multiple of 32 and of its
    // head count even when no listed block uses cross attention.
    checkAttention(checker, widths.back(), configuration.numHeads.back(), "the middle block");

    // Both optional sizes must be present for these checks to run; with another embedding type, or
    // with either size absent, they are left out and the record can still pass.
    if (configuration.additionEmbedType == "text_time" && configuration.additionTimeEmbedDimension &&
        configuration.projectionClassEmbeddingsInputDimension) {
        const std::int64_t timeWidth = *configuration.additionTimeEmbedDimension;
        checker.require(timeWidth >= 4 && timeWidth <= maxWidth && timeWidth % 2 == 0,
                        "\"addition_time_embed_dim\" is " + to_string(timeWidth) +
                            ", not an even number between 4 and " + to_string(maxWidth));
        checker.requireRange(*configuration.projectionClassEmbeddingsInputDimension, 1,
                             maxClassEmbeddingInput, "projection_class_embeddings_input_dim");
    }
    return checker.result();
}

Status<ConfigurationError> validate(const CLIPTextModelConfiguration &configuration)
{
    Checker checker(ConfigurationComponent::textEncoder);
    checker.requireRange(configuration.numLayers, 1, maxTextLayers, "num_hidden_layers");
    checker.requireRange(configuration.modelDimensions, 1, maxWidth, "hidden_size");
    checker.requireRange(configuration.numHeads, 1, maxWidth, "num_attention_heads");
    // Room for the start and the end token at least.
    checker.requireRange(configuration.maxLength, 2, maxTextLength, "max_position_embeddings");
    checker.requireRange(configuration.vocabularySize, 2, maxVocabulary, "vocab_size");
    if (configuration.projectionDimensions)
        checker.requireRange(*configuration.projectionDimensions, 1, maxWidth, "projection_dim");
    // The next check divides by the head count, which must be known to be at least 1. The ranges
    // also keep the later product at 2^34 or less, well inside 64 bits.
    if (!checker.ok())
        return checker.result();
    checker.require(configuration.modelDimensions % configuration.numHeads == 0,
                    "the width " + to_string(configuration.modelDimensions) + " cannot be split into " +
                        to_string(configuration.numHeads) + " attention heads");
    // A table of 49408 by 768 has 37,945,344 values and passes. With 2^20 tokens a width of 2048
    // reaches the limit exactly and is accepted, while 2049 is refused.
    checker.require(configuration.vocabularySize * configuration.modelDimensions <= maxEmbeddingElements,
                    "the token table of " + to_string(configuration.vocabularySize) + " by " +
                        to_string(configuration.modelDimensions) + " values is too large");
    return checker.result();
}

// No early return is needed here: the list is only measured and looped over, which is harmless
// when it is empty, and `requireGroups` handles a group count below 1 itself.
Status<ConfigurationError> validate(const AutoencoderConfiguration &configuration)
{
    Checker checker(ConfigurationComponent::autoencoder);
    const auto &widths = configuration.blockOutChannels;
    checker.requireRange(configuration.inputChannels, 1, maxWidth, "in_channels");
    checker.requireRange(configuration.outputChannels, 1, maxWidth, "out_channels");
    checker.requireRange(configuration.latentChannelsIn, 1, maxWidth, "latent_channels");
    checker.require(!widths.empty(), "\"block_out_channels\" is empty");
    checker.require(widths.size() <= maxBlocks, "\"block_out_channels\" has " + to_string(widths.size()) +
                                                    " entries; at most " + to_string(maxBlocks) +
                                                    " blocks are supported");
    checker.requireEach(widths, 1, maxWidth, "block_out_channels");
    checker.requireRange(configuration.layersPerBlock, 1, maxLayersPerBlock, "layers_per_block");
    checker.requireRange(configuration.normNumGroups, 1, maxWidth, "norm_num_groups");
    checker.requireGroups(widths, configuration.normNumGroups, "norm_num_groups");
    // The finiteness test matters for infinity, which would pass the comparison with 0; NaN fails
    // both.
    checker.require(std::isfinite(configuration.scalingFactor) && configuration.scalingFactor > 0,
                    "\"scaling_factor\" is " + formatNumber(configuration.scalingFactor) +
                        ", not a positive number");
    return checker.result();
}

} // namespace vm::nebulith
