#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vm::nebulith {

// Where "now" comes from for seeds drawn from the clock; empty means the system clock.
using Clock = std::function<Timestamp()>;

// Whole milliseconds from 2001-01-01 00:00:00 UTC to `now`, fractions dropped; moments before
// that date give 0.
std::uint64_t millisecondsSinceReferenceDate(Timestamp now);
// The seed a run gets when none is given: the clock's current value in those milliseconds.
std::uint64_t seedFromClock(const Clock &clock = {});

// How the weights of a pipeline are loaded.
struct LoadConfiguration {
    bool float16 = true;
    bool quantize = false;
    // Hold each 16-bit weight once, in float16, rather than in bfloat16 plus the reordered copy the
    // native 16-bit kernels read (see holdsOneWeightCopy). A quantised load always holds one.
    bool oneWeightCopy = false;

    enum class DType { float32, float16 };
    // The element type of the UNet and the text encoders; the autoencoder stays in 32-bit floats.
    DType dType() const { return float16 ? DType::float16 : DType::float32; }

    bool operator==(const LoadConfiguration &) const = default;
};

// The settings of one generation.
struct EvaluateParameters {
    float cfgWeight = 0;
    std::int64_t steps = 0;
    std::int64_t imageCount = 1;
    std::int64_t decodingBatchSize = 1;
    std::vector<std::int64_t> latentSize; // height and width, in that order
    std::uint64_t seed = 0;
    std::string prompt;
    std::string negativePrompt;

    // Every field given; an absent seed is drawn from the clock.
    static EvaluateParameters make(float cfgWeight, std::int64_t steps, std::int64_t imageCount,
                                   std::int64_t decodingBatchSize, std::vector<std::int64_t> latentSize,
                                   std::optional<std::uint64_t> seed, std::string prompt,
                                   std::string negativePrompt, const Clock &clock = {});

    bool operator==(const EvaluateParameters &) const = default;
};

// Families of pipelines: 1.x/2.x against SDXL (two text encoders and two tokenizers).
enum class Architecture { stableDiffusion, stableDiffusionXL };

// Which weight files of a repository are read.
enum class WeightVariant { standard, fp16 };

// `base` with ".safetensors" (standard) or ".fp16.safetensors" (fp16) appended.
std::string fileSuffix(WeightVariant variant, std::string_view base);

// The files a pipeline may read.
enum class FileKey {
    unetConfig,
    unetWeights,
    textEncoderConfig,
    textEncoderWeights,
    textEncoderConfig2,
    textEncoderWeights2,
    vaeConfig,
    vaeWeights,
    diffusionConfig,
    tokenizerVocabulary,
    tokenizerMerges,
    tokenizerVocabulary2,
    tokenizerMerges2,
};

// The case name, for diagnostics.
std::string_view fileKeyName(FileKey key);

// Path of each needed file relative to the repository root.
using FileMap = std::map<FileKey, std::string>;

// The file map of an architecture and weight variant: nine entries for 1.x/2.x, thirteen for SDXL.
FileMap makeFileMap(Architecture architecture, WeightVariant variant);

struct StableDiffusionConfiguration;

// The two built-in configurations reachable by name.
enum class Preset { base, sdxlTurbo };

std::span<const Preset> allPresets();
std::string_view rawValue(Preset preset);
std::optional<Preset> presetFromRawValue(std::string_view raw);
StableDiffusionConfiguration configuration(Preset preset);
Json presetToJson(Preset preset);
std::optional<Preset> presetFromJson(const Json &value);

// Describes one model stored in the diffusers repository layout. The pipeline that loads it is
// chosen by `architecture` (the factory lives with the pipelines); everything else a run needs to
// start from is here. A configuration never changes once built and is freely copied.
struct StableDiffusionConfiguration {
    std::string id; // hub repository id, such as "stabilityai/sdxl-turbo"
    FileMap files;
    Architecture architecture = Architecture::stableDiffusion;
    WeightVariant weightVariant = WeightVariant::standard;
    std::int64_t defaultSteps = 0;
    float defaultCfgWeight = 0;
    Clock clock; // source of the seeds of defaultParameters(); empty means the system clock

    static StableDiffusionConfiguration make(std::string id, Architecture architecture,
                                             WeightVariant weightVariant, std::int64_t defaultSteps,
                                             float defaultCfgWeight, Clock clock = {});

    // The settings a run starts from; every call draws a fresh seed from the clock.
    EvaluateParameters defaultParameters() const;

    // The relative paths of every needed file, sorted ascending by plain string comparison.
    std::vector<std::string> requiredPaths() const;
    // The path of one file; nullopt when this configuration does not read it.
    std::optional<std::string> path(FileKey key) const;

    static StableDiffusionConfiguration presetSDXLTurbo();
    static StableDiffusionConfiguration presetStableDiffusion21Base();
    static StableDiffusionConfiguration presetStableDiffusion14();

    // The clock is a source, not part of what the configuration describes.
    bool operator==(const StableDiffusionConfiguration &other) const;
};

} // namespace vm::nebulith
