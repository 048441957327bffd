/*
 * Holds a compile-time table with one row per preset and answers questions about a preset from it.
 * Lookups by preset index the table directly through info(), while lookups by raw text scan it,
 * and the JSON conversions are built on those two. The symbol names and the SDXL split stand
 * apart: one is a switch, the other a comparison on the enumeration's order. Adding a preset
 * therefore means touching the enumeration, the table and the switch together.
 */
#include "core/ModelPreset.h"

#include <QCoreApplication>

namespace vm {

namespace {

// One catalogue row. The pointers refer to string literals, so text taken from a row stays valid
// for the life of the program. raw is what JSON stores, so changing it makes values already
// written unreadable.
struct PresetInfo {
    ModelPreset preset;
    const char *raw;
    const char *repositoryID;
    const char *displayName;
    const char *summary;
    PresetFacts facts;
};

// Leaves the plain literal in the table, which keeps the table constexpr. The translation is
// looked up on each call of displayName() or summary(), and those must use the same "ModelPreset"
// context as here.
#define VM_PRESET_TEXT(text) QT_TRANSLATE_NOOP("ModelPreset", text)

// The Stable Diffusion 1.x models; the fine-tunes start with fewer steps.
constexpr PresetFacts kClassic{.defaultSteps = 30,
                               .maximumSteps = 100,
                               .defaultGuidance = 7.5f,
                               .guidanceLocked = false,
                               .canvas = 512,
                               .lowestTierCanvas = 512,
                               .editSteps = 30,
                               .editGuidance = 7.5f,
                               .editMaximumEdge = 1024};
// Only the Studio's starting steps change, to 25; an image edit still runs with the 30 steps
// copied from kClassic.
constexpr PresetFacts kClassicFineTune = [] {
    PresetFacts facts = kClassic;
    facts.defaultSteps = 25;
    return facts;
}();
constexpr PresetFacts kSDXL{.defaultSteps = 30,
                            .maximumSteps = 100,
                            .defaultGuidance = 7.5f,
                            .guidanceLocked = false,
                            .canvas = 1024,
                            .lowestTierCanvas = 512,
                            .editSteps = 30,
                            .editGuidance = 7.5f,
                            .editMaximumEdge = 1024};
// Distilled for a few steps without guidance; only SDXL Turbo itself holds the Studio to them.
constexpr PresetFacts kSDXLTurboFineTune = [] {
    // The canvases and the Studio's maximum of 100 steps are kept from kSDXL; only the starting
    // values and the edit settings change.
    PresetFacts facts = kSDXL;
    facts.defaultSteps = 4;
    facts.defaultGuidance = 0.0f;
    facts.editSteps = 4;
    facts.editGuidance = 0.0f;
    facts.editMaximumEdge = 768;
    return facts;
}();
// The maximum equals the inherited default of 4 steps, and the lock holds guidance at the
// inherited 0.
constexpr PresetFacts kSDXLTurbo = [] {
    PresetFacts facts = kSDXLTurboFineTune;
    facts.maximumSteps = 4;
    facts.guidanceLocked = true;
    return facts;
}();

// A row's position is its key, so a new preset goes in at the same place as in the enumeration,
// and the array sizes here and in allModelPresets() grow with it.
constexpr std::array<PresetInfo, 11> kPresets{{
    {ModelPreset::stableDiffusion14, "stableDiffusion14", "CompVis/stable-diffusion-v1-4",
     VM_PRESET_TEXT("Stable Diffusion 1.4"),
     VM_PRESET_TEXT("Classic Stable Diffusion with detailed prompt control"), kClassic},
    {ModelPreset::stableDiffusion15, "stableDiffusion15", "stable-diffusion-v1-5/stable-diffusion-v1-5",
     VM_PRESET_TEXT("Stable Diffusion 1.5"),
     VM_PRESET_TEXT("Flexible classic model with broad community support"), kClassicFineTune},
    {ModelPreset::dreamShaper8, "dreamShaper8", "perthal/dreamshaper-8", VM_PRESET_TEXT("DreamShaper 8"),
     VM_PRESET_TEXT("Versatile SD 1.5 fine-tune for art and portraits"), kClassicFineTune},
    {ModelPreset::realisticVision51, "realisticVision51", "veskaro/Realistic_Vision_V5.1_noVAE",
     VM_PRESET_TEXT("Realistic Vision V5.1"),
     VM_PRESET_TEXT("Photorealistic SD 1.5 fine-tune for people and natural light"), kClassicFineTune},
    {ModelPreset::openJourneyV4, "openJourneyV4", "prompthero/openjourney-v4",
     VM_PRESET_TEXT("OpenJourney v4"), VM_PRESET_TEXT("Cinematic concept art with a bold illustrated finish"),
     kClassicFineTune},
    {ModelPreset::sdxlTurbo, "sdxlTurbo", "stabilityai/sdxl-turbo", VM_PRESET_TEXT("SDXL Turbo"),
     VM_PRESET_TEXT("Fast, expressive generation in just a few steps"), kSDXLTurbo},
    {ModelPreset::dreamShaperXLTurbo, "dreamShaperXLTurbo", "perthal/dreamshaper-xl-v2-turbo",
     VM_PRESET_TEXT("DreamShaper XL Turbo"),
     VM_PRESET_TEXT("Fast SDXL fine-tune with punchy stylized output"), kSDXLTurboFineTune},
    {ModelPreset::sdxlBase, "sdxlBase", "stabilityai/stable-diffusion-xl-base-1.0",
     VM_PRESET_TEXT("SDXL Base 1.0"), VM_PRESET_TEXT("Full-quality SDXL for detailed 1024-pixel generation"),
     kSDXL},
    {ModelPreset::juggernautXLV9, "juggernautXLV9", "RunDiffusion/Juggernaut-XL-v9",
     VM_PRESET_TEXT("Juggernaut XL v9"), VM_PRESET_TEXT("Photorealistic SDXL fine-tune with rich detail"),
     kSDXL},
    {ModelPreset::realVisXLV4, "realVisXLV4", "veskaro/RealVisXL_V4.0", VM_PRESET_TEXT("RealVisXL V4.0"),
     VM_PRESET_TEXT("Natural SDXL portraits, lighting, and fine detail"), kSDXL},
    {ModelPreset::animagineXL31, "animagineXL31", "cagliostrolab/animagine-xl-3.1",
     VM_PRESET_TEXT("Animagine XL 3.1"),
     VM_PRESET_TEXT("Anime-focused SDXL model with strong character composition"), kSDXL},
}};

#undef VM_PRESET_TEXT

// The table is indexed by the enumeration, so its rows must follow the declaration order.
constexpr bool rowsFollowDeclarationOrder()
{
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
        if (static_cast<std::size_t>(kPresets[i].preset) != i)
            return false;
    }
    return true;
}
// Stops the build when rows are swapped. It also catches a size raised without adding a row: the
// extra row is zero-filled, so it reads as the first preset and does not match its index.
static_assert(rowsFollowDeclarationOrder());

// The index is not checked, so preset must be one of the declared values; an integer cast to the
// enumeration has to be validated first.
const PresetInfo &info(ModelPreset preset)
{
    return kPresets[static_cast<std::size_t>(preset)];
}

} // namespace

