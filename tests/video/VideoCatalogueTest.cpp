/*
 * Holds the video model catalogue to a second, independent copy of its data. The expected rows are
 * built once at program start from shared licence texts, default settings and a capability set,
 * and the first test walks catalogue and rows side by side by index, so order matters as much as
 * content. The remaining tests cover what hangs off an entry: its pinned revision, derived
 * precision label, display names, model card address, equality and hash. They only read the
 * catalogue, so they can run in any order. A model added to the catalogue needs a row at the same
 * position and new counts in the tests that expect 19.
 */
#include "video/VideoCatalogue.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using namespace vm;

namespace {

using C = VideoCapability;
using R = VideoRuntime;

// One expected entry, filled by position in the table below, so the field order is part of every
// row. Swapping two neighbours of the same type, such as minimumGB and recommendedGB, would still
// compile and quietly change the expectation. Texts are plain UTF-8 literals and become QString
// only when compared.
struct Row {
    const char *id;
    const char *name;
    const char *family;
    const char *variant;
    R runtime;
    const char *precision;
    std::set<C> capabilities;
    bool gated;
    bool alpha;
    double downloadGB;
    int minimumGB;
    int recommendedGB;
    int frameDivisor;
    VideoDefaults defaults;
    const char *license;
    const char *commercialUse;
};

// Shared by the rows of one licence family, so a wording change here changes what several entries
// must say at once. The catalogue must match these texts to the letter.
const char *ltxLicense = "LTX-2 Community License";
const char *ltxUse = "Review the LTX community license and revenue terms.";
const char *hyLicense = "Tencent Hunyuan Community";
const char *hyUse = "Territory and commercial restrictions apply.";
// Settings used by more than one row; a model that differs, such as Lance, writes its own set
// inline. In each row the third number is one more than a multiple of that row's frameDivisor: 145
// is 18 * 8 + 1 for LTX, and 41 is 10 * 4 + 1 for Wan. Keep that relation when changing either
// side.
const VideoDefaults ltx{576, 320, 145, 24, 8, 1.0};
const VideoDefaults wan{480, 240, 41, 20, 20, 5.0};
const VideoDefaults cog{720, 480, 49, 8, 50, 6.0};
const VideoDefaults hy{960, 544, 61, 15, 30, 6.0};
// The capability pair common to the LTX rows and the two Wan TI2V rows. As a set it compares by
// content, so the order in which a model lists its modes does not matter.
const std::set<C> ti{C::textToVideo, C::imageToVideo};

// The catalogue as the product sheet lists it, row by row.
const std::vector<Row> expectedRows = {
    {"fennick/ltx-2.3-mlx-q4", "LTX 2.3 Q4", "LTX", "2.3 · Q4", R::ltxMLX, "Q4", ti, false, false, 40.8, 16,
     16, 8, ltx, ltxLicense, ltxUse},
    {"Tessaline/sulphur-2-distill-mlx-q4", "Sulphur 2 Distill Q4", "LTX", "2.3 · NSFW · Q4", R::ltxMLX, "Q4",
     ti, false, false, 28.8, 16, 16, 8, ltx, ltxLicense, ltxUse},
    {"fennick/ltx-2.5-mlx-q4", "LTX 2.5 Q4", "LTX", "2.5 · Q4", R::ltxMLX, "Q4", ti, true, false, 50.7, 16,
     16, 8, ltx, ltxLicense, ltxUse},
    {"fennick/ltx-2.3-mlx-q8", "LTX 2.3 Q8", "LTX", "2.3 · Q8", R::ltxMLX, "Q8", ti, false, false, 59.3, 16,
     24, 8, ltx, ltxLicense, ltxUse},
    {"fennick/ltx-2.5-mlx-q8", "LTX 2.5 Q8", "LTX", "2.5 · Q8", R::ltxMLX, "Q8", ti, true, false, 74.7, 16,
     16, 8, ltx, ltxLicense, ltxUse},
    {"fennick/ltx-2.3-mlx", "LTX 2.3 BF16", "LTX", "2.3 · BF16", R::ltxMLX, "BF16", ti, false, false, 94.1,
     32, 32, 8, ltx, ltxLicense, ltxUse},
    {"fennick/ltx-2.5-mlx", "LTX 2.5 BF16", "LTX", "2.5 · BF16", R::ltxMLX, "BF16", ti, true, false, 119.7,
     32, 32, 8, ltx, ltxLicense, ltxUse},
    {"mlx-community/Lance-3B-Video-bf16",
     "Lance 3B Video",
     "Lance",
     "3B · BF16",
     R::lanceMLX,
     "BF16",
     {C::textToVideo},
     false,
     true,
     15.6,
     8,
     24,
     4,
     {512, 512, 17, 12, 30, 4.0},
     "Apache-2.0",
     "Permitted with required notices."},
    {"Corvanta/wan2.2-ti2v-5b-diffusers-8bit", "Wan 2.2 TI2V 5B Q8", "Wan 2.2", "TI2V 5B · Q8", R::mlxGen,
     "Q8/BF16", ti, false, false, 16.9, 32, 64, 4, wan, "Apache-2.0", "Permitted under Apache-2.0."},
    {"Corvanta/wan2.2-ti2v-5b-diffusers-bf16", "Wan 2.2 TI2V 5B BF16", "Wan 2.2", "TI2V 5B · BF16", R::mlxGen,
     "BF16", ti, false, false, 21.2, 32, 64, 4, wan, "Apache-2.0", "Permitted under Apache-2.0."},
    {"Corvanta/wan2.2-t2v-a14b-diffusers-8bit",
     "Wan 2.2 A14B Text Q8",
     "Wan 2.2",
     "A14B T2V · Q8",
     R::mlxGen,
     "Q8/BF16",
     {C::textToVideo},
     false,
     false,
     39.5,
     64,
     96,
     4,
     wan,
     "Apache-2.0",
     "Permitted under Apache-2.0."},
    {"Corvanta/wan2.2-i2v-a14b-diffusers-8bit",
     "Wan 2.2 A14B Image Q8",
     "Wan 2.2",
     "A14B I2V · Q8",
     R::mlxGen,
     "Q8/BF16",
     {C::imageToVideo},
     false,
     false,
     39.5,
     64,
     96,
     4,
     wan,
     "Apache-2.0",
     "Permitted under Apache-2.0."},
    {"zai-org/CogVideoX-2b",
     "CogVideoX 2B",
     "CogVideoX",
     "2B",
     R::diffusersMPS,
     "FP16",
     {C::textToVideo, C::videoToVideo},
     false,
     false,
     13.8,
     24,
     32,
     8,
     cog,
     "Apache-2.0",
     "Permitted under Apache-2.0."},
    {"zai-org/CogVideoX-5b",
     "CogVideoX 5B",
     "CogVideoX",
     "5B",
     R::diffusersMPS,
     "BF16",
     {C::textToVideo, C::videoToVideo},
     false,
     false,
     21.5,
     36,
     96,
     8,
     cog,
     "CogVideoX License",
     "Commercial registration may be required."},
    {"zai-org/CogVideoX-5b-I2V",
     "CogVideoX 5B I2V",
     "CogVideoX",
     "5B · I2V",
     R::diffusersMPS,
     "BF16",
     {C::imageToVideo},
     false,
     false,
     21.6,
     36,
     96,
     8,
     cog,
     "CogVideoX License",
     "Commercial registration may be required."},
    {"hunyuanvideo-community/HunyuanVideo",
     "HunyuanVideo 13B",
     "HunyuanVideo",
     "13B · T2V",
     R::diffusersMPS,
     "BF16",
     {C::textToVideo},
     false,
     false,
     41.9,
     64,
     96,
     4,
     hy,
     hyLicense,
     hyUse},
    {"hunyuanvideo-community/HunyuanVideo-I2V",
     "HunyuanVideo 13B I2V",
     "HunyuanVideo",
     "13B · I2V",
     R::diffusersMPS,
     "BF16",
     {C::imageToVideo},
     false,
     false,
     43.6,
     64,
     96,
     4,
     hy,
     hyLicense,
     hyUse},
    {"hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_t2v_distilled",
     "HunyuanVideo 1.5 480p",
     "HunyuanVideo",
     "1.5 · 8.3B · T2V",
     R::diffusersMPS,
     "BF16",
     {C::textToVideo},
     false,
     false,
     53.4,
     48,
     64,
     4,
     {848, 480, 61, 24, 50, 1.0},
     hyLicense,
     hyUse},
    {"hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_i2v_step_distilled",
     "HunyuanVideo 1.5 480p I2V",
     "HunyuanVideo",
     "1.5 · 8.3B · I2V",
     R::diffusersMPS,
     "BF16",
     {C::imageToVideo},
     false,
     false,
     34.6,
     48,
     64,
     4,
     {848, 480, 61, 24, 12, 1.0},
     hyLicense,
     hyUse},
};

} // namespace

