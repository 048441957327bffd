#pragma once

#include "diffusion/nebulith/ConfigurationError.h"
#include "platform/Expected.h"
#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::nebulith {

// The records read from the JSON files of a diffusers repository. Decoding follows the files'
// defaults and fallbacks exactly and never compares values with each other; validate() then
// decides whether a decoded record can build a network. Loaders use the read*() functions, which
// do both, so no network is ever built from a record that failed validation.

enum class BetaSchedule { linear, scaledLinear };
enum class ClipActivation { fast, gelu };

// scheduler/scheduler_config.json
struct DiffusionConfiguration {
    BetaSchedule betaSchedule = BetaSchedule::linear;
    float betaStart = 0;
    float betaEnd = 0;
    std::int64_t trainSteps = 0;

    bool operator==(const DiffusionConfiguration &) const = default;
};

// unet/config.json
struct UNetConfiguration {
    std::int64_t inputChannels = 0;
    std::int64_t outputChannels = 0;
    std::int64_t convolutionInKernel = 3;
    std::int64_t convolutionOutKernel = 3;
    std::vector<std::int64_t> blockOutChannels;
    std::vector<std::int64_t> layersPerBlock;
    std::int64_t midBlockLayers = 2;
    std::vector<std::int64_t> transformerLayersPerBlock;
    std::vector<std::int64_t> numHeads;
    std::vector<std::int64_t> crossAttentionDimension;
    std::int64_t normNumGroups = 0;
    std::vector<std::string> downBlockTypes;
    std::vector<std::string> upBlockTypes; // reverse order of the file
    std::optional<std::string> additionEmbedType;
    std::optional<std::int64_t> additionTimeEmbedDimension;
    std::optional<std::int64_t> projectionClassEmbeddingsInputDimension;

    bool operator==(const UNetConfiguration &) const = default;
};

// text_encoder/config.json and text_encoder_2/config.json
struct CLIPTextModelConfiguration {
    std::int64_t numLayers = 0;
    std::int64_t modelDimensions = 0;
    std::int64_t numHeads = 0;
    std::int64_t maxLength = 0;
    std::int64_t vocabularySize = 0;
    std::optional<std::int64_t> projectionDimensions;
    ClipActivation hiddenActivation = ClipActivation::fast;

    bool operator==(const CLIPTextModelConfiguration &) const = default;
};

// vae/config.json
struct AutoencoderConfiguration {
    std::int64_t inputChannels = 0;
    std::int64_t outputChannels = 0;
    std::int64_t latentChannelsIn = 0;
    std::vector<std::int64_t> blockOutChannels;
    std::int64_t layersPerBlock = 0;
    std::int64_t normNumGroups = 0;
    float scalingFactor = 0.18215f;

    bool operator==(const AutoencoderConfiguration &) const = default;
};

Expected<DiffusionConfiguration, ConfigurationError> decodeDiffusionConfiguration(const Json &document);
Expected<UNetConfiguration, ConfigurationError> decodeUNetConfiguration(const Json &document);
Expected<CLIPTextModelConfiguration, ConfigurationError>
decodeCLIPTextModelConfiguration(const Json &document);
Expected<AutoencoderConfiguration, ConfigurationError> decodeAutoencoderConfiguration(const Json &document);

// Written with the files' keys, so that decoding the result gives the same record.
Json toJson(const DiffusionConfiguration &configuration);
Json toJson(const UNetConfiguration &configuration);
Json toJson(const CLIPTextModelConfiguration &configuration);
Json toJson(const AutoencoderConfiguration &configuration);

// Whether a decoded record can build its network without indexing past a list, dividing by
// zero or asking for an absurd amount of memory.
Status<ConfigurationError> validate(const DiffusionConfiguration &configuration);
Status<ConfigurationError> validate(const UNetConfiguration &configuration);
Status<ConfigurationError> validate(const CLIPTextModelConfiguration &configuration);
Status<ConfigurationError> validate(const AutoencoderConfiguration &configuration);

// The whole text of a file: parsed, decoded and validated.
Expected<DiffusionConfiguration, ConfigurationError> readDiffusionConfiguration(std::string_view text);
Expected<UNetConfiguration, ConfigurationError> readUNetConfiguration(std::string_view text);
Expected<CLIPTextModelConfiguration, ConfigurationError>
readCLIPTextModelConfiguration(std::string_view text);
Expected<AutoencoderConfiguration, ConfigurationError> readAutoencoderConfiguration(std::string_view text);

} // namespace vm::nebulith
