// The Models screen's rules as tables: filters and sort, video row badges and actions, preset
// rows, facts (with the facts strip's memory figures) and the Qwen variant rows.

#include "screens/models/ModelsLogic.h"

#include "design/widgets/TextView.h"
#include "screens/models/ModelLibraryFacts.h"
#include "video/VideoCatalogue.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// The cast makes the shift and every product such as 64 * gib run in 64 bits; a plain int would
// overflow at 2 GiB.
constexpr std::int64_t gib = std::int64_t(1) << 30;

// Builds a catalogue entry from the values these tests vary and leaves the other fields at their
// defaults. The name is what follows the first slash of the id, so "a/wan-big" is named "wan-big".
// Minimum and recommended memory are whole GB.
VideoModel model(const char *id, const char *family, int minimum, int recommended, bool alpha = false)
{
    VideoModel m;
    m.id = QString::fromLatin1(id);
    m.name = QString::fromLatin1(id).section(u'/', 1);
    m.family = QString::fromLatin1(family);
    m.minimumMemoryGB = minimum;
    m.recommendedMemoryGB = recommended;
    m.isAlpha = alpha;
    return m;
}

// Reduces a result to its ids in list order, so one comparison checks both membership and sorting,
// and a failure prints readable names.
QStringList ids(const std::vector<VideoModel> &models)
{
    QStringList out;
    for (const VideoModel &m : models)
        out << m.id;
    return out;
}

} // namespace

// Code-point order puts "LTX" before "Lance", because capital T sorts ahead of small a. A
// locale-aware or case-insensitive sort would swap the two and fail here.
TEST(ModelsLogic, FamiliesAreListedOnceInCodePointOrder)
{
    EXPECT_EQ(videoFamilyItems(videoModelCatalogue()),
              (QStringList{"CogVideoX", "HunyuanVideo", "LTX", "Lance", "Wan 2.2"}));
}

// Ranks the same six entries on computers of 16, 15 and 8 GB. Within one rank the entries must
// stay in the order they have in the table, so the sort has to be stable.
TEST(ModelsLogic, TheListIsSortedByCompatibilityKeepingCatalogueOrderWithinARank)
{
    // The table is deliberately out of rank order: the unsupported entry comes first and the two
    // recommended ones are separated by others. A filter that merely kept catalogue order would
    // fail.
    const std::vector<VideoModel> catalogue{
        model("a/unsupported-first", "LTX", 64, 64), model("a/experimental-alpha", "LTX", 8, 8, true),
        model("a/recommended-one", "LTX", 16, 16),   model("a/wan-big", "Wan 2.2", 8, 8),
        model("a/recommended-two", "Lance", 8, 16),  model("a/ltx-2.5-q4", "LTX", 8, 8),
    };
    // With 16 GB the two entries recommending exactly 16 lead. The alpha, Wan 2.2 and ltx-2.5
    // entries follow although their recommendation of 8 is met, so memory alone does not make a
    // model recommended. The entry needing 64 comes last.
    EXPECT_EQ(ids(filteredVideoModels(catalogue, allFilter, allFilter, {}, 16)),
              (QStringList{"a/recommended-one", "a/recommended-two", "a/experimental-alpha", "a/wan-big",
                           "a/ltx-2.5-q4", "a/unsupported-first"}));
    // 15 GiB: the 16 GB minimum is not met; equal to the minimum or recommendation passes.
    EXPECT_EQ(ids(filteredVideoModels(catalogue, allFilter, QStringLiteral("unsupported"), {}, 15)),
              (QStringList{"a/unsupported-first", "a/recommended-one"}));
    // With 8 GB, "a/recommended-two" meets its minimum of 8 but not its recommendation of 16, so
    // it drops to experimental and takes its catalogue place between wan-big and ltx-2.5-q4.
    // "a/recommended-one", with a minimum of 16, is filtered out.
    EXPECT_EQ(ids(filteredVideoModels(catalogue, allFilter, QStringLiteral("experimental"), {}, 8)),
              (QStringList{"a/experimental-alpha", "a/wan-big", "a/recommended-two", "a/ltx-2.5-q4"}));
}