// Row i must describe entry i, so moving a model in the catalogue fails here even when none of its
// fields changed.
TEST(VideoCatalogue, ListsTheNineteenModelsInOrderWithEveryField)
{
    const auto &catalogue = videoModelCatalogue();
    // This has to stop the test rather than just record a failure: the loop runs over the
    // catalogue's size and indexes expectedRows with it, so a longer catalogue would read past the
    // end of the rows.
    ASSERT_EQ(catalogue.size(), expectedRows.size());
    for (size_t i = 0; i < catalogue.size(); ++i) {
        const VideoModel &model = catalogue[i];
        const Row &row = expectedRows[i];
        // Adds the expected id to any failure in this pass; without it a mismatch in a number
        // would not say which model it belongs to.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(model.id, QString::fromUtf8(row.id));
        EXPECT_EQ(model.name, QString::fromUtf8(row.name));
        EXPECT_EQ(model.family, QString::fromUtf8(row.family));
        EXPECT_EQ(model.variant, QString::fromUtf8(row.variant));
        EXPECT_EQ(model.runtime, row.runtime);
        EXPECT_EQ(model.precision, QString::fromUtf8(row.precision));
        EXPECT_EQ(model.capabilities, row.capabilities);
        EXPECT_EQ(model.isGated, row.gated);
        EXPECT_EQ(model.isAlpha, row.alpha);
        // Sizes such as 40.8 have no exact binary form, so this comparison tolerates a difference
        // of a few units in the last place.
        EXPECT_DOUBLE_EQ(model.downloadGB, row.downloadGB);
        EXPECT_EQ(model.minimumMemoryGB, row.minimumGB);
        EXPECT_EQ(model.recommendedMemoryGB, row.recommendedGB);
        EXPECT_EQ(model.frameDivisor, row.frameDivisor);
        EXPECT_EQ(model.defaults, row.defaults);
        EXPECT_EQ(model.license, QString::fromUtf8(row.license));
        EXPECT_EQ(model.commercialUse, QString::fromUtf8(row.commercialUse));
        // The precision column is what the rule derives from the runtime and variant.
        EXPECT_EQ(videoPrecisionLabel(model.runtime, model.variant), model.precision);
        // Compares addresses, not contents: the lookup must hand back the catalogue's own element,
        // not a copy. It also rules out duplicate ids, because a lookup by id can give only one
        // address and the other entry with that id would fail.
        EXPECT_EQ(catalogueVideoModel(model.id), &model);
    }
    EXPECT_EQ(catalogue.front().id, "fennick/ltx-2.3-mlx-q4");
    // Same id as the first entry except for the capitals in LTX, so ids match case-sensitively and
    // an unknown id gives null.
    EXPECT_EQ(catalogueVideoModel("fennick/LTX-2.3-mlx-q4"), nullptr);
    // The variants join their words with a middle dot between blanks.
    EXPECT_TRUE(catalogue[1].variant.contains(QString::fromUtf8(" \u00B7 ")));
}

