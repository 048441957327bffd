/*
 * Checks the functions that turn the state of the Qwen screen into its texts, colours and limits,
 * without creating a session or a window. The tests of single values call a function with plain
 * arguments, while the blocker, the notes and the viewport readouts take one QwenInputs. Those
 * tests start from inputs with no blocker and change what they need, so an expected line can be
 * traced to the fields set in that case. Where several conditions hold at once, the tables fix
 * which one is shown.
 */
#include "screens/studio/QwenLogic.h"

#include <QDir>
#include <QLocale>
#include <gtest/gtest.h>

namespace vm::qwen {
namespace {

using K = QwenGenerationState::Kind;
// The LL suffix keeps the products below, such as 32 * gib, in 64 bits.
constexpr std::int64_t gib = 1LL << 30;

// Everything installed and fitting: no blocker.
QwenInputs clear()
{
    QwenInputs in;
    // One flag per weight variant, found by position; the third belongs to q8_0, as the blocker
    // table relies on.
    in.variantInstalled = {true, true, true, true};
    in.qwenTurboInstalled = true;
    in.engineReady = true;
    in.engineSupportsTurbo = true;
    in.turboAdapterInstalled = true;
    return in;
}

// The ready flag matters for idle alone. A completed run reads READY even when the flag is false,
// and the working phases show their own name whatever it says.
TEST(QwenChip, TextAndLampPerStateWithReadinessOnlyWhenIdle)
{
    struct Case {
        QwenGenerationState state;
        bool ready;
        studio::ChipLook look;
    };
    // Sampling is the one working phase with a green lamp; the others are amber. Label and colour
    // are compared together.
    const Case cases[] = {
        {QwenGenerationState::of(K::idle), true, {"READY", ColorRole::green}},
        {QwenGenerationState::of(K::idle), false, {"NOT READY", ColorRole::inkFaint}},
        {QwenGenerationState::of(K::preparing), false, {"LOADING", ColorRole::amber}},
        {QwenGenerationState::of(K::encodingPrompt), true, {"ENCODING", ColorRole::amber}},
        {QwenGenerationState::generating(3, 8), false, {"SAMPLING", ColorRole::green}},
        {QwenGenerationState::of(K::decoding), true, {"DECODING", ColorRole::amber}},
        {QwenGenerationState::of(K::saving), true, {"SAVING", ColorRole::amber}},
        {QwenGenerationState::of(K::completed), false, {"READY", ColorRole::green}},
        {QwenGenerationState::of(K::cancelled), true, {"CANCELLED", ColorRole::inkFaint}},
        {QwenGenerationState::failed("x"), true, {"FAULT", ColorRole::red}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chip(c.state, c.ready), c.look) << c.look.label.toStdString();
}

TEST(QwenHeader, VariantTitlesInCapitals)
{
    // The title keeps its mixed case, while the header capitalises the description after the dot:
    // "4-bit" becomes "4-BIT".
    EXPECT_EQ(variantTitle(QwenImageVariant::q4K), QStringLiteral("Q4_K \u00B7 4-bit"));
    EXPECT_EQ(headerVariant(QwenImageVariant::q4K), QStringLiteral("Q4_K \u00B7 4-BIT"));
    EXPECT_EQ(headerVariant(QwenImageVariant::q6K), QStringLiteral("Q6_K \u00B7 6-BIT"));
    EXPECT_EQ(headerVariant(QwenImageVariant::q8_0), QStringLiteral("Q8_0 \u00B7 8-BIT"));
    EXPECT_EQ(headerVariant(QwenImageVariant::bf16), QStringLiteral("BF16 \u00B7 FULL PRECISION"));
}

TEST(QwenReferences, CountLimitAddButtonAndWarning)
{
    // Turbo accepts 3 references where the other two modes accept 10, so a list that was fine in
    // one mode can be too long after switching.
    EXPECT_EQ(referenceLimit(QwenGenerationMode::base), 10);
    EXPECT_EQ(referenceLimit(QwenGenerationMode::qwenTurbo), 10);
    EXPECT_EQ(referenceLimit(QwenGenerationMode::turbo), 3);
    EXPECT_EQ(referenceCount(2, 10), "2/10");
    // The count is not cut down to the limit: 4 references with room for 3 read "4/3".
    EXPECT_EQ(referenceCount(4, 3), "4/3");
    struct Case {
        bool vision;
        qsizetype count;
        int limit;
        bool canAdd;
        bool over;
    };
    // Adding needs vision and a free place; being over the limit depends on the count alone. At 3
    // of 3 the list is full but not over, so adding stops without a warning. At 6 of 3 both apply.
    const Case cases[] = {
        {true, 0, 10, true, false}, {false, 0, 10, false, false}, {true, 3, 3, false, false},
        {true, 3, 10, true, false}, {true, 6, 3, false, true},    {true, 11, 10, false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(canAddReference(c.vision, c.count, c.limit), c.canAdd) << c.count << "/" << c.limit;
        EXPECT_EQ(isOverReferenceLimit(c.count, c.limit), c.over) << c.count << "/" << c.limit;
    }
    // A missing Tiny VAE is mentioned first, whether or not references are attached. Once it is
    // there, attached references switch fast decoding off, and the usual description appears
    // without them.
    EXPECT_EQ(fastDecodeCaption(false, true),
              QStringLiteral("Tiny VAE \u00B7 download it in Models (30 MB)"));
    EXPECT_EQ(fastDecodeCaption(false, false),
              QStringLiteral("Tiny VAE \u00B7 download it in Models (30 MB)"));
    EXPECT_EQ(fastDecodeCaption(true, true), QStringLiteral("Off while reference images are attached"));
    EXPECT_EQ(fastDecodeCaption(true, false),
              QStringLiteral("Tiny VAE \u00B7 seconds instead of minutes, slightly softer detail"));
}

TEST(QwenSampler, ProfileLabelsAndEstimatesAtTheMemoryBoundary)
{
    // The two sizes lie one byte apart, so the tests show that exactly 32 GiB already belongs to
    // the larger class.
    const std::int64_t large = 32 * gib;
    const std::int64_t small = 32 * gib - 1;
    EXPECT_EQ(profileLabel(QwenImageProfile::fast, 16 * gib), QStringLiteral("Fast \u00B7 768\u00D7768"));
    EXPECT_EQ(profileLabel(QwenImageProfile::balanced, 16 * gib),
              QStringLiteral("Balanced \u00B7 1024\u00D71024"));
    // Only the quality profile changes its size with memory here: 1024 below the boundary and 2048
    // from it on.
    EXPECT_EQ(profileLabel(QwenImageProfile::quality, small),
              QStringLiteral("Quality \u00B7 1024\u00D71024"));
    EXPECT_EQ(profileLabel(QwenImageProfile::quality, large),
              QStringLiteral("Quality \u00B7 2048\u00D72048"));

    struct Case {
        QwenGenerationMode mode;
        QwenImageProfile profile;
        std::int64_t memory;
        QString text;
    };
    const QString distilled = QStringLiteral("Distilled \u00B7 timing varies with this computer and canvas");
    // Both distilled modes give the same text for any profile and memory, so they are tried with
    // opposite values. In base mode the fast profile ignores the memory class, while balanced and
    // quality have one estimate for each side of 32 GiB.
    const Case cases[] = {
        {QwenGenerationMode::qwenTurbo, QwenImageProfile::quality, large, distilled},
        {QwenGenerationMode::turbo, QwenImageProfile::fast, small, distilled},
        {QwenGenerationMode::base, QwenImageProfile::fast, small,
         QStringLiteral("\u224810 min on another 16 GB computer (measured)")},
        {QwenGenerationMode::base, QwenImageProfile::fast, large,
         QStringLiteral("\u224810 min on another 16 GB computer (measured)")},
        {QwenGenerationMode::base, QwenImageProfile::balanced, small,
         QStringLiteral("\u224819 min on another 16 GB computer (measured)")},
        {QwenGenerationMode::base, QwenImageProfile::balanced, large,
         QStringLiteral("\u224810\u201315 min on another computer")},
        {QwenGenerationMode::base, QwenImageProfile::quality, small,
         QStringLiteral("\u224840 min on another 16 GB computer (est.)")},
        {QwenGenerationMode::base, QwenImageProfile::quality, large,
         QStringLiteral("\u224825\u201340 min on another computer (est.)")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(estimate(c.mode, c.profile, c.memory), c.text) << c.text.toStdString();

    EXPECT_EQ(modeNote(QwenGenerationMode::base), std::nullopt);
    EXPECT_EQ(modeNote(QwenGenerationMode::qwenTurbo)->role, ColorRole::inkMuted);
    EXPECT_EQ(modeNote(QwenGenerationMode::turbo)->role, ColorRole::amber);
    // The distilled modes replace the chosen 20 steps with their own fixed number, 8 or 6; base
    // keeps the user's choice.
    EXPECT_EQ(shownSteps(QwenGenerationMode::base, 20), 20);
    EXPECT_EQ(shownSteps(QwenGenerationMode::qwenTurbo, 20), 8);
    EXPECT_EQ(shownSteps(QwenGenerationMode::turbo, 20), 6);
    // An empty result means that guidance is not fixed and stays adjustable; turbo pins it to 1.0.
    EXPECT_EQ(fixedGuidance(QwenGenerationMode::base), std::nullopt);
    EXPECT_EQ(fixedGuidance(QwenGenerationMode::turbo), 1.0);
}

// Each case breaks one or more inputs, and the name says which rule should win. The order is
// failure, memory, weights, engine, then another workspace's render.
TEST(QwenBlocker, FirstMatchFromFailureToTheEngine)
{
    // The defaults are the size and line count shared by most blockers; the failure line passes
    // its own 10.5 and 2.
    const auto line = [](QString text, ColorRole role, qreal size = 10, int lines = 1) {
        return studio::StatusLine{std::move(text), size, role, lines};
    };
    struct Case {
        const char *name;
        std::function<void(QwenInputs &)> set;
        std::optional<Blocker> expected;
    };
    const Case cases[] = {
        {"clear", [](QwenInputs &) {}, std::nullopt},
        {"failure beats exceeding memory",
         [](QwenInputs &in) {
             // The message contains tags to show that the blocker passes the text on unchanged.
             in.state = QwenGenerationState::failed("Worker <i>died</i>");
             in.memory = MemoryFitRating::exceeds;
         },
         Blocker{line("Worker <i>died</i>", ColorRole::red, 10.5, 2), std::nullopt}},
        {"tight",
         [](QwenInputs &in) {
             // Tight memory is no more than a warning in wording, yet it still comes before the
             // missing engine.
             in.memory = MemoryFitRating::tight;
             in.engineReady = false;
         },
         Blocker{line(QStringLiteral("TIGHT MEMORY \u2014 CLOSE OTHER APPS"), ColorRole::amber),
                 std::nullopt}},
        {"exceeds beats missing weights and engine",
         [](QwenInputs &in) {
             // All three problems are set and memory wins. This is also the one blocker here with
             // a hint as its second part.
             in.memory = MemoryFitRating::exceeds;
             in.variantInstalled = {};
             in.engineReady = false;
         },
         Blocker{line("EXCEEDS AVAILABLE MEMORY", ColorRole::red),
                 QStringLiteral("Choose a lower precision or a smaller profile.")}},
        {"qwen turbo weights",
         [](QwenInputs &in) {
             in.mode = QwenGenerationMode::qwenTurbo;
             // The flags of the four variants stay true, so the line can only come from Qwen
             // Turbo's own weights.
             in.qwenTurboInstalled = false;
         },
         Blocker{line("DOWNLOAD QWEN TURBO IN MODELS", ColorRole::amber), std::nullopt}},
        {"qwen turbo skips the variant's weights",
         [](QwenInputs &in) {
             // With every variant missing, Qwen Turbo still passes the weights check because it
             // has weights of its own; the next problem, the engine, is shown.
             in.mode = QwenGenerationMode::qwenTurbo;
             in.variantInstalled = {};
             in.engineReady = false;
         },
         Blocker{line("INSTALL ENGINE IN MODELS", ColorRole::amber), std::nullopt}},
        {"variant weights in base, before the engine",
         [](QwenInputs &in) {
             // The selected variant alone counts: q8_0 is missing while the other three are
             // installed, and the download is still asked for.
             in.selectedVariant = QwenImageVariant::q8_0;
             in.variantInstalled = {true, true, false, true};
             in.engineReady = false;
         },
         Blocker{line("DOWNLOAD WEIGHTS IN MODELS", ColorRole::amber), std::nullopt}},
        {"variant weights in turbo",
         [](QwenInputs &in) {
             // Unlike Qwen Turbo, this mode needs the selected variant's weights, so their absence
             // blocks it just as in base mode.
             in.mode = QwenGenerationMode::turbo;
             in.variantInstalled = {};
         },
         Blocker{line("DOWNLOAD WEIGHTS IN MODELS", ColorRole::amber), std::nullopt}},
        {"engine", [](QwenInputs &in) { in.engineReady = false; },
         Blocker{line("INSTALL ENGINE IN MODELS", ColorRole::amber), std::nullopt}},
        {"another workspace's render, after every other row",
         [](QwenInputs &in) { in.heldBy = WorkspaceSection::fast; },
         Blocker{line("PROCESSOR HELD BY FAST DIT RENDER", ColorRole::amber), std::nullopt}},
        {"the engine before another workspace's render",
         [](QwenInputs &in) {
             // The engine is something the user can fix here, so it is named before the wait for
             // another workspace.
             in.heldBy = WorkspaceSection::video;
             in.engineReady = false;
         },
         Blocker{line("INSTALL ENGINE IN MODELS", ColorRole::amber), std::nullopt}},
        {"rows after the failure apply while busy",
         [](QwenInputs &in) {
             // A running render does not hide the later checks; of the states, just a failure
             // supplies a line of its own.
             in.state = QwenGenerationState::generating(2, 8);
             in.engineReady = false;
         },
         Blocker{line("INSTALL ENGINE IN MODELS", ColorRole::amber), std::nullopt}},
    };
    for (const Case &c : cases) {
        // Starting each case from clear() keeps the cases independent of their order.
        QwenInputs in = clear();
        c.set(in);
        EXPECT_EQ(blocker(in), c.expected) << c.name;
    }
}

TEST(QwenTurboNote, OnlyInTurboEngineSupportFirst)
{
    // The changes below add up on the same inputs, so the order of these lines is part of the
    // test.
    QwenInputs in = clear();
    EXPECT_EQ(turboNote(in), std::nullopt);
    in.mode = QwenGenerationMode::turbo;
    EXPECT_EQ(turboNote(in), std::nullopt);
    in.turboAdapterInstalled = false;
    EXPECT_EQ(turboNote(in), QStringLiteral("Download the Turbo adapter in Models."));
    // The adapter is still missing too, but the engine's message comes first, because the adapter
    // is of no use to an engine that does not support it.
    in.engineSupportsTurbo = false;
    EXPECT_EQ(turboNote(in),
              QStringLiteral("Turbo needs the compatible engine build. See the Turbo setup in Models."));
    // Both problems remain set, yet leaving turbo mode removes the note.
    in.mode = QwenGenerationMode::qwenTurbo;
    EXPECT_EQ(turboNote(in), std::nullopt);
}

TEST(QwenOverlay, PhasesWithTheirFixedShares)
{
    // While sampling, the share is step divided by total, so 2 of 8 gives 0.25. Step 0 has no
    // share, and a total of 0 counts as 1, which turns 1/0 into 1.0. The other phases have fixed
    // shares, and a completed run leaves the overlay empty.
    const std::pair<QwenGenerationState, BusyOverlayContent> cases[] = {
        {QwenGenerationState::of(K::preparing), {"LOADING WEIGHTS", 0.04}},
        {QwenGenerationState::of(K::encodingPrompt), {"ENCODING PROMPT", 0.10}},
        {QwenGenerationState::generating(0, 8), {"STEP 0 / 8", std::nullopt}},
        {QwenGenerationState::generating(2, 8), {"STEP 2 / 8", 0.25}},
        {QwenGenerationState::generating(1, 0), {"STEP 1 / 0", 1.0}},
        {QwenGenerationState::of(K::decoding), {"DECODING IMAGE", 0.94}},
        {QwenGenerationState::of(K::saving), {"SAVING PNG", 0.98}},
        {QwenGenerationState::of(K::completed), {"", std::nullopt}},
    };
    for (const auto &[state, content] : cases)
        EXPECT_EQ(overlay(state), content) << content.label.toStdString();
}

TEST(QwenViewportReadouts, SlotsCaptionAndStatusFields)
{
    // These inputs are carried through the whole test, each step adding to the one before.
    QwenInputs in = clear();
    in.steps = 20;
    EXPECT_EQ(denoiseSteps(in), 20);
    in.mode = QwenGenerationMode::qwenTurbo;
    EXPECT_EQ(denoiseSteps(in), 8);
    in.mode = QwenGenerationMode::turbo;
    EXPECT_EQ(denoiseSteps(in), 6);
    // Eight recorded durations need eight slots, more than the 6 of turbo mode, so the number
    // grows to hold them.
    in.stepDurations = std::vector<double>(8, 1.0);
    EXPECT_EQ(denoiseSteps(in), 8);
    // The running render reports 30 steps, which takes the number past both the mode's 6 and the
    // eight durations.
    in.state = QwenGenerationState::generating(0, 30);
    EXPECT_EQ(denoiseSteps(in), 30);

    // An image whose transparency is unknown gets the same caption as one without it; only a
    // definite true gives RGBA.
    EXPECT_EQ(canvasCaption(1024, std::nullopt),
              QStringList({QStringLiteral("1024 \u00D7 1024 PX"), QStringLiteral("SRGB \u00B7 8 BIT")}));
    EXPECT_EQ(canvasCaption(2048, true).at(1), QStringLiteral("RGBA \u00B7 8 BIT"));
    EXPECT_EQ(canvasCaption(768, false).at(1), QStringLiteral("SRGB \u00B7 8 BIT"));

    // Built from the real home folder so that the shortening to "~" is tested under any account.
    in.weightsFolder = QDir::homePath() + "/.local/share/Vellumark/Models/Qwen-Image-2.1";
    in.chipName = "Test CPU";
    // The second field reads NO OUTPUT because these inputs carry no finished image.
    EXPECT_EQ(statusFields(in), QStringList({"~/.local/share/Vellumark/Models/Qwen-Image-2.1", "NO OUTPUT",
                                             "Test CPU", QStringLiteral("STABLE-DIFFUSION.CPP \u00B7 CPU")}));
}

} // namespace
} // namespace vm::qwen