// Runs against the real catalogue, so the cases check properties of the result instead of fixed
// lists, which would break whenever a model is added.
TEST(ModelsLogic, FiltersCombineAndTheSearchIsUntrimmedAndLooksAtTheFamily)
{
    const auto &catalogue = videoModelCatalogue();
    // Each case gives the three filter arguments and a predicate on the filtered list. allFilter
    // and an empty search put no condition on the result.
    const struct {
        QString family, fit, search;
        std::function<bool(const std::vector<VideoModel> &)> check;
        const char *name;
    } cases[] = {
        {allFilter, allFilter, {}, [&](const auto &l) { return l.size() == catalogue.size(); }, "everything"},
        {QStringLiteral("LTX"),
         QStringLiteral("unsupported"),
         {},
         [](const auto &l) { return l.empty(); },
         "LTX unsupported on a large computer"},
        {allFilter, allFilter, QStringLiteral("ltx"),
         [](const auto &l) {
             // The lower-case search finds the family "LTX", so case is ignored. "Sulphur 2
             // Distill Q4" has no "ltx" in its name, which shows that the family is searched too.
             // The check for a non-empty list matters because all_of is true on an empty one.
             return !l.empty() &&
                    std::all_of(l.begin(), l.end(), [](const VideoModel &m) { return m.family == "LTX"; }) &&
                    std::any_of(l.begin(), l.end(),
                                [](const VideoModel &m) { return m.name == "Sulphur 2 Distill Q4"; });
         },
         "search by family"},
        {allFilter, allFilter, QStringLiteral(" "),
         [](const auto &l) {
             // A trimmed search would become empty and let through entries without a space. Kept
             // as typed, the space must occur in the name or the family of each model returned.
             return std::all_of(l.begin(), l.end(), [](const VideoModel &m) {
                 return m.name.contains(u' ') || m.family.contains(u' ');
             });
         },
         "an untrimmed space"},
    };
    // 128 GB stands for the large computer, on which no LTX model is unsupported. The case name is
    // printed because a failed predicate says nothing about which row it came from.
    for (const auto &c : cases)
        EXPECT_TRUE(c.check(filteredVideoModels(catalogue, c.family, c.fit, c.search, 128))) << c.name;
}