// A revision fixes the exact state of a model's repository, so each entry must carry a full commit
// hash and no two entries may share one.
TEST(VideoCatalogue, EveryModelHasItsOwnPinnedRevision)
{
    // Anchored at both ends, so a branch name, a shortened hash or capital hex digits do not pass.
    const QRegularExpression commit("^[0-9a-f]{40}$");
    std::set<QString> revisions;
    for (const VideoModel &model : videoModelCatalogue()) {
        const QString revision = model.pinnedRevision();
        EXPECT_TRUE(commit.match(revision).hasMatch()) << model.id.toStdString();
        revisions.insert(revision);
    }
    // The set drops repeats, so a revision pasted from one model to another would leave 18 here
    // although each one passes the pattern.
    EXPECT_EQ(revisions.size(), 19u);
    // Two revisions are spelled out to tie them to their models; the checks above would still pass
    // if two entries had swapped theirs. Both ids must stay in the catalogue, since the lookup
    // result is dereferenced directly.
    EXPECT_EQ(catalogueVideoModel("Tessaline/sulphur-2-distill-mlx-q4")->pinnedRevision(),
              "d210a0937cac3464ef80c74806e886beddf19a8e");
    EXPECT_EQ(catalogueVideoModel("fennick/ltx-2.3-mlx")->pinnedRevision(),
              "cfc837526e56abf8657823a0ae192eec3a40177d");
}

