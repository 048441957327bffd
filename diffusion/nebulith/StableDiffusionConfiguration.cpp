/*
 * Describes which files, defaults and seed a model run starts from.
 * StableDiffusionConfiguration::make derives the file map from the architecture and weight
 * variant, and the built-in configurations are made through it. requiredPaths and path then read
 * that map, while defaultParameters turns the stored defaults into a run's settings. Presets give
 * a second way in: a raw string or JSON value becomes a Preset, and configuration turns that into
 * a full description. The clock is consulted only when a run is given no seed.
 */
#include "diffusion/nebulith/StableDiffusionConfiguration.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace vm::nebulith {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since the Unix epoch.
constexpr std::chrono::seconds referenceDate{978'307'200};

} // namespace

std::uint64_t millisecondsSinceReferenceDate(Timestamp now)
{
    const auto since = now.time_since_epoch() - referenceDate;
    // Returns early because the cast to an unsigned type would turn a negative count into a huge
    // one.
    if (since.count() < 0)
        return 0;
    // A moment 1.9996 s after the reference date gives 1999.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t seedFromClock(const Clock &clock)
{
    // An empty std::function throws when called, so the system clock takes its place.
    return millisecondsSinceReferenceDate(clock ? clock() : std::chrono::system_clock::now());
}

EvaluateParameters EvaluateParameters::make(float cfgWeight, std::int64_t steps, std::int64_t imageCount,
                                            std::int64_t decodingBatchSize,
                                            std::vector<std::int64_t> latentSize,
                                            std::optional<std::uint64_t> seed, std::string prompt,
                                            std::string negativePrompt, const Clock &clock)
{
    // The seed is tested for presence, not value: an explicit 0 is kept and the clock is not
    // called. The braces fill the fields by position, so this order must follow the struct's
    // declaration.
    return EvaluateParameters{cfgWeight,
                              steps,
                              imageCount,
                              decodingBatchSize,
                              std::move(latentSize),
                              seed ? *seed : seedFromClock(clock),
                              std::move(prompt),
                              std::move(negativePrompt)};
}

std::string fileSuffix(WeightVariant variant, std::string_view base)
{
    std::string path(base);
    // The base "model" gives "model.fp16.safetensors" or "model.safetensors".
    path += variant == WeightVariant::fp16 ? ".fp16.safetensors" : ".safetensors";
    return path;
}

std::string_view fileKeyName(FileKey key)
{
    switch (key) {
    case FileKey::unetConfig:
        return "unetConfig";
    case FileKey::unetWeights:
        return "unetWeights";
    case FileKey::textEncoderConfig:
        return "textEncoderConfig";
    case FileKey::textEncoderWeights:
        return "textEncoderWeights";
    case FileKey::textEncoderConfig2:
        return "textEncoderConfig2";
    case FileKey::textEncoderWeights2:
        return "textEncoderWeights2";
    case FileKey::vaeConfig:
        return "vaeConfig";
    case FileKey::vaeWeights:
        return "vaeWeights";
    case FileKey::diffusionConfig:
        return "diffusionConfig";
    case FileKey::tokenizerVocabulary:
        return "tokenizerVocabulary";
    case FileKey::tokenizerMerges:
        return "tokenizerMerges";
    case FileKey::tokenizerVocabulary2:
        return "tokenizerVocabulary2";
    case FileKey::tokenizerMerges2:
        return "tokenizerMerges2";
    }
    return "unknown";
}

FileMap makeFileMap(Architecture architecture, WeightVariant variant)
{
    // Only the weight files carry the variant; the configuration, vocabulary and merges paths are
    // the same for both.
    FileMap files{
        {FileKey::unetConfig, "unet/config.json"},
        {FileKey::unetWeights, "unet/" + fileSuffix(variant, "diffusion_pytorch_model")},
        {FileKey::textEncoderConfig, "text_encoder/config.json"},
        {FileKey::textEncoderWeights, "text_encoder/" + fileSuffix(variant, "model")},
        {FileKey::vaeConfig, "vae/config.json"},
        {FileKey::vaeWeights, "vae/" + fileSuffix(variant, "diffusion_pytorch_model")},
        {FileKey::diffusionConfig, "scheduler/scheduler_config.json"},
        {FileKey::tokenizerVocabulary, "tokenizer/vocab.json"},
        {FileKey::tokenizerMerges, "tokenizer/merges.txt"},
    };
    // For the other architecture these keys stay absent from the map, and path returns nullopt for
    // them.
    if (architecture == Architecture::stableDiffusionXL) {
        files.emplace(FileKey::textEncoderConfig2, "text_encoder_2/config.json");
        files.emplace(FileKey::textEncoderWeights2, "text_encoder_2/" + fileSuffix(variant, "model"));
        files.emplace(FileKey::tokenizerVocabulary2, "tokenizer_2/vocab.json");
        files.emplace(FileKey::tokenizerMerges2, "tokenizer_2/merges.txt");
    }
    return files;
}

StableDiffusionConfiguration StableDiffusionConfiguration::make(std::string id, Architecture architecture,
                                                                WeightVariant weightVariant,
                                                                std::int64_t defaultSteps,
                                                                float defaultCfgWeight, Clock clock)
{
    StableDiffusionConfiguration configuration;
    configuration.id = std::move(id);
    configuration.files = makeFileMap(architecture, weightVariant);
    configuration.architecture = architecture;
    configuration.weightVariant = weightVariant;
    configuration.defaultSteps = defaultSteps;
    configuration.defaultCfgWeight = defaultCfgWeight;
    configuration.clock = std::move(clock);
    return configuration;
}

EvaluateParameters StableDiffusionConfiguration::defaultParameters() const
{
    // One image, a decoding batch of one, a 64 by 64 latent and empty prompts. The absent seed
    // makes EvaluateParameters::make draw one from this configuration's clock.
    return EvaluateParameters::make(defaultCfgWeight, defaultSteps, 1, 1, {64, 64}, std::nullopt, {}, {},
                                    clock);
}

std::vector<std::string> StableDiffusionConfiguration::requiredPaths() const
{
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const auto &[key, path] : files)
        paths.push_back(path);
    // The map iterates in FileKey order, which puts unet/config.json first; after sorting,
    // scheduler/scheduler_config.json leads.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<std::string> StableDiffusionConfiguration::path(FileKey key) const
{
    const auto found = files.find(key);
    if (found == files.end())
        return std::nullopt;
    return found->second;
}

// Built once per process (function-local statics are initialised thread-safely); callers get copies.
StableDiffusionConfiguration StableDiffusionConfiguration::presetSDXLTurbo()
{
    // No clock is given, so default parameters of this configuration draw their seeds from the
    // system clock.
    static const auto configuration =
        make("stabilityai/sdxl-turbo", Architecture::stableDiffusionXL, WeightVariant::fp16, 2, 0.0f);
    return configuration;
}

StableDiffusionConfiguration StableDiffusionConfiguration::presetStableDiffusion21Base()
{
    static const auto configuration = make("stabilityai/stable-diffusion-2-1-base",
                                           Architecture::stableDiffusion, WeightVariant::standard, 50, 7.5f);
    return configuration;
}

StableDiffusionConfiguration StableDiffusionConfiguration::presetStableDiffusion14()
{
    // configuration(Preset) does not return this one; callers ask for it here.
    static const auto configuration =
        make("CompVis/stable-diffusion-v1-4", Architecture::stableDiffusion, WeightVariant::fp16, 30, 7.5f);
    return configuration;
}

bool StableDiffusionConfiguration::operator==(const StableDiffusionConfiguration &other) const
{
    // Two equal configurations can still draw different seeds, as clock is left out. A new field
    // takes part in equality only once it is added to this list.
    return id == other.id && files == other.files && architecture == other.architecture &&
           weightVariant == other.weightVariant && defaultSteps == other.defaultSteps &&
           defaultCfgWeight == other.defaultCfgWeight;
}

std::span<const Preset> allPresets()
{
    // Static storage keeps the returned span valid after the call. presetFromRawValue searches
    // this list, so a preset left out of it could not be parsed back from its name.
    static constexpr std::array presets{Preset::base, Preset::sdxlTurbo};
    return presets;
}

std::string_view rawValue(Preset preset)
{
    switch (preset) {
    case Preset::base:
        return "base";
    case Preset::sdxlTurbo:
        return "sdxl-turbo";
    }
    return {};
}

std::optional<Preset> presetFromRawValue(std::string_view raw)
{
    // Compares against rawValue itself, so each name is spelt in one place. The match is exact:
    // "sdxl-turbo" is found, "SDXL-Turbo" gives nullopt.
    for (const Preset preset : allPresets())
        if (rawValue(preset) == raw)
            return preset;
    return std::nullopt;
}

StableDiffusionConfiguration configuration(Preset preset)
{
    switch (preset) {
    case Preset::base:
        return StableDiffusionConfiguration::presetStableDiffusion21Base();
    case Preset::sdxlTurbo:
        return StableDiffusionConfiguration::presetSDXLTurbo();
    }
    // Values outside the enumerators fall back to the base model rather than failing.
    return StableDiffusionConfiguration::presetStableDiffusion21Base();
}

Json presetToJson(Preset preset)
{
    // Written as the name, not the enumerator's number, so reordering Preset does not change what
    // stored values mean.
    return std::string(rawValue(preset));
}

std::optional<Preset> presetFromJson(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    // The string is borrowed from the JSON value without a copy; it need only live until the
    // search returns its Preset by value.
    return presetFromRawValue(value.get_ref<const std::string &>());
}

} // namespace vm::nebulith
