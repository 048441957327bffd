/*
 * Pins the app's small value types: the enums that are looked up by raw text, and the states that
 * carry a payload. The enum tests walk the full lists, compare names and titles with tables
 * written out here, and feed each raw value back through its lookup, so a renamed, reordered or
 * missing entry fails. The state tests cover equality, the busy query and access to the payload,
 * including absent and NaN numbers. Raw values are also what presets become in JSON, so changing
 * one changes the encoded form.
 */
#include "core/ModelPreset.h"
#include "core/PrepareProgress.h"
#include "core/QwenModes.h"
#include "core/VideoWorkState.h"
#include "core/WorkState.h"
#include "core/WorkspaceSection.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

using namespace vm;

TEST(WorkspaceSection, ListsTheRailInOrderWithRawValuesAndTitles)
{
    struct Row {
        const char *raw;
        const char *title;
    };
    // Rows are matched by position, so a section that is moved fails here even if its texts are
    // unchanged.
    const Row expected[] = {{"studio", "Studio"},        {"qwen", "Qwen"},       {"fast", "Fast DiT"},
                            {"imageEdit", "Image Edit"}, {"video", "Video"},     {"promptLab", "Prompt Lab"},
                            {"brandKit", "Brand Kit"},   {"gallery", "History"}, {"models", "Models"}};
    const auto &sections = allWorkspaceSections();
    // An ASSERT rather than an EXPECT, because the loop below indexes expected by the size of
    // sections and must not run past its end.
    ASSERT_EQ(sections.size(), std::size(expected));
    for (std::size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(rawValue(sections[i]), QString::fromUtf8(expected[i].raw)) << i;
        EXPECT_EQ(title(sections[i]), QString::fromUtf8(expected[i].title)) << i;
        // The round trip shows that the raw text of one section leads back to that section and to
        // no other.
        EXPECT_EQ(workspaceSectionFromRawValue(rawValue(sections[i])), sections[i]) << i;
    }
}

TEST(WorkspaceSection, GalleryRawValueBuildsTheSectionTitledHistory)
{
    // Raw value and title differ for this section: the lookup takes "gallery", while the user
    // reads "History". The next test shows that the title is not accepted as a raw value.
    const auto section = workspaceSectionFromRawValue(u"gallery");
    ASSERT_TRUE(section);
    EXPECT_EQ(*section, WorkspaceSection::gallery);
    EXPECT_EQ(title(*section), "History");
}

TEST(WorkspaceSection, AnyOtherRawValueBuildsNothing)
{
    // The lookup neither folds case nor trims: "Studio" and "imageedit" differ from a valid value
    // only in case, and " models" only by a leading space. "history" is a title in lower case, not
    // a raw value.
    for (const char16_t *raw :
         {u"", u"Studio", u"history", u"History", u"imageedit", u" models", u"prompt lab"})
        EXPECT_FALSE(workspaceSectionFromRawValue(raw)) << QString::fromUtf16(raw).toStdString();
}

TEST(ModelPreset, CatalogueHoldsTheElevenPresetsInOrderWithTheirTexts)
{
    struct Row {
        const char *raw;
        const char *repository;
        const char *name;
        const char *summary;
        bool sdxl;
    };
    // The order matters here as well as the texts: the five rows that are not SDXL come first and
    // the six SDXL rows follow. A new preset needs its row at the same index as in
    // allModelPresets.
    const Row expected[] = {
        {"stableDiffusion14", "CompVis/stable-diffusion-v1-4", "Stable Diffusion 1.4",
         "Classic Stable Diffusion with detailed prompt control", false},
        {"stableDiffusion15", "stable-diffusion-v1-5/stable-diffusion-v1-5", "Stable Diffusion 1.5",
         "Flexible classic model with broad community support", false},
        {"dreamShaper8", "perthal/dreamshaper-8", "DreamShaper 8",
         "Versatile SD 1.5 fine-tune for art and portraits", false},
        {"realisticVision51", "veskaro/Realistic_Vision_V5.1_noVAE", "Realistic Vision V5.1",
         "Photorealistic SD 1.5 fine-tune for people and natural light", false},
        {"openJourneyV4", "prompthero/openjourney-v4", "OpenJourney v4",
         "Cinematic concept art with a bold illustrated finish", false},
        {"sdxlTurbo", "stabilityai/sdxl-turbo", "SDXL Turbo",
         "Fast, expressive generation in just a few steps", true},
        {"dreamShaperXLTurbo", "perthal/dreamshaper-xl-v2-turbo", "DreamShaper XL Turbo",
         "Fast SDXL fine-tune with punchy stylized output", true},
        {"sdxlBase", "stabilityai/stable-diffusion-xl-base-1.0", "SDXL Base 1.0",
         "Full-quality SDXL for detailed 1024-pixel generation", true},
        {"juggernautXLV9", "RunDiffusion/Juggernaut-XL-v9", "Juggernaut XL v9",
         "Photorealistic SDXL fine-tune with rich detail", true},
        {"realVisXLV4", "veskaro/RealVisXL_V4.0", "RealVisXL V4.0",
         "Natural SDXL portraits, lighting, and fine detail", true},
        {"animagineXL31", "cagliostrolab/animagine-xl-3.1", "Animagine XL 3.1",
         "Anime-focused SDXL model with strong character composition", true},
    };
    const auto &presets = allModelPresets();
    // Stops the test on a length mismatch, before the loop reads expected at an index it may not
    // have.
    ASSERT_EQ(presets.size(), std::size(expected));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const ModelPreset preset = presets[i];
        EXPECT_EQ(rawValue(preset), QString::fromUtf8(expected[i].raw)) << i;
        EXPECT_EQ(repositoryID(preset), QString::fromUtf8(expected[i].repository)) << i;
        EXPECT_EQ(displayName(preset), QString::fromUtf8(expected[i].name)) << i;
        EXPECT_EQ(summary(preset), QString::fromUtf8(expected[i].summary)) << i;
        EXPECT_EQ(isSDXLClass(preset), expected[i].sdxl) << i;
        // Closes the loop from preset to raw text and back, so two presets sharing a raw value
        // could not both pass.
        EXPECT_EQ(modelPresetFromRawValue(rawValue(preset)), preset) << i;
    }
}