// Calls the labelling rule with variants the catalogue does not contain, to fix the order and
// letter case of its matching.
TEST(VideoCatalogue, PrecisionFollowsTheRuntimeAndVariant)
{
    struct Case {
        R runtime;
        const char *variant;
        const char *precision;
    };
    // With both marks present, "Q4 Q8" gives Q4, so Q4 wins. Matching is case-sensitive: "2.5 ·
    // q8" falls back to BF16, and "2b" misses the FP16 that "2B" gets. The runtime counts as well:
    // Q8 becomes "Q8/BF16" under mlxGen, while Lance stays at BF16 even for a variant of "Q4".
    for (const Case c : {Case{R::ltxMLX, "2.3 · BF16", "BF16"}, Case{R::ltxMLX, "Q4 Q8", "Q4"},
                         Case{R::ltxMLX, "2.5 · Q8", "Q8"}, Case{R::ltxMLX, "2.5 · q8", "BF16"},
                         Case{R::lanceMLX, "Q4", "BF16"}, Case{R::mlxGen, "A14B · Q8", "Q8/BF16"},
                         Case{R::mlxGen, "5B", "BF16"}, Case{R::diffusersMPS, "2B", "FP16"},
                         Case{R::diffusersMPS, "2b", "BF16"}, Case{R::diffusersMPS, "5B", "BF16"}})
        EXPECT_EQ(videoPrecisionLabel(c.runtime, QString::fromUtf8(c.variant)), c.precision) << c.variant;
}

TEST(VideoCatalogue, NamesEnginesAndModesForTheScreens)
{
    EXPECT_EQ(displayName(R::ltxMLX), "LTX MLX");
    EXPECT_EQ(displayName(R::lanceMLX), "Lance MLX");
    EXPECT_EQ(displayName(R::mlxGen), "MLX-Gen");
    EXPECT_EQ(displayName(R::diffusersMPS), QString::fromUtf8("Diffusers \u00B7 CPU"));
    EXPECT_EQ(title(C::textToVideo), "Text to Video");
    EXPECT_EQ(title(C::imageToVideo), "Image to Video");
    EXPECT_EQ(title(C::videoToVideo), "Video to Video");
    // The raw value is the enumerator's spelling, not the "MLX-Gen" shown on screen. It is matched
    // exactly, and an unknown text gives no value instead of a default engine.
    EXPECT_EQ(videoRuntimeFromRawValue("mlxGen"), R::mlxGen);
    EXPECT_EQ(videoRuntimeFromRawValue("MLXGen"), std::nullopt);
}

// The id goes into the address as it stands: its slash must remain a path separator and not turn
// into %2F, which would name a different path.
TEST(VideoCatalogue, ModelCardIsTheHubPageOfTheIdUnescaped)
{
    const QUrl url = modelCardURL(*catalogueVideoModel("zai-org/CogVideoX-2b"));
    EXPECT_EQ(url.toString(), "https://huggingface.co/zai-org/CogVideoX-2b");
    EXPECT_TRUE(url.isValid());
    // A long id with dots, underscores and hyphens, to show that none of them is altered on the
    // way into the address.
    const QUrl hunyuan = modelCardURL(
        *catalogueVideoModel("hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_t2v_distilled"));
    EXPECT_TRUE(
        hunyuan.toString().endsWith("/hunyuanvideo-community/HunyuanVideo-1.5-Diffusers-480p_t2v_distilled"));
}

TEST(VideoCatalogue, EntriesAreValuesComparedOverEveryField)
{
    // A real copy, not a reference, so the comparisons below are between two separate objects.
    // Entry 3 is LTX 2.3 Q8, which is not gated, so the flip further down makes it gated.
    const VideoModel copy = videoModelCatalogue()[3];
    EXPECT_EQ(copy, videoModelCatalogue()[3]);
    // Equal entries must hash alike, or the unordered_set below could miss an entry it holds.
    EXPECT_EQ(std::hash<VideoModel>{}(copy), std::hash<VideoModel>{}(videoModelCatalogue()[3]));
    VideoModel gated = copy;
    gated.isGated = !gated.isGated;
    EXPECT_NE(gated, copy);

    // Taking begin and end from two separate calls works only because both calls refer to the same
    // catalogue; returning it by value would pair iterators of two different containers.
    std::unordered_set<VideoModel> all(videoModelCatalogue().begin(), videoModelCatalogue().end());
    EXPECT_EQ(all.size(), 19u);
    EXPECT_TRUE(all.contains(copy));
    // The id is still that of a catalogue entry, yet the altered copy is not found, so membership
    // depends on the whole entry and not on its id.
    EXPECT_FALSE(all.contains(gated));
}