// Several conditions can hold at once for a row, and the first match decides its action. Whether
// the button is enabled is settled separately, so a row can keep its action and title while the
// button is disabled.
TEST(ModelsLogic, VideoRowActionsFollowTheirFirstMatchingCase)
{
    using A = VideoModelAvailability;
    VideoModel ltx = model("a/ltx", "LTX", 16, 16);
    ltx.runtime = VideoRuntime::ltxMLX;
    // The starting point is a row whose download is possible: the engine is ready and 100 GB are
    // free for the 26 needed. Each case then changes just the inputs it is about, so a different
    // result comes from that change.
    const auto inputs = [&](A availability) {
        VideoRowInputs in;
        in.model = ltx;
        in.availability = availability;
        in.engineReady = true;
        in.neededGB = 26;
        in.availableSpaceGB = 100;
        return in;
    };
    // The change runs on a fresh copy of the inputs, so cases do not affect one another and can be
    // reordered freely.
    const struct {
        const char *name;
        std::function<void(VideoRowInputs &)> change;
        VideoRowAction action;
        const char *title;
        bool enabled;
    } cases[] = {
        {"installing this runtime beats everything",
         [](auto &in) {
             // Both the installing and the missing-engine conditions hold here, which is what
             // proves that installing is tested first.
             in.installingRuntime = VideoRuntime::ltxMLX;
             in.engineReady = false;
         },
         VideoRowAction::installing, "INSTALLING", false},
        {"engine missing", [](auto &in) { in.engineReady = false; }, VideoRowAction::installEngine,
         "Install LTX MLX", true},
        {"engine missing while another installs",
         [](auto &in) {
             // Another runtime is being installed, so this row must not say INSTALLING. It still
             // offers its own engine, but the button is disabled while that operation works.
             in.engineReady = false;
             in.operationWorking = true;
             in.installingRuntime = VideoRuntime::mlxGen;
         },
         VideoRowAction::installEngine, "Install LTX MLX", false},
        {"engine missing after a failure stays usable", [](auto &in) { in.engineReady = false; },
         VideoRowAction::installEngine, "Install LTX MLX", true},
        {"engine missing on an unsupported model",
         [](auto &in) {
             // An unsupported model does not change the action, it just disables it: there is no
             // use in installing an engine for a model this computer cannot run.
             in.engineReady = false;
             in.compatibility = VideoCompatibility::unsupported;
         },
         VideoRowAction::installEngine, "Install LTX MLX", false},
        {"installed", [](auto &in) { in.availability = A::installed(); }, VideoRowAction::useModel,
         "Use model", true},
        {"installed but unsupported",
         [](auto &in) {
             // Being installed does not override compatibility: the row still reads "Use model",
             // with the button disabled.
             in.availability = A::installed();
             in.compatibility = VideoCompatibility::unsupported;
         },
         VideoRowAction::useModel, "Use model", false},
        {"gated", [](auto &in) { in.availability = A::gatedAuthorizationRequired(); },
         VideoRowAction::reviewTerms, "Review and Accept Terms", true},
        {"partial", [](auto &in) { in.availability = A::partialDownload(); }, VideoRowAction::download,
         "Resume", true},
        {"offline", [](auto &in) { in.availability = A::volumeOffline(); }, VideoRowAction::download,
         "Download", false},
        {"no room", [](auto &in) { in.availableSpaceGB = 25.9; }, VideoRowAction::download, "Download",
         false},
        {"downloading", [](auto &in) { in.availability = A::downloading(0.3); }, VideoRowAction::download,
         "Download", true},
    };
    for (const auto &c : cases) {
        // Cases that do not set an availability start from notInstalled, whose action is a plain
        // download once the engine is ready. The no-room case relies on this: 25.9 GB free against
        // 26 needed disables the button.
        VideoRowInputs in = inputs(A::notInstalled());
        c.change(in);
        const VideoRowActionState state = videoRowAction(in);
        EXPECT_EQ(state.action, c.action) << c.name;
        EXPECT_EQ(state.title, QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(state.enabled, c.enabled) << c.name;
    }
}

TEST(ModelsLogic, NeededSpaceAndItsWarning)
{
    // The margin on top of the size is 11 for a size of 100 and 6 for a size of 20. In the third
    // call the second argument exceeds the size, and 6 is still asked for instead of a negative
    // figure.
    EXPECT_DOUBLE_EQ(videoNeededGB(100, 0), 111);
    EXPECT_DOUBLE_EQ(videoNeededGB(20, 0), 26);
    EXPECT_DOUBLE_EQ(videoNeededGB(10, 30), 6);
    VideoRowInputs in;
    in.engineReady = true;
    in.neededGB = videoNeededGB(20, 0);
    // Just a tenth below the 26 computed above, so the warning must appear; the text gives the
    // need as a whole number.
    in.availableSpaceGB = 25.9;
    EXPECT_EQ(videoRowAction(in).spaceWarning,
              QStringLiteral("Needs about 26 GB free on the selected volume"));
    // The shortage is unchanged, but an installed model has nothing left to download, so the
    // warning goes away.
    in.availability = VideoModelAvailability::installed();
    EXPECT_EQ(videoRowAction(in).spaceWarning, QString());
}

TEST(ModelsLogic, BadgesNameEachState)
{
    // Compares the whole badge, so a change to its text, symbol or colour role alone is enough to
    // fail.
    EXPECT_EQ(compatibilityBadge(VideoCompatibility::unsupported),
              (Badge{"Unsupported on this computer", "nosign", ColorRole::red}));
    EXPECT_EQ(availabilityBadge(VideoModelAvailability::partialDownload()).text,
              QStringLiteral("Partial · resumable"));
    EXPECT_EQ(availabilityBadge(VideoModelAvailability::installed()).symbol,
              QStringLiteral("externaldrive.fill.badge.checkmark"));
    EXPECT_EQ(availabilityBadge(VideoModelAvailability::downloading()).text, QStringLiteral("Downloading"));
    EXPECT_EQ(verificationBadge(VideoVerificationState::engineVerified()).text,
              QStringLiteral("Engine verified"));
    // The capabilities are passed with text first and come out with image first, so the list does
    // not follow the order in which they are written here.
    EXPECT_EQ(capabilityList({VideoCapability::textToVideo, VideoCapability::imageToVideo}),
              QStringLiteral("Image to Video, Text to Video"));
    EXPECT_EQ(enginesInstalledText(2), QStringLiteral("2 of 4 engines installed"));
    // The readout keeps one decimal: 512.34 becomes 512.3.
    EXPECT_EQ(freeSpaceReadout(512.34), QStringLiteral("512.3 GB FREE"));
}

// The work state belongs to the session and not to a row, so each row has to decide whether the
// state concerns it. An unselected row offers prepare whatever the state is.
TEST(ModelsLogic, PresetRowsOfferTheirControlOnlyWhenSelected)
{
    const ModelPreset p = ModelPreset::sdxlTurbo;
    // Downloading, loading and generating all give cancel. Ready counts just when it names this
    // row's preset: ready with sdxlBase leaves a selected sdxlTurbo on prepare, and so do idle and
    // failed.
    const struct {
        bool selected;
        WorkState state;
        PresetControl control;
    } cases[] = {
        {true, WorkState::downloading(0.2), PresetControl::cancel},
        {true, WorkState::loading(0.2), PresetControl::cancel},
        {true, WorkState::generating(1, 4), PresetControl::cancel},
        {true, WorkState::ready(p), PresetControl::ready},
        {true, WorkState::ready(ModelPreset::sdxlBase), PresetControl::prepare},
        {true, WorkState::idle(), PresetControl::prepare},
        {true, WorkState::failed("x"), PresetControl::prepare},
        {false, WorkState::generating(1, 4), PresetControl::prepare},
        {false, WorkState::ready(p), PresetControl::prepare},
    };
    // Prints the selected flag on failure, which separates the two groups of cases.
    for (const auto &c : cases)
        EXPECT_EQ(presetControl(p, c.selected, c.state), c.control) << c.selected;
}

TEST(ModelsLogic, PresetFactsAndPlanTexts)
{
    // Two computers on either side of the lowest memory tier, built by hand so that the results do
    // not depend on the machine running the tests.
    const MacHardwareProfile small{"CPU", 8 * gib, 0};
    const MacHardwareProfile large{"CPU", 64 * gib, 0};
    // The canvas expectations below rest on these tiers. If the tier limits move, the test stops
    // here instead of reporting misleading canvas sizes.
    ASSERT_EQ(small.memoryTier(), 0);
    ASSERT_GT(large.memoryTier(), 0);
    // The SDXL canvas drops from 1024 to 512 on the lowest tier, while Stable Diffusion 1.5 stays
    // at 512 even with 64 GiB.
    EXPECT_EQ(presetCanvasSide(ModelPreset::sdxlBase, small), 512);
    EXPECT_EQ(presetCanvasSide(ModelPreset::sdxlBase, large), 1024);
    EXPECT_EQ(presetCanvasSide(ModelPreset::stableDiffusion15, large), 512);
    EXPECT_EQ(canvasDefaultText(1024), QStringLiteral("1024 × 1024 default"));
    // The first flag decides before the second: with both set the text is "Memory optimized", with
    // the second alone "Guarded FP16", and with neither "Full-speed FP16".
    EXPECT_EQ(planText({true, true, 0, 0}), QStringLiteral("Memory optimized"));
    EXPECT_EQ(planText({false, true, 0, 0}), QStringLiteral("Guarded FP16"));
    EXPECT_EQ(planText({false, false, 0, 0}), QStringLiteral("Full-speed FP16"));
    EXPECT_EQ(presetLicence(ModelPreset::juggernautXLV9), QStringLiteral("CreativeML Open RAIL-M"));
    EXPECT_EQ(presetLicence(ModelPreset::sdxlTurbo), QStringLiteral("SDXL Turbo License"));
    EXPECT_EQ(presetDownloadBytes(ModelPreset::sdxlBase), 7100000000);
    // The decimal separator follows the default locale, so it is fixed before any figure is
    // formatted. The setting holds for the whole process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // File sizes use decimal units and drop trailing zeros: 2132605510 bytes read 2.13 GB, where
    // dividing by 2^30 would give about 1.99.
    EXPECT_EQ(fileStyleBytes(6900000000), QStringLiteral("6.9 GB"));
    EXPECT_EQ(fileStyleBytes(2132605510), QStringLiteral("2.13 GB"));
}

// The facts write memory as the header meters and the video menu do: cut to one decimal, so a
// computer one byte short of 24 GB never reads "24 GB".
TEST(ModelsLogic, FactsWriteMemoryAsTheRestOfTheProgram)
{
    // Set again here so the test also passes when it runs alone or in another order.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        std::int64_t bytes;
        const char *text;
    };
    // One byte short of 24 GiB would round to 24.0 but must read 23.9. The third case is 24682076
    // KiB, about 23.54 GiB, and needs the 64-bit cast because the product does not fit an int.
    // Whole values carry no decimal.
    for (const Case &c : {Case{64 * gib, "64 GB"}, Case{24 * gib - 1, "23.9 GB"},
                          Case{std::int64_t(24682076) * 1024, "23.5 GB"}, Case{0, "0 GB"}})
        EXPECT_EQ(memoryFigure(c.bytes), QString::fromLatin1(c.text)) << c.bytes;

    // The profile is made by hand, one byte short of 24 GiB, so both figures of the strip show
    // whether they are cut or rounded.
    const ModelLibraryFacts facts(MacHardwareProfile{QStringLiteral("Test CPU"), 24 * gib - 1, 0});
    EXPECT_EQ(facts.hardware()->detailView()->text(), QStringLiteral("23.9 GB"));
    // 85 % of three quarters of the memory: 15.2999… GB, cut.
    EXPECT_EQ(facts.budget()->detailView()->text(), QStringLiteral("15.2 GB"));
}

