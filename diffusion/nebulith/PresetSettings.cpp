/*
 * Keeps one row of run settings per preset and builds configurations from them. The compile-time
 * rows leave the repository id empty; presets() fills it in from the catalogue on first use, and
 * the lookups by preset and by repository id both read that completed table.
 */
#include "diffusion/nebulith/PresetSettings.h"

#include <array>

namespace vm::nebulith {

namespace {

using enum Architecture;
using enum WeightVariant;

using P = ModelPreset;

// Keyed by preset; the repository ids come from the preset catalogue, not a second list.
constexpr std::array<PresetSettings, 11> rows{{
    {P::stableDiffusion14, {}, stableDiffusion, fp16, 30, 7.5f, 4280089158},
    {P::stableDiffusion15, {}, stableDiffusion, fp16, 25, 7.5f, 4847483648},
    {P::dreamShaper8, {}, stableDiffusion, fp16, 25, 7.5f, 4847483648},
    {P::realisticVision51, {}, stableDiffusion, standard, 25, 7.5f, 6447483648},
    {P::openJourneyV4, {}, stableDiffusion, standard, 25, 7.5f, 6447483648},
    {P::sdxlTurbo, {}, stableDiffusionXL, fp16, 4, 0.0f, 9047483648},
    {P::dreamShaperXLTurbo, {}, stableDiffusionXL, fp16, 4, 0.0f, 9047483648},
    {P::sdxlBase, {}, stableDiffusionXL, fp16, 30, 7.5f, 9247483648},
    {P::juggernautXLV9, {}, stableDiffusionXL, fp16, 30, 7.5f, 9047483648},
    {P::realVisXLV4, {}, stableDiffusionXL, fp16, 30, 7.5f, 9047483648},
    {P::animagineXL31, {}, stableDiffusionXL, standard, 30, 7.5f, 9047483648},
}};

// Looked up by the enumeration's value, so the rows must follow its order.
constexpr bool rowsFollowThePresetOrder()
{
    // Swapping the first two rows would put value 1 at index 0 and stop the build, instead of
    // letting a lookup return another preset's settings.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (static_cast<std::size_t>(rows[i].preset) != i)
            return false;
    return true;
}
static_assert(rowsFollowThePresetOrder());

const std::array<PresetSettings, 11> &presets()
{
    // Filled once, on the first call, with initialisation that is thread-safe by the language. The
    // ids are views, so the catalogue's text must outlive this table.
    static const std::array<PresetSettings, 11> table = [] {
        std::array<PresetSettings, 11> filled = rows;
        for (PresetSettings &settings : filled)
            settings.repositoryId = repositoryIDText(settings.preset);
        return filled;
    }();
    return table;
}

} // namespace

std::span<const PresetSettings> allPresetSettings()
{
    return presets();
}

PresetSettings presetSettings(ModelPreset preset)
{
    // The value is the index, which the compile-time check makes valid; a value of 11 or more has
    // no row and at() throws std::out_of_range.
    return presets().at(static_cast<std::size_t>(preset));
}

std::optional<PresetSettings> presetSettings(std::string_view repositoryId)
{
    // The id must match exactly, including case.
    for (const PresetSettings &settings : presets())
        if (settings.repositoryId == repositoryId)
            return settings;
    return std::nullopt;
}

StableDiffusionConfiguration makeConfiguration(const PresetSettings &settings, Clock clock)
{
    // The free-space figure is not passed on: it concerns the download, not the run.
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
    // A repository that belongs to no preset gets no configuration, rather than one with guessed
    // settings.
    const auto settings = presetSettings(repositoryId);
    if (!settings)
        return std::nullopt;
    return makeConfiguration(*settings, std::move(clock));
}

} // namespace vm::nebulith