// The list is built from the table at compile time, so the two cannot differ in order, and the
// returned reference stays valid throughout the program.
const std::array<ModelPreset, 11> &allModelPresets()
{
    static constexpr std::array<ModelPreset, 11> presets = [] {
        std::array<ModelPreset, 11> list{};
        for (std::size_t i = 0; i < kPresets.size(); ++i)
            list[i] = kPresets[i].preset;
        return list;
    }();
    return presets;
}

const PresetFacts &presetFacts(ModelPreset preset)
{
    return info(preset).facts;
}

QString rawValue(ModelPreset preset)
{
    return QString::fromLatin1(info(preset).raw);
}

std::optional<ModelPreset> modelPresetFromRawValue(QStringView raw)
{
    for (const PresetInfo &entry : kPresets) {
        if (raw == QLatin1String(entry.raw))
            return entry.preset;
    }
    return std::nullopt;
}

std::string_view repositoryIDText(ModelPreset preset)
{
    return info(preset).repositoryID;
}

QString repositoryID(ModelPreset preset)
{
    return QString::fromLatin1(info(preset).repositoryID);
}

QString displayName(ModelPreset preset)
{
    return QCoreApplication::translate("ModelPreset", info(preset).displayName);
}

QString summary(ModelPreset preset)
{
    return QCoreApplication::translate("ModelPreset", info(preset).summary);
}

