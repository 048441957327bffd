/*
 * Checks the generation limits chosen for a model and the three ready-made settings derived from
 * them. constraints() is compared with a full expected row for a family and id, and profiles() is
 * then tested on catalogue models, where the limits and the model's defaults combine into quick,
 * balanced and quality. The final test feeds in defaults outside the limits to show which profiles
 * are adjusted. The expected numbers depend on both the limits and the catalogue, so a change in
 * either can require new values here.
 */
#include "video/VideoGenerationLimits.h"
#include "video/VideoCatalogue.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

// The order of the sizes is kept and matters, since the expected rows are compared as whole lists.
std::vector<GenerationCanvas> canvases(std::initializer_list<std::pair<int, int>> sizes)
{
    std::vector<GenerationCanvas> out;
    for (auto [w, h] : sizes)
        out.push_back({w, h});
    return out;
}

// Sets just the three fields these tests vary; the rest of the model keeps its default state.
VideoModel modelOf(const char *family, const char *id, VideoDefaults defaults)
{
    VideoModel model;
    model.id = QString::fromUtf8(id);
    model.family = QString::fromUtf8(family);
    model.defaults = defaults;
    return model;
}

} // namespace

TEST(VideoGenerationLimits, EachFamilyHasItsRow)
{
    struct Case {
        const char *family;
        const char *id;
        VideoGenerationConstraints expected;
    };
    // A row lists canvases, frame range, frame step, frame rates, step range and guidance range.
    // For LTX, 9 to 481 at step 8 covers the counts 8n + 1 with n from 1 to 60.
    const std::vector<Case> cases = {
        {"LTX",
         "fennick/ltx-2.3-mlx-q4",
         {canvases({{576, 320}, {704, 480}, {832, 480}}), {9, 481}, 8, {24}, {4, 30}, {0.0, 8.0}}},
        {"Lance",
         "mlx-community/Lance-3B-Video-bf16",
         {canvases({{256, 256}, {384, 384}, {512, 512}}), {5, 49}, 4, {8, 12, 16}, {10, 50}, {1.0, 8.0}}},
        {"Wan 2.2",
         "x/wan",
         {canvases({{480, 240}, {640, 360}, {832, 480}}), {5, 161}, 4, {16, 20, 24}, {10, 50}, {1.0, 10.0}}},
        {"CogVideoX",
         "zai-org/CogVideoX-2b",
         {canvases({{720, 480}}), {9, 81}, 8, {8}, {20, 60}, {1.0, 10.0}}},
        {"HunyuanVideo",
         "h/HunyuanVideo-1.5-Diffusers",
         {canvases({{848, 480}}), {5, 121}, 4, {24}, {8, 60}, {1.0, 1.0}}},
        // The fallback row: HunyuanVideo without "HunyuanVideo-1.5", an unknown family, a
        // family that differs only in letter case, and the 1.5 id text under another family.
        {"HunyuanVideo",
         "hunyuanvideo-community/HunyuanVideo",
         {canvases({{832, 480}, {960, 544}}), {5, 129}, 4, {15, 24}, {20, 60}, {1.0, 10.0}}},
        {"HunyuanVideo",
         "h/hunyuanvideo-1.5",
         {canvases({{832, 480}, {960, 544}}), {5, 129}, 4, {15, 24}, {20, 60}, {1.0, 10.0}}},
        {"Mochi",
         "g/mochi",
         {canvases({{832, 480}, {960, 544}}), {5, 129}, 4, {15, 24}, {20, 60}, {1.0, 10.0}}},
        {"ltx",
         "fennick/ltx-2.3-mlx-q4",
         {canvases({{832, 480}, {960, 544}}), {5, 129}, 4, {15, 24}, {20, 60}, {1.0, 10.0}}},
        {"Lance",
         "x/HunyuanVideo-1.5",
         {canvases({{256, 256}, {384, 384}, {512, 512}}), {5, 49}, 4, {8, 12, 16}, {10, 50}, {1.0, 8.0}}},
    };
    // The defaults are left empty because family and id alone select the row.
    for (const Case &c : cases)
        EXPECT_EQ(constraints(modelOf(c.family, c.id, {})), c.expected) << c.family << " " << c.id;

    // Every range starts at one step plus one, and the catalogue's divisor is the family's step.
    for (const VideoModel &model : videoModelCatalogue()) {
        // With step 8 the lowest count is 9, with step 4 it is 5. The divisor must agree with the
        // step, or a count that fits these limits would not fit the model.
        const auto limits = constraints(model);
        EXPECT_EQ(limits.frameRange.lower, limits.frameStep + 1) << model.id.toStdString();
        EXPECT_EQ(limits.frameStep, model.frameDivisor) << model.id.toStdString();
    }
}

