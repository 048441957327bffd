/*
 * Checks that model configurations are refused, with an exactly worded reason, before a model
 * could be built from them. Each table test takes a valid record, changes a few fields and
 * compares the message from validate() with the expected fault. Several cases break more than one
 * rule, so they also fix the order in which rules are tested. The last test goes through the JSON
 * readers, which decode first and validate afterwards, and tells the two kinds of failure apart.
 */
#include "tests/support/ReferenceConfigurations.h"
#include "diffusion/nebulith/ModelConfigurations.h"

#include <gtest/gtest.h>

using namespace vm;
using namespace vm::nebulith;

namespace {

// A valid starting point for the text encoder cases: 768 splits into 12 heads of 64. The values
// are given by position, so they must follow the member order of the record. The empty optional
// leaves the projection width unset.
CLIPTextModelConfiguration clip()
{
    return CLIPTextModelConfiguration{12, 768, 12, 77, 49408, std::nullopt, ClipActivation::fast};
}

// A valid starting point for the autoencoder cases: its block widths 128, 256 and 512 are all
// multiples of the 32 groups.
AutoencoderConfiguration vae()
{
    return AutoencoderConfiguration{3, 3, 4, {128, 256, 512, 512}, 2, 32, 0.18215f};
}

// Turns the result into one string, so a single comparison covers both outcomes. The record type
// selects the validate() overload. A refusal of another kind is reported as a test failure, but
// its message is still returned for the caller to compare.
template <typename Record> std::string faultOf(const Record &record)
{
    const auto result = validate(record);
    if (result)
        return "valid";
    EXPECT_EQ(result.error().kind, ConfigurationError::Kind::invalid);
    return result.error().message().toStdString();
}

} // namespace

TEST(UNetValidation, AcceptsPublishedShapes)
{
    EXPECT_EQ(faultOf(test::sd15UNetConfiguration()), "valid");
    EXPECT_EQ(faultOf(test::sdxlUNetConfiguration()), "valid");
    UNetConfiguration sd21 = test::sd15UNetConfiguration();
    // More heads in wider blocks keep the head size constant: 640 / 10 and 1280 / 20 are both 64.
    sd21.numHeads = {5, 10, 20, 20};
    sd21.crossAttentionDimension = {1024, 1024, 1024, 1024};
    EXPECT_EQ(faultOf(sd21), "valid");
    // The four-entry fallback for transformer depth serves three blocks as well.
    UNetConfiguration threeBlocks = test::sdxlUNetConfiguration();
    threeBlocks.transformerLayersPerBlock = {1, 1, 1, 1};
    EXPECT_EQ(faultOf(threeBlocks), "valid");
    // Heads only need to divide widths of blocks that have attention.
    UNetConfiguration plainFirstBlock = test::sdxlUNetConfiguration();
    // Seven heads are accepted here, while the table below refuses the same number for a block
    // that does have attention.
    plainFirstBlock.numHeads = {7, 10, 20};
    EXPECT_EQ(faultOf(plainFirstBlock), "valid");
}