// There is no default label, so a compiler can warn when a new preset has no case; a value outside
// the enumeration gets an empty name.
QString symbolName(ModelPreset preset)
{
    switch (preset) {
    case ModelPreset::stableDiffusion14:
    case ModelPreset::stableDiffusion15:
        return QStringLiteral("slider.horizontal.3");
    case ModelPreset::dreamShaper8:
    case ModelPreset::dreamShaperXLTurbo:
        return QStringLiteral("paintbrush.pointed.fill");
    case ModelPreset::realisticVision51:
    case ModelPreset::juggernautXLV9:
    case ModelPreset::realVisXLV4:
        return QStringLiteral("camera.aperture");
    case ModelPreset::openJourneyV4:
        return QStringLiteral("film.stack.fill");
    case ModelPreset::sdxlTurbo:
        return QStringLiteral("bolt.fill");
    case ModelPreset::sdxlBase:
        return QStringLiteral("square.3.layers.3d");
    case ModelPreset::animagineXL31:
        return QStringLiteral("person.crop.square.filled.and.at.rectangle");
    }
    return {};
}

QUrl defaultHubWebAddress()
{
    return QUrl(QStringLiteral("https://huggingface.co/"));
}

// The id is appended as text, so the address must not carry a query or fragment. The slash is
// added only when missing: a base ending in "/hub" or in "/hub/" leads to the same page.
QUrl modelCardURL(ModelPreset preset, const QUrl &hubWebAddress)
{
    QString base = hubWebAddress.toString();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return QUrl(base + repositoryID(preset));
}

// Rests on declaration order: sdxlTurbo is value 5, so values 0 to 4 are Stable Diffusion 1.x. A
// new 1.x preset must be declared before sdxlTurbo and an SDXL one after it.
bool isSDXLClass(ModelPreset preset)
{
    return static_cast<int>(preset) >= static_cast<int>(ModelPreset::sdxlTurbo);
}

Json toJson(ModelPreset preset)
{
    return Json(std::string(info(preset).raw));
}

// The type is tested first because get_ref throws when the value is not a string.
std::optional<ModelPreset> modelPresetFromJson(const Json &json)
{
    if (!json.is_string())
        return std::nullopt;
    return modelPresetFromRawValue(QString::fromStdString(json.get_ref<const std::string &>()));
}

// The JSON library finds this overload by argument-dependent lookup, so it must stay in the
// preset's namespace. Without it the library's default for enumerations would write the number
// instead of the raw string.
void to_json(Json &json, ModelPreset preset)
{
    json = toJson(preset);
}

// The target is assigned only after a successful decode, so it keeps its old value when this
// throws.
void from_json(const Json &json, ModelPreset &preset)
{
    const std::optional<ModelPreset> decoded = modelPresetFromJson(json);
    if (!decoded)
        throw Json::type_error::create(302, "value is not a model preset: " + json.dump(), &json);
    preset = *decoded;
}

} // namespace vm