TEST(ModelPreset, EachPresetHasTheSymbolOfItsFamilyOfLooks)
{
    const std::map<ModelPreset, QString> expected{
        {ModelPreset::stableDiffusion14, "slider.horizontal.3"},
        {ModelPreset::stableDiffusion15, "slider.horizontal.3"},
        {ModelPreset::dreamShaper8, "paintbrush.pointed.fill"},
        {ModelPreset::realisticVision51, "camera.aperture"},
        {ModelPreset::openJourneyV4, "film.stack.fill"},
        {ModelPreset::sdxlTurbo, "bolt.fill"},
        {ModelPreset::dreamShaperXLTurbo, "paintbrush.pointed.fill"},
        {ModelPreset::sdxlBase, "square.3.layers.3d"},
        {ModelPreset::juggernautXLV9, "camera.aperture"},
        {ModelPreset::realVisXLV4, "camera.aperture"},
        {ModelPreset::animagineXL31, "person.crop.square.filled.and.at.rectangle"},
    };
    // Map keys are unique, so a preset added to the catalogue without a symbol here fails on the
    // count. Otherwise expected.at would throw std::out_of_range for it in the loop.
    ASSERT_EQ(expected.size(), allModelPresets().size());
    for (ModelPreset preset : allModelPresets())
        EXPECT_EQ(symbolName(preset), expected.at(preset)) << rawValue(preset).toStdString();
}

TEST(QwenImageVariant, EachVariantHasItsDisplayTitle)
{
    const std::vector<QString> expected{
        QStringLiteral("Q4_K \u00B7 4-bit"), QStringLiteral("Q6_K \u00B7 6-bit"),
        QStringLiteral("Q8_0 \u00B7 8-bit"), QStringLiteral("BF16 \u00B7 full precision")};
    for (std::size_t i = 0; i < allQwenImageVariants.size(); ++i)
        EXPECT_EQ(title(allQwenImageVariants[i]), expected[i]);
}

TEST(ModelPreset, RawValueMustMatchExactly)
{
    EXPECT_EQ(modelPresetFromRawValue(u"sdxlTurbo"), ModelPreset::sdxlTurbo);
    // Near misses of a valid value: wrong case, a space on either side, a hyphen, the repository
    // path and the display name. None of them may be taken for the preset.
    for (const char16_t *raw : {u"SDXLTurbo", u"sdxlturbo", u"", u" sdxlTurbo", u"sdxlTurbo ", u"sdxl-turbo",
                                u"stabilityai/sdxl-turbo", u"SDXL Turbo"})
        EXPECT_FALSE(modelPresetFromRawValue(raw)) << QString::fromUtf16(raw).toStdString();
}

TEST(ModelPreset, FamilySplitsAfterOpenJourney)
{
    // These two are neighbours in the catalogue, at indexes 4 and 5, so the pair checks both sides
    // of the boundary between the families.
    EXPECT_FALSE(isSDXLClass(ModelPreset::openJourneyV4));
    EXPECT_TRUE(isSDXLClass(ModelPreset::sdxlTurbo));
}

