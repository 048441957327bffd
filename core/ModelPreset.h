#pragma once

#include "platform/Json.h"

#include <QString>
#include <QStringView>

#include <QUrl>
#include <string_view>

#include <array>
#include <cstdint>
#include <optional>

namespace vm {

// The in-process Stable Diffusion presets, in catalogue order. The first five are
// Stable Diffusion 1.x models; from sdxlTurbo on they are SDXL-class. The raw value is
// the case name, and it is what JSON holds.
enum class ModelPreset {
    stableDiffusion14,
    stableDiffusion15,
    dreamShaper8,
    realisticVision51,
    openJourneyV4,
    sdxlTurbo,
    dreamShaperXLTurbo,
    sdxlBase,
    juggernautXLV9,
    realVisXLV4,
    animagineXL31,
};

// What the Studio and the image editor start from and allow for one preset. Every number that
// differs by preset lives in this one table; the request's own limits are RequestLimits.
struct PresetFacts {
    std::int64_t defaultSteps;     // the Studio's steps when the preset is chosen
    std::int64_t maximumSteps;     // the most the Studio's steps control offers
    float defaultGuidance;         // the Studio's guidance when the preset is chosen
    bool guidanceLocked;           // the Studio shows the guidance and does not let it change
    std::int64_t canvas;           // the Studio's square side when the preset is chosen
    std::int64_t lowestTierCanvas; // the same on a computer of the lowest memory tier
    std::int64_t editSteps;        // what an image edit runs with
    float editGuidance;
    std::int64_t editMaximumEdge; // the longest side an edit's source is scaled to

    // The Studio's square side when the preset is chosen, on a computer of `memoryTier`.
    std::int64_t canvasFor(int memoryTier) const { return memoryTier > 0 ? canvas : lowestTierCanvas; }
};

const PresetFacts &presetFacts(ModelPreset preset);

// Every preset, in catalogue order.
const std::array<ModelPreset, 11> &allModelPresets();

QString rawValue(ModelPreset preset);
// The preset whose raw value is exactly `raw` (case-sensitive), or nothing.
std::optional<ModelPreset> modelPresetFromRawValue(QStringView raw);

// The hub repository ("owner/name") that holds the preset's weights; the rest of the
// system refers to a preset's weights by this id.
QString repositoryID(ModelPreset preset);
// The same id as ASCII text that lives as long as the program (for tables keyed by preset).
std::string_view repositoryIDText(ModelPreset preset);
// Texts shown in the image edit studio and on the Models screen (localizable).
QString displayName(ModelPreset preset);
QString summary(ModelPreset preset);
// The symbol (by its SF-symbol name, as design's Icons know them) the preset rows and the
// image-edit model menu show for the preset.
QString symbolName(ModelPreset preset);

// The hub's public web site, under which each repository has its page.
QUrl defaultHubWebAddress();
// The repository's page: the hub's web address followed by the repository id.
QUrl modelCardURL(ModelPreset preset, const QUrl &hubWebAddress = defaultHubWebAddress());

// The split every family-dependent choice tests: runtime plan, canvases, editing, pipeline.
bool isSDXLClass(ModelPreset preset);

// JSON holds the raw value string; any other value is refused.
Json toJson(ModelPreset preset);
std::optional<ModelPreset> modelPresetFromJson(const Json &json);
void to_json(Json &json, ModelPreset preset);
// Throws Json::type_error for anything but one of the eleven raw value strings.
void from_json(const Json &json, ModelPreset &preset);

} // namespace vm
