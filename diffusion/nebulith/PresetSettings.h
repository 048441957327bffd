#pragma once

#include "core/ModelPreset.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vm::nebulith {

// How the in-process engines run one of the application's presets.
struct PresetSettings {
    ModelPreset preset;
    std::string_view repositoryId; // the preset's own, from the preset catalogue
    Architecture architecture;
    WeightVariant weightVariant;
    std::int64_t defaultSteps;
    float defaultCfgWeight;
    std::uint64_t requiredFreeBytes; // free space a missing download needs

    bool operator==(const PresetSettings &) const = default;
};

// The eleven presets, in the order of the application's preset list.
std::span<const PresetSettings> allPresetSettings();
PresetSettings presetSettings(ModelPreset preset);
std::optional<PresetSettings> presetSettings(std::string_view repositoryId);

// The configuration the engines build for a preset (text to image and editing alike).
StableDiffusionConfiguration makeConfiguration(const PresetSettings &settings, Clock clock = {});
StableDiffusionConfiguration makeConfiguration(ModelPreset preset, Clock clock = {});
std::optional<StableDiffusionConfiguration> configurationForRepository(std::string_view repositoryId,
                                                                       Clock clock = {});

} // namespace vm::nebulith