TEST(VideoGenerationProfiles, CatalogueRowsGetTheirThreeProfiles)
{
    struct Case {
        int row; // 1-based catalogue row
        VideoDefaults quick, balanced, quality;
    };
    // The expected values follow a pattern: quick has the first canvas, the lowest frame rate, the
    // lowest step count and at most 49 frames, while quality has the last canvas, the highest rate
    // and doubled steps. Row 8 shows the cap: 30 steps double to 60 and stop at Lance's 50.
    const std::vector<Case> cases = {
        {1, {576, 320, 49, 24, 4, 1.0}, {576, 320, 145, 24, 8, 1.0}, {832, 480, 145, 24, 16, 1.0}},
        {7, {576, 320, 49, 24, 4, 1.0}, {576, 320, 145, 24, 8, 1.0}, {832, 480, 145, 24, 16, 1.0}},
        {8, {256, 256, 17, 8, 10, 4.0}, {512, 512, 17, 12, 30, 4.0}, {512, 512, 17, 16, 50, 4.0}},
        {9, {480, 240, 41, 16, 10, 5.0}, {480, 240, 41, 20, 20, 5.0}, {832, 480, 41, 24, 40, 5.0}},
        {12, {480, 240, 41, 16, 10, 5.0}, {480, 240, 41, 20, 20, 5.0}, {832, 480, 41, 24, 40, 5.0}},
        {13, {720, 480, 49, 8, 20, 6.0}, {720, 480, 49, 8, 50, 6.0}, {720, 480, 49, 8, 60, 6.0}},
        {16, {832, 480, 49, 15, 20, 6.0}, {960, 544, 61, 15, 30, 6.0}, {960, 544, 61, 24, 60, 6.0}},
        {18, {848, 480, 49, 24, 8, 1.0}, {848, 480, 61, 24, 50, 1.0}, {848, 480, 61, 24, 60, 1.0}},
        {19, {848, 480, 49, 24, 8, 1.0}, {848, 480, 61, 24, 12, 1.0}, {848, 480, 61, 24, 24, 1.0}},
    };
    for (const Case &c : cases) {
        const VideoModel &model = videoModelCatalogue()[c.row - 1];
        const auto list = profiles(model);
        // Stops the test here on a wrong size, because the lines below index the list without a
        // check.
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].settings, c.quick) << c.row;
        EXPECT_EQ(list[1].settings, c.balanced) << c.row;
        // Balanced is the catalogue default unchanged, so editing a model's defaults means editing
        // the balanced column too.
        EXPECT_EQ(list[1].settings, model.defaults) << c.row;
        EXPECT_EQ(list[2].settings, c.quality) << c.row;
    }
    const auto list = profiles(videoModelCatalogue().front());
    EXPECT_EQ((std::vector<QString>{list[0].id, list[0].name, list[0].detail}),
              (std::vector<QString>{"quick", "Quick Preview", "Shortest render for testing motion"}));
    EXPECT_EQ((std::vector<QString>{list[1].id, list[1].name, list[1].detail}),
              (std::vector<QString>{"balanced", "Balanced", "Recommended starting point"}));
    EXPECT_EQ((std::vector<QString>{list[2].id, list[2].name, list[2].detail}),
              (std::vector<QString>{"quality", "Best Quality", "Larger canvas and more inference steps"}));
}

TEST(VideoGenerationProfiles, RoundFramesDownAndClampOnlyTheDerivedProfiles)
{
    // 50 frames at step 8 rounds down to 49 for quick and quality and stays in balanced;
    // guidance 12 above Lance's 8 is lowered in quick and quality only.
    const auto ltx = profiles(modelOf("LTX", "a/b", {576, 320, 50, 24, 8, 1.0}));
    // 49 whole frames follow the first one, and 49 / 8 gives 6 full steps, so the result is 6 * 8
    // + 1 = 49.
    EXPECT_EQ(ltx[0].settings.frames, 49);
    EXPECT_EQ(ltx[1].settings.frames, 50);
    EXPECT_EQ(ltx[2].settings.frames, 49);

    const auto lance = profiles(modelOf("Lance", "a/b", {512, 512, 17, 12, 30, 12.0}));
    EXPECT_EQ(lance[0].settings.guidance, 8.0);
    EXPECT_EQ(lance[1].settings.guidance, 12.0);
    EXPECT_EQ(lance[2].settings.guidance, 8.0);

    // Below the range: frames raised to the lowest allowed count, guidance to the lower bound.
    const auto low = profiles(modelOf("CogVideoX", "a/b", {720, 480, 3, 8, 5, 0.5}));
    // Doubling 5 steps gives 10, still under the minimum of 20, so quality ends up with the same
    // settings as quick.
    EXPECT_EQ(low[0].settings, (VideoDefaults{720, 480, 9, 8, 20, 1.0}));
    EXPECT_EQ(low[2].settings, (VideoDefaults{720, 480, 9, 8, 20, 1.0}));

    // Above the range: frames and doubled steps lowered to the upper bounds.
    const auto high = profiles(modelOf("Wan 2.2", "a/b", {480, 240, 400, 20, 40, 5.0}));
    // Quick stops at 49 frames even though this family allows 161.
    EXPECT_EQ(high[0].settings.frames, 49);
    EXPECT_EQ(high[2].settings.frames, 161);
    // 40 steps double to 80, which is then lowered to the family's maximum of 50.
    EXPECT_EQ(high[2].settings.steps, 50);
}