TEST(UNetValidation, RefusesRecordsThatWouldIndexPastAListOrDivideBadly)
{
    struct Case {
        const char *name;
        std::function<void(UNetConfiguration &)> change;
        std::string fault;
    };
    // The faults name the JSON keys, such as "attention_head_dim" for numHeads, since that is what
    // a user can find in the file.
    const std::vector<Case> cases{
        {"three widths, four block types",
         [](auto &u) {
             // The other lists keep their four entries, so several lengths are wrong at once. The
             // message shows that the layer counts are compared first.
             u.blockOutChannels = {320, 640, 1280};
         },
         "\"layers_per_block\" has 4 entries for 3 blocks"},
        {"three widths with every list of three but block types",
         [](auto &u) {
             u.blockOutChannels = {320, 640, 1280};
             u.layersPerBlock = {2, 2, 2};
             u.numHeads = {8, 8, 8};
             // The up block types also keep four entries, but the down block types are reported,
             // so those are compared earlier.
             u.crossAttentionDimension = {768, 768, 768};
         },
         "\"down_block_types\" has 4 entries for 3 blocks"},
        {"layer counts kept from a shorter list",
         [](auto &u) {
             u.layersPerBlock = {1, 2, 3};
         },
         "\"layers_per_block\" has 3 entries for 4 blocks"},
        {"no blocks",
         [](auto &u) {
             // With every one of these lists empty their lengths agree, so comparing lengths alone
             // would let this record through.
             u.blockOutChannels.clear();
             u.layersPerBlock.clear();
             u.numHeads.clear();
             u.crossAttentionDimension.clear();
             u.downBlockTypes.clear();
             u.upBlockTypes.clear();
         },
         "\"block_out_channels\" is empty"},
        {"short transformer depths",
         [](auto &u) {
             // Two depths for four blocks are refused, although four depths for three blocks are
             // accepted above.
             u.transformerLayersPerBlock = {1, 1};
         },
         "\"transformer_layers_per_block\" has 2 entries for 4 blocks"},
        {"short head list",
         [](auto &u) {
             u.numHeads = {8, 8, 8};
         },
         "\"attention_head_dim\" has 3 entries for 4 blocks"},
        {"short up block types", [](auto &u) { u.upBlockTypes.pop_back(); },
         "\"up_block_types\" has 3 entries for 4 blocks"},
        {"zero groups", [](auto &u) { u.normNumGroups = 0; },
         "\"norm_num_groups\" is 0, not between 1 and 16384"},
        {"width not divisible by groups",
         [](auto &u) {
             // 650 leaves 10 when divided by 32. The zero groups case before this one needs its
             // range check to run ahead of this division.
             u.blockOutChannels = {320, 650, 1280, 1280};
         },
         "the block width 650 is not divisible by the 32 groups of \"norm_num_groups\""},
        {"width not divisible by heads",
         [](auto &u) {
             // 640 leaves 3 when divided by 7.
             u.numHeads = {8, 7, 8, 8};
         },
         "the width 640 of down block 1 cannot be split into 7 attention heads"},
        {"middle block heads",
         [](auto &u) {
             // The middle block uses the last head count and the last width: 1280 leaves 2 when
             // divided by 3.
             u.numHeads = {8, 8, 8, 3};
         },
         "the width 1280 of the middle block cannot be split into 3 attention heads"},
        {"attention width not divisible by 32",
         [](auto &u) {
             // Attention normalises with 32 groups whatever "norm_num_groups" says. With 16 groups
             // set, 48 and 96 both pass the general rule, but 48 leaves 16 when divided by 32
             // while 96 divides evenly, so only block 0 is at fault.
             u.blockOutChannels = {48, 96, 96, 96};
             u.normNumGroups = 16;
         },
         "the width 48 of down block 0 is not divisible by the 32 groups of its attention normalisation"},
        {"zero heads",
         [](auto &u) {
             u.numHeads = {8, 0, 8, 8};
         },
         "\"attention_head_dim\" holds 0, not between 1 and 16384"},
        {"zero layers",
         [](auto &u) {
             u.layersPerBlock = {2, 0, 2, 2};
         },
         "\"layers_per_block\" holds 0, not between 1 and 32"},
        {"absurd width",
         [](auto &u) {
             // One thousand million is divisible by 32 and by 8, so the divisibility rules would
             // accept it and only the upper limit stops it.
             u.blockOutChannels = {320, 640, 1280, 1'000'000'000};
         },
         "\"block_out_channels\" holds 1000000000, not between 1 and 16384"},
        {"negative channels", [](auto &u) { u.inputChannels = -4; },
         "\"in_channels\" is -4, not between 1 and 16384"},
        {"even kernel", [](auto &u) { u.convolutionInKernel = 4; },
         "\"conv_in_kernel\" is 4, but only odd kernels keep the latent size"},
        {"too many blocks",
         [](auto &u) {
             // The head and block type lists keep four entries, so the message also shows that the
             // limit on blocks is tested before their lengths.
             u.blockOutChannels.assign(9, 320);
             u.layersPerBlock.assign(9, 1);
         },
         "\"block_out_channels\" has 9 entries; at most 8 blocks are supported"},
    };
    for (const Case &c : cases) {
        // Every case starts from a new record, so changes do not carry over from one to the next.
        UNetConfiguration unet = test::sd15UNetConfiguration();
        c.change(unet);
        EXPECT_EQ(faultOf(unet), "The UNet configuration cannot be used: " + c.fault + ".") << c.name;
    }
}

TEST(UNetValidation, ChecksTheTextTimeEmbeddingOnlyWhenTheModelBuildsIt)
{
    UNetConfiguration odd = test::sdxlUNetConfiguration();
    odd.additionTimeEmbedDimension = 255;
    EXPECT_NE(faultOf(odd), "valid");
    // Copied from the refused record with just the embedding type changed, so the unused embedding
    // is the one reason why the width of 255 now passes.
    UNetConfiguration unused = odd;
    unused.additionEmbedType = "other";
    EXPECT_EQ(faultOf(unused), "valid");
    UNetConfiguration noProjection = test::sdxlUNetConfiguration();
    noProjection.projectionClassEmbeddingsInputDimension = 0;
    EXPECT_NE(faultOf(noProjection), "valid");
}

TEST(TextEncoderValidation, RefusesWidthsThatHeadsCannotSplitAndAbsurdSizes)
{
    EXPECT_EQ(faultOf(clip()), "valid");
    struct Case {
        std::function<void(CLIPTextModelConfiguration &)> change;
        std::string fault;
    };
    // 768 leaves 5 when divided by 7. The projection width is checked only when it is set: clip()
    // leaves it empty and passes, while -1 is refused.
    const std::vector<Case> cases{
        {[](auto &c) { c.numHeads = 7; }, "the width 768 cannot be split into 7 attention heads"},
        {[](auto &c) { c.numHeads = 0; }, "\"num_attention_heads\" is 0, not between 1 and 16384"},
        {[](auto &c) { c.maxLength = 1; }, "\"max_position_embeddings\" is 1, not between 2 and 4096"},
        {[](auto &c) { c.vocabularySize = 0; }, "\"vocab_size\" is 0, not between 2 and 1048576"},
        {[](auto &c) { c.numLayers = 0; }, "\"num_hidden_layers\" is 0, not between 1 and 128"},
        {[](auto &c) { c.projectionDimensions = -1; }, "\"projection_dim\" is -1, not between 1 and 16384"},
        {[](auto &c) {
             // Both sizes sit exactly at their own limits, so only their product can be refused:
             // 2^20 times 2^14 is 2^34 values, more than 32 bits can count. Sixteen heads are
             // needed because 16384 does not divide by the 12 of clip().
             c.vocabularySize = 1 << 20;
             c.modelDimensions = 16384;
             c.numHeads = 16;
         },
         "the token table of 1048576 by 16384 values is too large"},
    };
    for (const Case &c : cases) {
        CLIPTextModelConfiguration configuration = clip();
        c.change(configuration);
        EXPECT_EQ(faultOf(configuration), "The text encoder configuration cannot be used: " + c.fault + ".");
    }
}

TEST(AutoencoderValidation, RefusesEmptyBlocksBadGroupsAndScales)
{
    EXPECT_EQ(faultOf(vae()), "valid");
    struct Case {
        std::function<void(AutoencoderConfiguration &)> change;
        std::string fault;
    };
    // The layer count is a single number here, so its message says "is 0" where the UNet's list
    // says "holds 0". The width 128 leaves 8 when divided by 24 groups.
    const std::vector<Case> cases{
        {[](auto &v) { v.blockOutChannels.clear(); }, "\"block_out_channels\" is empty"},
        {[](auto &v) { v.normNumGroups = 0; }, "\"norm_num_groups\" is 0, not between 1 and 16384"},
        {[](auto &v) { v.normNumGroups = 24; },
         "the block width 128 is not divisible by the 24 groups of \"norm_num_groups\""},
        {[](auto &v) { v.scalingFactor = 0; }, "\"scaling_factor\" is 0, not a positive number"},
        {[](auto &v) { v.latentChannelsIn = 0; }, "\"latent_channels\" is 0, not between 1 and 16384"},
        {[](auto &v) { v.layersPerBlock = 0; }, "\"layers_per_block\" is 0, not between 1 and 32"},
    };
    for (const Case &c : cases) {
        AutoencoderConfiguration configuration = vae();
        c.change(configuration);
        EXPECT_EQ(faultOf(configuration), "The autoencoder configuration cannot be used: " + c.fault + ".");
    }
}

TEST(SchedulerValidation, NeedsBetasInsideTheUnitIntervalAndTrainingSteps)
{
    const DiffusionConfiguration good{BetaSchedule::scaledLinear, 0.00085f, 0.012f, 1000};
    EXPECT_EQ(faultOf(good), "valid");
    DiffusionConfiguration noSteps = good;
    noSteps.trainSteps = 0;
    EXPECT_EQ(faultOf(noSteps), "The scheduler configuration cannot be used: \"num_train_timesteps\" is 0, "
                                "not between 1 and 100000.");
    DiffusionConfiguration wide = good;
    // 1.5 has an exact binary form, so the message can print it without rounding digits.
    wide.betaEnd = 1.5f;
    EXPECT_EQ(faultOf(wide),
              "The scheduler configuration cannot be used: \"beta_end\" is 1.5, not between 0 and 1.");
}

TEST(ReadingConfigurationFiles, DecodesThenValidatesSoNoFaultyRecordLeavesTheReader)
{
    // Single numbers stand for every block, so "layers_per_block": 1 passes the length check
    // against two widths.
    const auto good = readUNetConfiguration(R"({"in_channels": 4, "out_channels": 4,
        "block_out_channels": [32, 64], "layers_per_block": 1, "attention_head_dim": 2,
        "cross_attention_dim": 16, "norm_num_groups": 32,
        "down_block_types": ["CrossAttnDownBlock2D", "DownBlock2D"],
        "up_block_types": ["UpBlock2D", "CrossAttnUpBlock2D"]})");
    ASSERT_TRUE(good) << good.error().message().toStdString();
    // The file lists up blocks from the deepest outwards. The reader reverses them, so one index
    // means the same level in the down and up lists.
    EXPECT_EQ(good->upBlockTypes, (std::vector<std::string>{"CrossAttnUpBlock2D", "UpBlock2D"}));

    // Three layer counts for two blocks decode without trouble. Only the validation that follows
    // can refuse them.
    const auto mismatched = readUNetConfiguration(R"({"in_channels": 4, "out_channels": 4,
        "block_out_channels": [32, 64], "layers_per_block": [1, 1, 1], "attention_head_dim": 2,
        "cross_attention_dim": 16, "norm_num_groups": 32,
        "down_block_types": ["CrossAttnDownBlock2D", "DownBlock2D"],
        "up_block_types": ["UpBlock2D", "CrossAttnUpBlock2D"]})");
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind, ConfigurationError::Kind::invalid);

    // An empty array is well-formed JSON, but it is not an object, so it gets the same error as
    // text that does not parse.
    EXPECT_EQ(readUNetConfiguration("[]").error().kind, ConfigurationError::Kind::notJson);
    EXPECT_EQ(readCLIPTextModelConfiguration("").error().kind, ConfigurationError::Kind::notJson);
    EXPECT_EQ(readAutoencoderConfiguration(R"({"in_channels": 3})").error().kind,
              ConfigurationError::Kind::missingValue);
    // Every key is present here, unlike in the record before it, so decoding succeeds and the zero
    // reaches validation.
    const auto zeroGroups = readAutoencoderConfiguration(R"({"in_channels": 3, "out_channels": 3,
        "latent_channels": 4, "block_out_channels": [64], "layers_per_block": 1, "norm_num_groups": 0})");
    ASSERT_FALSE(zeroGroups);
    EXPECT_EQ(zeroGroups.error().kind, ConfigurationError::Kind::invalid);
    const auto scheduler = readDiffusionConfiguration(
        R"({"beta_schedule": "linear", "beta_start": 0.0001, "beta_end": 0.02, "num_train_timesteps": 1000})");
    ASSERT_TRUE(scheduler);
    EXPECT_EQ(scheduler->betaSchedule, BetaSchedule::linear);
}
