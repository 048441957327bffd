#include "diffusion/nebulith/PresetSettings.h"

#include <array>

namespace vm::nebulith {

namespace {

using enum Architecture;
using enum WeightVariant;

constexpr std::array<PresetSettings, 11> presets{{
    {"CompVis/stable-diffusion-v1-4", stableDiffusion, fp16, 30, 7.5f, 4280089158},
    {"stable-diffusion-v1-5/stable-diffusion-v1-5", stableDiffusion, fp16, 25, 7.5f, 4847483648},
    {"perthal/dreamshaper-8", stableDiffusion, fp16, 25, 7.5f, 4847483648},
    {"veskaro/Realistic_Vision_V5.1_noVAE", stableDiffusion, standard, 25, 7.5f, 6447483648},
    {"prompthero/openjourney-v4", stableDiffusion, standard, 25, 7.5f, 6447483648},
    {"stabilityai/sdxl-turbo", stableDiffusionXL, fp16, 4, 0.0f, 9047483648},
    {"perthal/dreamshaper-xl-v2-turbo", stableDiffusionXL, fp16, 4, 0.0f, 9047483648},
    {"stabilityai/stable-diffusion-xl-base-1.0", stableDiffusionXL, fp16, 30, 7.5f, 9247483648},
    {"RunDiffusion/Juggernaut-XL-v9", stableDiffusionXL, fp16, 30, 7.5f, 9047483648},
    {"veskaro/RealVisXL_V4.0", stableDiffusionXL, fp16, 30, 7.5f, 9047483648},
    {"cagliostrolab/animagine-xl-3.1", stableDiffusionXL, standard, 30, 7.5f, 9047483648},
}};

} // namespace

std::span<const PresetSettings> allPresetSettings()
{
    return presets;
}

// The table follows the preset catalogue's order.
PresetSettings presetSettings(ModelPreset preset)
{
    return presets.at(static_cast<std::size_t>(preset));
}

std::optional<PresetSettings> presetSettings(std::string_view repositoryId)
{
    for (const PresetSettings &settings : presets)
        if (settings.repositoryId == repositoryId)
            return settings;
    return std::nullopt;
}

StableDiffusionConfiguration makeConfiguration(const PresetSettings &settings, Clock clock)
{
    return StableDiffusionConfiguration::make(std::string(settings.repositoryId), settings.architecture,
                                              settings.weightVariant, settings.defaultSteps,
                                              settings.defaultCfgWeight, std::move(clock));
}

StableDiffusionConfiguration makeConfiguration(ModelPreset preset, Clock clock)
{
    return makeConfiguration(presetSettings(preset), std::move(clock));
}

std::optional<StableDiffusionConfiguration> configurationForRepository(std::string_view repositoryId,
                                                                       Clock clock)
{
    const auto settings = presetSettings(repositoryId);
    if (!settings)
        return std::nullopt;
    return makeConfiguration(*settings, std::move(clock));
}

} // namespace vm::nebulith
