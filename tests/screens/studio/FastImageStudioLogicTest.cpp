// The Fast DiT studio's texts as tables: state text, overlay value, blocker order, status line.

#include "screens/studio/FastImageStudioLogic.h"

#include <gtest/gtest.h>

using namespace vm;
using Kind = QwenGenerationState::Kind;

TEST(FastImageStudioLogic, StateTextFollowsTheStateAndTheInstall)
{
    // The install flag matters for idle and completed, where it chooses between READY and NOT
    // READY; a cancelled run reads CANCELLED although nothing is installed. The overlay value is
    // the step share, 3/8 = 0.375, or a fixed share for the phases around the sampling. Step 0
    // gives no value. With a total of 0 the divisor counts as 1, so 2/0 gives 2.0 and no division
    // by zero.
    const struct {
        QwenGenerationState state;
        bool installed;
        const char *text;
        std::optional<double> value;
    } cases[] = {
        {QwenGenerationState::generating(3, 8), true, "STEP 3/8", 3.0 / 8},
        {QwenGenerationState::generating(0, 8), true, "STEP 0/8", std::nullopt},
        {QwenGenerationState::generating(2, 0), true, "STEP 2/0", 2.0},
        {QwenGenerationState::failed("boom"), true, "FAULT", std::nullopt},
        {QwenGenerationState::of(Kind::idle), true, "READY", std::nullopt},
        {QwenGenerationState::of(Kind::idle), false, "NOT READY", std::nullopt},
        {QwenGenerationState::of(Kind::completed), true, "READY", std::nullopt},
        {QwenGenerationState::of(Kind::completed), false, "NOT READY", std::nullopt},
        {QwenGenerationState::of(Kind::preparing), true, "LOADING", 0.04},
        {QwenGenerationState::of(Kind::encodingPrompt), true, "ENCODING", 0.10},
        {QwenGenerationState::of(Kind::decoding), true, "DECODING", 0.94},
        {QwenGenerationState::of(Kind::saving), true, "SAVING", 0.98},
        {QwenGenerationState::of(Kind::cancelled), false, "CANCELLED", std::nullopt},
    };
    // The text depends on both inputs, the overlay value on the state alone.
    for (const auto &c : cases) {
        EXPECT_EQ(fastStateText(c.state, c.installed), QString::fromLatin1(c.text)) << c.text;
        EXPECT_EQ(fastOverlayValue(c.state), c.value) << c.text;
    }
}

// The order is failure, memory, weights, engine, then a render held by another workspace. Most
// cases set several blockers at once, so that a swapped order shows up as the wrong text.
TEST(FastImageStudioLogic, TheFirstBlockerWithATextWins)
{
    const auto installed = QwenDownloadState::Kind::installed;
    // Partly downloaded weights stand for missing ones here. The FLUX.2 case uses a running
    // download instead, which asks for the same download line.
    const auto missing = QwenDownloadState::Kind::partial;
    const struct {
        QwenGenerationState state;
        MemoryFitRating fit;
        QwenDownloadState::Kind install;
        bool engine;
        FastImageModel model;
        std::optional<FastBlockerLine> line;
        // The default lets the cases without another workspace's render leave this last field out.
        std::optional<WorkspaceSection> heldBy = std::nullopt;
    } cases[] = {
        {QwenGenerationState::failed("The worker stopped."), MemoryFitRating::exceeds, missing, false,
         FastImageModel::zImageTurbo, FastBlockerLine{"The worker stopped.", 10.5, ColorRole::red, 2}},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::exceeds, missing, false,
         FastImageModel::zImageTurbo, FastBlockerLine{"EXCEEDS AVAILABLE MEMORY", 10, ColorRole::red, 1}},
        {QwenGenerationState::generating(1, 8), MemoryFitRating::tight, installed, true,
         FastImageModel::zImageTurbo,
         FastBlockerLine{"TIGHT MEMORY \u2014 CLOSE OTHER APPS", 10, ColorRole::amber, 1}},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::fits, missing, false,
         FastImageModel::zImageTurbo,
         FastBlockerLine{"DOWNLOAD Z-IMAGE TURBO IN MODELS", 10, ColorRole::amber, 1}},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::fits, QwenDownloadState::Kind::downloading,
         true, FastImageModel::flux2Klein4B,
         FastBlockerLine{"DOWNLOAD FLUX.2 KLEIN 4B IN MODELS", 10, ColorRole::amber, 1}},
        {QwenGenerationState::of(Kind::completed), MemoryFitRating::fits, installed, false,
         FastImageModel::zImageTurbo, FastBlockerLine{"INSTALL ENGINE IN MODELS", 10, ColorRole::amber, 1}},
        {QwenGenerationState::of(Kind::completed), MemoryFitRating::fits, installed, false,
         FastImageModel::zImageTurbo, FastBlockerLine{"INSTALL ENGINE IN MODELS", 10, ColorRole::amber, 1},
         WorkspaceSection::video},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::fits, installed, true,
         FastImageModel::zImageTurbo,
         FastBlockerLine{"PROCESSOR HELD BY QWEN RENDER", 10, ColorRole::amber, 1}, WorkspaceSection::qwen},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::fits, installed, true,
         FastImageModel::zImageTurbo,
         FastBlockerLine{"PROCESSOR HELD BY STUDIO RENDER", 10, ColorRole::amber, 1},
         WorkspaceSection::studio},
        {QwenGenerationState::of(Kind::idle), MemoryFitRating::fits, installed, true,
         FastImageModel::zImageTurbo, std::nullopt},
    };
    for (const auto &c : cases) {
        // The fields are filled by position, so this list must keep the order in which
        // FastBlockerInputs declares them.
        FastBlockerInputs in{c.state, c.fit, c.install, c.engine, c.model, c.heldBy};
        // The whole line is compared, with size, colour and line count: a failure gets 10.5 and
        // two lines, the others 10 and one.
        EXPECT_EQ(fastBlocker(in), c.line) << (c.line ? c.line->text.toStdString() : "none");
    }
}

TEST(FastImageStudioLogic, StatusLineAndCanvasTexts)
{
    // Without a result the line holds just the computer and the engine; a result puts its time and
    // seed in front.
    EXPECT_EQ(fastStatusLine(std::nullopt, QStringLiteral("Test CPU")),
              QStringLiteral("Test CPU  ·  STABLE-DIFFUSION.CPP · CPU"));
    FastImageResult result;
    // The time is shown with one decimal, so 12.34 becomes 12.3 s.
    result.elapsed = 12.34;
    result.seed = 42;
    EXPECT_EQ(fastStatusLine(result, QStringLiteral("Test CPU")),
              QStringLiteral("12.3 s · SEED 42  ·  Test CPU  ·  STABLE-DIFFUSION.CPP · CPU"));
    // The largest signed 64-bit number must appear with all its digits. A detour through a double
    // would round it to 9223372036854775808.
    result.seed = 9223372036854775807ULL;
    EXPECT_TRUE(fastStatusLine(result, {}).contains(QStringLiteral("SEED 9223372036854775807")));
    EXPECT_EQ(fastCanvasText(FastImageCanvas::square), QStringLiteral("1024 × 1024"));
    EXPECT_EQ(fastCanvasText(FastImageCanvas::landscape), QStringLiteral("1152 × 896"));
    EXPECT_EQ(fastSubtitle(FastImageModel::flux2Klein4B),
              QStringLiteral("black-forest-labs/FLUX.2-klein-4B"));
}
