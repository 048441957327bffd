/*
 * Checks how a model is rated for a machine: recommended, experimental or unsupported. The rating
 * has two forms, one from the model and its memory alone and one that also weighs the chosen
 * profile and mode; the first test shows that they agree for a balanced text to video run, the
 * second where they part. Models come from the real catalogue, so the memory sizes in the tables
 * sit on or next to the minimum and recommended figures listed there, and a change to those
 * figures moves the expected results.
 */
#include "video/VideoCompatibility.h"
#include "video/VideoCatalogue.h"

#include "tests/video/VideoTestCatalogue.h"

#include <gtest/gtest.h>

using namespace vm;
using vm::test::catalogueModel;

namespace {

constexpr auto recommended = VideoCompatibility::recommended;
constexpr auto experimental = VideoCompatibility::experimental;
constexpr auto unsupported = VideoCompatibility::unsupported;
constexpr auto t2v = VideoCapability::textToVideo;
constexpr auto i2v = VideoCapability::imageToVideo;

} // namespace

TEST(VideoCompatibility, ModelsFitByMemoryFamilyAndMaturity)
{
    struct Case {
        const char *id;
        int memoryGB;
        VideoCompatibility expected;
    };
    // The sizes probe both thresholds. LTX 2.3 Q8 has a minimum of 16 and a recommendation of 24,
    // so 16 is experimental and 24 recommended. For Q4 both figures are 16, so one step from 15 to
    // 16 goes straight from unsupported to recommended. Reaching a threshold exactly counts as
    // meeting it.
    for (const Case c : {
             Case{"fennick/ltx-2.3-mlx-q4", 8, unsupported},
             Case{"fennick/ltx-2.3-mlx-q4", 15, unsupported},
             Case{"fennick/ltx-2.3-mlx-q4", 16, recommended},
             Case{"fennick/ltx-2.3-mlx-q8", 16, experimental},
             Case{"fennick/ltx-2.3-mlx-q8", 24, recommended},
             Case{"fennick/ltx-2.3-mlx", 31, unsupported},
             Case{"fennick/ltx-2.3-mlx", 32, recommended},
             Case{"Tessaline/sulphur-2-distill-mlx-q4", 16, recommended},
             Case{"fennick/ltx-2.5-mlx-q4", 15, unsupported},
             Case{"fennick/ltx-2.5-mlx-q4", 512, experimental},
             Case{"fennick/ltx-2.5-mlx", 512, experimental},
             Case{"mlx-community/Lance-3B-Video-bf16", 7, unsupported},
             Case{"mlx-community/Lance-3B-Video-bf16", 8, experimental},
             Case{"mlx-community/Lance-3B-Video-bf16", 512, experimental},
             Case{"Corvanta/wan2.2-ti2v-5b-diffusers-8bit", 31, unsupported},
             Case{"Corvanta/wan2.2-ti2v-5b-diffusers-8bit", 512, experimental},
             Case{"zai-org/CogVideoX-2b", 23, unsupported},
             Case{"zai-org/CogVideoX-2b", 512, experimental},
             Case{"hunyuanvideo-community/HunyuanVideo", 63, unsupported},
             Case{"hunyuanvideo-community/HunyuanVideo", 512, experimental},
         }) {
        // The size is part of the failure text because the same id appears in several cases.
        EXPECT_EQ(compatibility(catalogueModel(QString::fromUtf8(c.id)), c.memoryGB), c.expected)
            << c.id << " @ " << c.memoryGB;
        // With the balanced profile and text to video the second form agrees.
        EXPECT_EQ(compatibility(catalogueModel(QString::fromUtf8(c.id)), c.memoryGB, "balanced", t2v),
                  c.expected)
            << c.id;
    }
    // Only LTX entries outside 2.5 can ever be recommended.
    for (const VideoModel &entry : videoModelCatalogue()) {
        // Sulphur 2 belongs to the LTX family and has no "ltx-2.5" in its id, so it counts as one
        // that can be recommended. At 4096 GB, far above the catalogue's highest recommendation of
        // 96, memory cannot be what holds an entry back.
        const bool canBeRecommended = entry.family == "LTX" && !entry.id.contains("ltx-2.5");
        EXPECT_EQ(compatibility(entry, 4096) == recommended, canBeRecommended) << entry.id.toStdString();
    }
}

// The extra demands lower a recommended rating to experimental; they do not lift a model that is
// already held back, as the LTX 2.5 case shows.
TEST(VideoCompatibility, ProfileAndModeWeighOnTheSelectedModel)
{
    struct Case {
        const char *id;
        int memoryGB;
        const char *profile;
        VideoCapability mode;
        VideoCompatibility expected;
    };
    // Quality asks for 8 GB above the recommendation in these cases: 24 instead of 16 for Q4, 32
    // instead of 24 for Q8. Image to video needs more than the recommended size, so 16 is
    // experimental and 17 is enough. The two demands do not add up: quality with an image is
    // already recommended at 24. The quick profile does not lower the minimum, so 8 GB stays
    // unsupported.
    for (const Case c : {
             Case{"fennick/ltx-2.3-mlx-q4", 16, "balanced", t2v, recommended},
             Case{"fennick/ltx-2.3-mlx-q4", 16, "quality", t2v, experimental},
             Case{"fennick/ltx-2.3-mlx-q4", 23, "quality", t2v, experimental},
             Case{"fennick/ltx-2.3-mlx-q4", 24, "quality", t2v, recommended},
             Case{"fennick/ltx-2.3-mlx-q4", 16, "quick", i2v, experimental},
             Case{"fennick/ltx-2.3-mlx-q4", 17, "balanced", i2v, recommended},
             Case{"fennick/ltx-2.3-mlx-q4", 24, "quality", i2v, recommended},
             Case{"fennick/ltx-2.3-mlx-q4", 8, "quick", t2v, unsupported},
             Case{"fennick/ltx-2.3-mlx-q8", 24, "balanced", t2v, recommended},
             Case{"fennick/ltx-2.3-mlx-q8", 24, "quality", t2v, experimental},
             Case{"fennick/ltx-2.3-mlx-q8", 32, "quality", t2v, recommended},
             Case{"fennick/ltx-2.3-mlx", 32, "balanced", i2v, experimental},
             Case{"fennick/ltx-2.5-mlx-q4", 64, "quick", t2v, experimental},
             // A profile id compares exactly.
             Case{"fennick/ltx-2.3-mlx-q4", 16, "Quality", t2v, recommended},
         })
        EXPECT_EQ(compatibility(catalogueModel(QString::fromUtf8(c.id)), c.memoryGB, c.profile, c.mode),
                  c.expected)
            << c.id << " @ " << c.memoryGB << " " << c.profile;
}

TEST(VideoCompatibility, RawValuesAreTheCaseNames)
{
    // Each rating must survive the trip to text and back.
    for (auto value : {recommended, experimental, unsupported})
        EXPECT_EQ(videoCompatibilityFromRawValue(rawValue(value)), value);
    // The round trip alone would pass with any consistent spelling, so one text is fixed here. A
    // capital letter is enough for the reverse lookup to give no value.
    EXPECT_EQ(rawValue(experimental), "experimental");
    EXPECT_EQ(videoCompatibilityFromRawValue("Recommended"), std::nullopt);
}