TEST(ModelPreset, ModelCardIsTheHubPageOfTheRepository)
{
    // Without a second argument the page address is built on the public Hugging Face hub.
    EXPECT_EQ(modelCardURL(ModelPreset::sdxlTurbo).toString(),
              "https://huggingface.co/stabilityai/sdxl-turbo");
    EXPECT_EQ(modelCardURL(ModelPreset::realVisXLV4).toString(),
              "https://huggingface.co/veskaro/RealVisXL_V4.0");
    // A configured hub address works with or without its closing slash.
    for (const char *base : {"http://127.0.0.1:8123/mirror", "http://127.0.0.1:8123/mirror/"})
        EXPECT_EQ(modelCardURL(ModelPreset::sdxlBase, QUrl(QString::fromUtf8(base))).toString(),
                  "http://127.0.0.1:8123/mirror/stabilityai/stable-diffusion-xl-base-1.0")
            << base;
    for (ModelPreset preset : allModelPresets()) {
        const QUrl url = modelCardURL(preset);
        EXPECT_TRUE(url.isValid()) << rawValue(preset).toStdString();
        // The path is exactly a slash and the repository id, with the slash inside the id kept as
        // a separator. An escaped or doubled slash would fail here.
        EXPECT_EQ(url.path(), "/" + repositoryID(preset));
    }
}

TEST(ModelPreset, EncodesAsItsRawValueStringAndRefusesAnythingElse)
{
    for (ModelPreset preset : allModelPresets()) {
        // The conversion to Json is implicit, so it is the type's own JSON hook that is tested and
        // not a helper.
        const Json encoded = preset;
        ASSERT_TRUE(encoded.is_string());
        EXPECT_EQ(QString::fromStdString(encoded.get<std::string>()), rawValue(preset));
        EXPECT_EQ(encoded.get<ModelPreset>(), preset);
        // Going through dump and parse checks the written text as well, not just the value in
        // memory.
        EXPECT_EQ(modelPresetFromJson(Json::parse(encoded.dump())), preset);
    }
    const Json nested = Json::parse(R"({"preset": "juggernautXLV9"})");
    EXPECT_EQ(nested.at("preset").get<ModelPreset>(), ModelPreset::juggernautXLV9);

    // The two ways of decoding report the same bad input differently: modelPresetFromJson gives an
    // empty result, while get throws. The list holds two strings that name no preset, then a
    // number, null and an array, whose inner string would be valid if it stood alone.
    for (const char *text : {R"("SDXLTurbo")", R"("")", "5", "null", R"(["sdxlTurbo"])"}) {
        const Json value = Json::parse(text);
        EXPECT_FALSE(modelPresetFromJson(value)) << text;
        EXPECT_THROW((void)value.get<ModelPreset>(), Json::exception) << text;
    }
}

TEST(WorkState, EqualOnlyForTheSameCaseWithEqualPayloads)
{
    struct Row {
        WorkState left;
        WorkState right;
        bool equal;
    };
    // Each row is a pair and the answer expected. A download without a speed is not equal to one
    // with a speed of 0.0, so unknown and stalled stay apart. Two cases with the same number, such
    // as downloading(0.5) and loading(0.5), differ too, and so do an empty failure and idle.
    const Row rows[] = {
        {WorkState::idle(), WorkState::idle(), true},
        {WorkState{}, WorkState::idle(), true},
        {WorkState::downloading(0.5), WorkState::downloading(0.5), true},
        {WorkState::downloading(0.5, 1e6), WorkState::downloading(0.5, 1e6), true},
        {WorkState::downloading(0.5), WorkState::downloading(0.5, 0.0), false},
        {WorkState::downloading(0.5, 1e6), WorkState::downloading(0.5, 2e6), false},
        {WorkState::downloading(0.5), WorkState::downloading(0.25), false},
        {WorkState::downloading(0.5), WorkState::loading(0.5), false},
        {WorkState::loading(0.05), WorkState::loading(0.05), true},
        {WorkState::loading(0.05), WorkState::loading(1.0), false},
        {WorkState::ready(ModelPreset::sdxlTurbo), WorkState::ready(ModelPreset::sdxlTurbo), true},
        {WorkState::ready(ModelPreset::sdxlTurbo), WorkState::ready(ModelPreset::sdxlBase), false},
        {WorkState::generating(3, 20), WorkState::generating(3, 20), true},
        {WorkState::generating(3, 20), WorkState::generating(4, 20), false},
        {WorkState::generating(3, 20), WorkState::generating(3, 21), false},
        {WorkState::failed("Out of memory."), WorkState::failed("Out of memory."), true},
        {WorkState::failed("Out of memory."), WorkState::failed("Out of memory"), false},
        {WorkState::failed(""), WorkState::idle(), false},
        {WorkState::generating(0, 0), WorkState::idle(), false},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].left == rows[i].right, rows[i].equal) << i;
        // The operands are swapped to check that equality is symmetric.
        EXPECT_EQ(rows[i].right == rows[i].left, rows[i].equal) << i;
    }
}