TEST(ModelsLogic, QwenVariantRows)
{
    // Builds the row from the five inputs that vary, with the engine always ready, so warnings and
    // blocked downloads below come from memory or disk space and not from a missing engine.
    const auto row = [](QwenImageVariant v, QwenDownloadState state, int memory, std::int64_t required,
                        double available) {
        QwenVariantInputs in;
        in.variant = v;
        in.state = state;
        in.memoryGB = memory;
        in.requiredFreeBytes = required;
        in.availableSpaceGB = available;
        in.engineReady = true;
        return qwenVariantRow(in);
    };
    const auto none = QwenDownloadState::notDownloaded();
    // The q4K variant is recommended at 16 GB but no longer at 18, so the recommendation has an
    // upper limit as well.
    EXPECT_TRUE(row(QwenImageVariant::q4K, none, 16, 0, 100).recommended);
    EXPECT_FALSE(row(QwenImageVariant::q4K, none, 18, 0, 100).recommended);
    // There is plenty of disk space and nothing is required, so the warning can come just from the
    // 16 GB of memory, and it blocks the download too.
    EXPECT_EQ(row(QwenImageVariant::q6K, none, 16, 0, 100).warning,
              QStringLiteral("Not suitable for this computer"));
    EXPECT_FALSE(row(QwenImageVariant::q6K, none, 16, 0, 100).downloadAllowed);
    // 12.9 GB free is less than the 13.2 billion bytes required. The free figure is cut to 12,
    // since rounding it would give the confusing "needs 13, 13 available".
    const QwenVariantRow tight = row(QwenImageVariant::q4K, none, 16, 13'200'000'000, 12.9);
    EXPECT_EQ(tight.warning, QStringLiteral("Needs about 13 GB free (12 GB available)"));
    EXPECT_FALSE(tight.downloadAllowed);
    // Kept bytes are counted in binary units: 3'221'225'472 is exactly 3 × 2^30 and reads 3.0,
    // where decimal units would give 3.2.
    EXPECT_EQ(row(QwenImageVariant::q4K, QwenDownloadState::partial(3'221'225'472), 16, 0, 100).buttonTitle,
              QStringLiteral("Resume (3.0 GB kept)"));
    // Both figures use the same binary units: 3'435'973'837 bytes are 3.2 × 2^30, rounded to a
    // byte, and 16'106'127'360 are 15 × 2^30.
    EXPECT_EQ(row(QwenImageVariant::q4K,
                  QwenDownloadState::downloading(0.2, "t.gguf", 3'435'973'837, 16'106'127'360), 16, 0, 100)
                  .progressText,
              QStringLiteral("3.2 / 15.0 GB"));
    // One GB free is far below the requirement, but an installed variant needs no more room, so
    // there is no warning.
    EXPECT_EQ(row(QwenImageVariant::q4K, QwenDownloadState::installed(), 16, 13'200'000'000, 1).warning,
              QString());
}