TEST(WorkState, NanProgressEqualsNothingNotEvenItself)
{
    // Floating-point comparison makes NaN unequal to itself, and the states inherit that. Code
    // that waits for a state to equal an earlier one would therefore never see a match if either
    // held NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const WorkState downloading = WorkState::downloading(nan);
    EXPECT_FALSE(downloading == downloading);
    // Here the progress values match and only the speed is NaN, which is enough to make the states
    // differ.
    EXPECT_FALSE(WorkState::downloading(0.5, nan) == WorkState::downloading(0.5, nan));
    const WorkState loading = WorkState::loading(nan);
    EXPECT_FALSE(loading == loading);
}

TEST(WorkState, BusyWhileDownloadingLoadingOrGenerating)
{
    EXPECT_TRUE(WorkState::downloading(0.1).isBusy());
    EXPECT_TRUE(WorkState::loading(0.1).isBusy());
    EXPECT_TRUE(WorkState::generating(1, 4).isBusy());
    // A finished preparation and a failure both count as at rest, as idle does, so only the three
    // working cases above report busy.
    EXPECT_FALSE(WorkState::ready(ModelPreset::sdxlBase).isBusy());
    EXPECT_FALSE(WorkState::failed("x").isBusy());
    EXPECT_FALSE(WorkState::idle().isBusy());
}

TEST(WorkState, PayloadsReadBackThroughTheirCase)
{
    const WorkState state = WorkState::downloading(0.25, 512.0);
    // An ASSERT, because the lines below dereference the pointer from as, which is null when the
    // state holds another case.
    ASSERT_TRUE(state.is<WorkState::Downloading>());
    EXPECT_EQ(state.as<WorkState::Downloading>()->progress, 0.25);
    EXPECT_EQ(state.as<WorkState::Downloading>()->bytesPerSecond, 512.0);
    // Asking for a case the state does not hold yields null rather than an exception, so callers
    // can test the pointer.
    EXPECT_EQ(state.as<WorkState::Loading>(), nullptr);
    EXPECT_EQ(WorkState::ready(ModelPreset::animagineXL31).as<WorkState::Ready>()->preset,
              ModelPreset::animagineXL31);
}

TEST(PrepareProgress, BecomesTheWorkStateOfTheSameNameAndPayload)
{
    EXPECT_EQ(PrepareProgress::downloading(0.4).toWorkState(), WorkState::downloading(0.4));
    EXPECT_EQ(PrepareProgress::downloading(0.4, 2048.0).toWorkState(), WorkState::downloading(0.4, 2048.0));
    // An unknown speed has to survive the conversion as unknown. Were it turned into 0.0, this
    // pair would compare equal.
    EXPECT_NE(PrepareProgress::downloading(0.4).toWorkState(), WorkState::downloading(0.4, 0.0));
    EXPECT_EQ(PrepareProgress::loading(0.05).toWorkState(), WorkState::loading(0.05));
    // The numbers agree, so only the case can tell these two apart.
    EXPECT_NE(PrepareProgress::loading(0.05).toWorkState(), WorkState::downloading(0.05));
}

TEST(VideoWorkState, EqualByCaseAndPayloadAndBusyOnlyWhileGenerating)
{
    EXPECT_EQ(VideoWorkState::generating("Preparing", 0.01), VideoWorkState::generating("Preparing", 0.01));
    // The stage text and the fraction both take part in equality: this pair differs only in the
    // text, the next only in the fraction.
    EXPECT_NE(VideoWorkState::generating("Preparing", 0.01), VideoWorkState::generating("Denoising", 0.01));
    EXPECT_NE(VideoWorkState::generating("Preparing", 0.01), VideoWorkState::generating("Preparing", 0.02));
    EXPECT_NE(VideoWorkState::failed("a"), VideoWorkState::failed("b"));
    EXPECT_NE(VideoWorkState::idle(), VideoWorkState::ready());
    EXPECT_EQ(VideoWorkState{}, VideoWorkState::idle());

    EXPECT_TRUE(VideoWorkState::generating("Preparing", 0.01).isBusy());
    EXPECT_FALSE(VideoWorkState::failed("a").isBusy());
    EXPECT_FALSE(VideoWorkState::idle().isBusy());
    EXPECT_FALSE(VideoWorkState::ready().isBusy());
}
