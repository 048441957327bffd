/*
 * Tests how weights named and laid out as in a model repository are turned into the UNet's, text
 * encoder's and autoencoder's own parameters. Rename rules, applied in order, give the new path;
 * the key and shape then decide whether an array is halved, squeezed to a matrix or moved to
 * channels-last, and this plan is applied to the values. Plans are checked alone and together with
 * the arrays, and small counted arrays show where single elements end up. Converting the element
 * type during remapping must match converting beforehand, bit for bit.
 */
#include "diffusion/nebulith/WeightRemapping.h"

#include "tensor/Ops.h"
#include "tensor/Random.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vm::nebulith;
using vm::tensor::Array;

namespace {

enum class Component { unet, textEncoder, autoencoder };

// Needs the key and shape but no values, so a plan can be checked without loading the array. The
// return after the switch is reached only for a value outside the enumeration.
WeightPlan plan(Component component, const std::string &key, const WeightShape &shape)
{
    switch (component) {
    case Component::unet:
        return planUNetWeight(key, shape);
    case Component::textEncoder:
        return planTextEncoderWeight(key, shape);
    case Component::autoencoder:
        return planAutoencoderWeight(key, shape);
    }
    return {};
}

// Runs the complete mapping on a real array and returns one pair per target parameter: two for a
// split weight, none for a dropped one. The element type of the value is kept.
std::vector<WeightPair> remap(Component component, const std::string &key, const Array &value)
{
    switch (component) {
    case Component::unet:
        return mapUNetWeights(key, value);
    case Component::textEncoder:
        return mapTextEncoderWeights(key, value);
    case Component::autoencoder:
        return mapAutoencoderWeights(key, value);
    }
    return {};
}

// 0, 1, 2, … in row-major order.
Array counting(const WeightShape &shape)
{
    // An element's value equals its flat index, so after a split or a transpose the value itself
    // tells where the element came from.
    return vm::tensor::arange(0.0, static_cast<double>(vm::tensor::shapeSize(shape))).reshape(shape);
}

// One row of the table: the repository's key and shape, then the expected paths and shapes. The
// last two lists run in parallel, with index i describing the same target array, and are both
// empty for a dropped tensor.
struct RemapCase {
    Component component;
    std::string key;
    WeightShape shape;
    std::vector<std::string> paths;
    std::vector<WeightShape> shapes;
};

} // namespace

TEST(WeightRemapping, RepositoryNamesBecomeParameterPaths)
{
    // Three reshapings occur here. A convolution {320, 4, 3, 3} becomes {320, 3, 3, 4}; a 1×1
    // shortcut {640, 320, 1, 1} becomes the matrix {640, 320}; a feed-forward weight {2560, 320}
    // becomes two of {1280, 320}. In the middle block, resnets.0, attentions.0 and resnets.1
    // become indices 0, 1 and 2 of one list. A proj_in that is already a matrix passes through
    // unchanged.
    const std::vector<RemapCase> cases{
        // The documented examples.
        {Component::textEncoder,
         "text_model.encoder.layers.3.self_attn.q_proj.weight",
         {768, 768},
         {"layers.3.attention.query_proj.weight"},
         {{768, 768}}},
        {Component::textEncoder,
         "text_model.embeddings.token_embedding.weight",
         {49408, 768},
         {"token_embedding.weight"},
         {{49408, 768}}},
        {Component::unet,
         "mid_block.attentions.0.transformer_blocks.0.attn2.to_out.0.bias",
         {1280},
         {"mid_blocks.1.transformer_blocks.0.attn2.out_proj.bias"},
         {{1280}}},
        {Component::unet,
         "down_blocks.1.downsamplers.0.conv.weight",
         {320, 320, 3, 3},
         {"down_blocks.1.downsample.weight"},
         {{320, 3, 3, 320}}},
        {Component::autoencoder,
         "encoder.mid_block.attentions.0.query.weight",
         {512, 512},
         {"encoder.mid_blocks.1.query_proj.weight"},
         {{512, 512}}},
        {Component::autoencoder,
         "decoder.mid_block.attentions.0.to_out.0.weight",
         {512, 512},
         {"decoder.mid_blocks.1.out_proj.weight"},
         {{512, 512}}},

        // Text encoder: the remaining rules, names that keep theirs, and the dropped ids.
        {Component::textEncoder,
         "text_model.encoder.layers.0.self_attn.k_proj.bias",
         {768},
         {"layers.0.attention.key_proj.bias"},
         {{768}}},
        {Component::textEncoder,
         "text_model.encoder.layers.11.self_attn.v_proj.weight",
         {768, 768},
         {"layers.11.attention.value_proj.weight"},
         {{768, 768}}},
        {Component::textEncoder,
         "text_model.encoder.layers.11.self_attn.out_proj.weight",
         {768, 768},
         {"layers.11.attention.out_proj.weight"},
         {{768, 768}}},
        {Component::textEncoder,
         "text_model.encoder.layers.2.mlp.fc1.weight",
         {3072, 768},
         {"layers.2.linear1.weight"},
         {{3072, 768}}},
        {Component::textEncoder,
         "text_model.encoder.layers.2.mlp.fc2.bias",
         {768},
         {"layers.2.linear2.bias"},
         {{768}}},
        {Component::textEncoder,
         "text_model.embeddings.position_embedding.weight",
         {77, 768},
         {"position_embedding.weight"},
         {{77, 768}}},
        {Component::textEncoder,
         "text_model.final_layer_norm.weight",
         {768},
         {"final_layer_norm.weight"},
         {{768}}},
        {Component::textEncoder,
         "text_projection.weight",
         {1280, 1280},
         {"text_projection.weight"},
         {{1280, 1280}}},
        {Component::textEncoder, "text_model.embeddings.position_ids", {1, 77}, {}, {}},

        // UNet: feed-forward split, 1×1 convolutions, convolutions, and arrays left alone.
        {Component::unet,
         "down_blocks.0.attentions.0.transformer_blocks.0.ff.net.0.proj.weight",
         {2560, 320},
         {"down_blocks.0.attentions.0.transformer_blocks.0.linear1.weight",
          "down_blocks.0.attentions.0.transformer_blocks.0.linear2.weight"},
         {{1280, 320}, {1280, 320}}},
        {Component::unet,
         "up_blocks.3.attentions.2.transformer_blocks.0.ff.net.0.proj.bias",
         {2560},
         {"up_blocks.3.attentions.2.transformer_blocks.0.linear1.bias",
          "up_blocks.3.attentions.2.transformer_blocks.0.linear2.bias"},
         {{1280}, {1280}}},
        {Component::unet,
         "down_blocks.0.attentions.0.transformer_blocks.0.ff.net.2.weight",
         {320, 1280},
         {"down_blocks.0.attentions.0.transformer_blocks.0.linear3.weight"},
         {{320, 1280}}},
        {Component::unet,
         "down_blocks.0.attentions.0.transformer_blocks.0.attn1.to_q.weight",
         {320, 320},
         {"down_blocks.0.attentions.0.transformer_blocks.0.attn1.query_proj.weight"},
         {{320, 320}}},
        {Component::unet,
         "up_blocks.1.attentions.0.transformer_blocks.0.attn2.to_k.weight",
         {1280, 768},
         {"up_blocks.1.attentions.0.transformer_blocks.0.attn2.key_proj.weight"},
         {{1280, 768}}},
        {Component::unet,
         "up_blocks.1.attentions.0.transformer_blocks.0.attn2.to_v.weight",
         {1280, 768},
         {"up_blocks.1.attentions.0.transformer_blocks.0.attn2.value_proj.weight"},
         {{1280, 768}}},
        {Component::unet,
         "mid_block.resnets.0.conv1.weight",
         {128, 64, 3, 3},
         {"mid_blocks.0.conv1.weight"},
         {{128, 3, 3, 64}}},
        {Component::unet, "mid_block.resnets.1.norm2.bias", {1280}, {"mid_blocks.2.norm2.bias"}, {{1280}}},
        {Component::unet,
         "up_blocks.0.upsamplers.0.conv.weight",
         {96, 96, 3, 3},
         {"up_blocks.0.upsample.weight"},
         {{96, 3, 3, 96}}},
        {Component::unet,
         "down_blocks.1.resnets.0.conv_shortcut.weight",
         {640, 320, 1, 1},
         {"down_blocks.1.resnets.0.conv_shortcut.weight"},
         {{640, 320}}},
        {Component::unet,
         "down_blocks.0.attentions.0.proj_in.weight",
         {320, 320, 1, 1},
         {"down_blocks.0.attentions.0.proj_in.weight"},
         {{320, 320}}},
        {Component::unet,
         "down_blocks.0.attentions.0.proj_out.weight",
         {320, 320, 1, 1},
         {"down_blocks.0.attentions.0.proj_out.weight"},
         {{320, 320}}},
        {Component::unet,
         "down_blocks.0.attentions.0.proj_in.weight",
         {320, 320},
         {"down_blocks.0.attentions.0.proj_in.weight"},
         {{320, 320}}},
        {Component::unet, "conv_in.weight", {320, 4, 3, 3}, {"conv_in.weight"}, {{320, 3, 3, 4}}},
        {Component::unet, "some.weight", {4, 3, 3}, {"some.weight"}, {{4, 3, 3}}},
        {Component::unet,
         "time_embedding.linear_1.weight",
         {1280, 320},
         {"time_embedding.linear_1.weight"},
         {{1280, 320}}},

        // Autoencoder: the quantisation convolutions and the mid-block attention's own names.
        {Component::autoencoder,
         "post_quant_conv.weight",
         {4, 4, 1, 1},
         {"post_quant_proj.weight"},
         {{4, 4}}},
        {Component::autoencoder, "quant_conv.weight", {8, 8, 1, 1}, {"quant_proj.weight"}, {{8, 8}}},
        {Component::autoencoder, "post_quant_conv.bias", {4}, {"post_quant_proj.bias"}, {{4}}},
        {Component::autoencoder,
         "decoder.mid_block.attentions.0.key.bias",
         {512},
         {"decoder.mid_blocks.1.key_proj.bias"},
         {{512}}},
        {Component::autoencoder,
         "encoder.mid_block.attentions.0.value.weight",
         {512, 512},
         {"encoder.mid_blocks.1.value_proj.weight"},
         {{512, 512}}},
        {Component::autoencoder,
         "encoder.mid_block.attentions.0.proj_attn.weight",
         {512, 512},
         {"encoder.mid_blocks.1.out_proj.weight"},
         {{512, 512}}},
        {Component::autoencoder,
         "encoder.mid_block.attentions.0.to_q.weight",
         {512, 512},
         {"encoder.mid_blocks.1.query_proj.weight"},
         {{512, 512}}},
        {Component::autoencoder,
         "encoder.mid_block.resnets.1.conv2.weight",
         {64, 32, 3, 3},
         {"encoder.mid_blocks.2.conv2.weight"},
         {{64, 3, 3, 32}}},
        {Component::autoencoder,
         "encoder.down_blocks.0.downsamplers.0.conv.weight",
         {128, 128, 3, 3},
         {"encoder.down_blocks.0.downsample.weight"},
         {{128, 3, 3, 128}}},
        {Component::autoencoder,
         "decoder.up_blocks.1.upsamplers.0.conv.bias",
         {512},
         {"decoder.up_blocks.1.upsample.bias"},
         {{512}}},
        {Component::autoencoder,
         "decoder.up_blocks.2.resnets.0.conv_shortcut.weight",
         {256, 512, 1, 1},
         {"decoder.up_blocks.2.resnets.0.conv_shortcut.weight"},
         {{256, 512}}},
        // A 1×1 convolution under another name stays a convolution.
        {Component::autoencoder,
         "encoder.conv_out.weight",
         {8, 512, 1, 1},
         {"encoder.conv_out.weight"},
         {{8, 1, 1, 512}}},
    };

    for (const RemapCase &c : cases) {
        SCOPED_TRACE(c.key);
        // First the plan alone: its paths and the shapes it predicts must match the table before
        // any array is involved.
        const WeightPlan result = plan(c.component, c.key, c.shape);
        EXPECT_EQ(result.paths, c.paths);
        EXPECT_EQ(plannedShapes(result, c.shape), c.shapes);

        // The arrays themselves: a broadcast zero stands in for the repository's values.
        const std::vector<WeightPair> pairs =
            remap(c.component, c.key, vm::tensor::broadcastTo(Array::scalar(0.0), c.shape));
        // Fatal, because the loop below indexes the table's lists by the number of pairs. For the
        // dropped position ids both counts are 0 and the loop does not run.
        ASSERT_EQ(pairs.size(), c.paths.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].first, c.paths[i]);
            EXPECT_EQ(pairs[i].second.shape(), c.shapes[i]);
        }
    }
}

TEST(WeightRemapping, ArraysAreSplitSqueezedAndLaidOutChannelsLast)
{
    // Halves: the first rows under linear1, the rest under linear2.
    const auto halves = mapUNetWeights("t.ff.net.0.proj.weight", counting({4, 3}));
    // Twelve values in four rows of three: rows 0 and 1 hold 0 to 5, rows 2 and 3 hold 6 to 11.
    // Swapping the halves would keep all shapes valid, so only the values can reveal it.
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[0].first, "t.linear1.weight");
    EXPECT_EQ(halves[0].second.toVector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(halves[1].first, "t.linear2.weight");
    EXPECT_EQ(halves[1].second.toVector<float>(), (std::vector<float>{6, 7, 8, 9, 10, 11}));

    // (out, in, kh, kw) → (out, kh, kw, in), contiguous, every element where it belongs.
    const WeightShape shape{3, 2, 2, 3};
    // Here out = 3, in = 2, height = 2 and width = 3. The unequal height and width make a swap of
    // the two kernel axes visible in the resulting shape {3, 2, 3, 2}.
    const Array weight = counting(shape);
    const auto convolution = mapAutoencoderWeights("decoder.conv_in.weight", weight);
    ASSERT_EQ(convolution.size(), 1u);
    const Array &laid = convolution[0].second;
    ASSERT_EQ(laid.shape(), (WeightShape{3, 2, 3, 2}));
    // The flat index computed below assumes row-major storage without gaps, and so does code that
    // reads the raw data.
    EXPECT_TRUE(laid.isContiguous());
    const std::vector<float> in = weight.toVector<float>(), out = laid.toVector<float>();
    // Both indices are row-major offsets, one per layout. For o = 1, i = 0, y = 1, x = 2 the
    // source offset is ((2 + 0) · 2 + 1) · 3 + 2 = 17 and the target offset is ((2 + 1) · 3 + 2) ·
    // 2 + 0 = 22, so element 22 of the result must be 17.
    for (int o = 0; o < 3; ++o)
        for (int i = 0; i < 2; ++i)
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    ASSERT_EQ(out[((o * 2 + y) * 3 + x) * 2 + i], in[((o * 2 + i) * 2 + y) * 3 + x]);

    // A 1×1 shortcut keeps its values in order as a matrix.
    const auto shortcut = mapUNetWeights("r.conv_shortcut.weight", counting({3, 2, 1, 1}));
    EXPECT_EQ(shortcut[0].second.shape(), (WeightShape{3, 2}));
    // Dropping two axes of length 1 moves no element, so the order stays 0 to 5.
    EXPECT_EQ(shortcut[0].second.toVector<float>(), (std::vector<float>{0, 1, 2, 3, 4, 5}));

    // The element type is left alone, and dropped tensors give nothing.
    const auto ids = mapTextEncoderWeights("text_model.embeddings.position_ids",
                                           vm::tensor::arange(77, vm::tensor::Dtype::Int64).reshape({1, 77}));
    EXPECT_TRUE(ids.empty());
    const auto half =
        mapUNetWeights("conv_in.weight", counting({2, 2, 3, 3}).astype(vm::tensor::Dtype::Float16));
    EXPECT_EQ(half[0].second.dtype(), vm::tensor::Dtype::Float16);
}

TEST(WeightRemapping, ConvertingWhileRemappingEqualsConvertingFirst)
{
    using vm::tensor::Dtype;
    // Random values through every plan and pair of types: converting in the remapping must round
    // exactly as converting the file's array first.
    struct Case {
        Component component;
        const char *key;
        WeightShape shape;
    };
    // One case for each way an array is treated: channels moved last, squeezed, halved, or passed
    // through. Channel counts such as 17, 33, 19 and 23 are not multiples of 4 or 8, so conversion
    // loops that work in blocks also have a remainder to handle.
    const Case cases[] = {
        {Component::unet, "conv_in.weight", {5, 17, 3, 3}},               // ragged channels, 3×3 taps
        {Component::autoencoder, "decoder.conv_in.weight", {3, 2, 2, 3}}, // non-square taps
        {Component::unet, "r.conv_shortcut.weight", {6, 33, 1, 1}},       // squeezed to a matrix
        {Component::unet, "t.ff.net.0.proj.weight", {8, 19}},             // halves
        {Component::textEncoder, "text_model.final_layer_norm.bias", {23}},
    };
    // All nine ordered pairs are run, including equal types, where no rounding may occur, and
    // float16 to bfloat16, where neither type contains the other.
    const Dtype types[] = {Dtype::Float32, Dtype::Float16, Dtype::BFloat16};
    // Raised once per combination, so the 5 · 9 = 45 runs use different values while staying
    // repeatable.
    std::uint64_t seed = 11;
    for (const Case &c : cases)
        for (const Dtype from : types)
            for (const Dtype to : types) {
                SCOPED_TRACE(std::string(c.key) + " " + std::string(vm::tensor::dtypeName(from)) + " to " +
                             std::string(vm::tensor::dtypeName(to)));
                // Drawn as float32 and then cast to the source type, so the array holds only
                // values that type can represent. A deviation of 3 spreads the numbers over
                // several exponents.
                const Array value =
                    vm::tensor::random::normal(c.shape, Dtype::Float32, 0.0f, 3.0f, {seed++, 0}).astype(from);
                // The reference path converts the whole array first and remaps it afterwards; the
                // tested path below receives the unconverted array and the target type together.
                const auto expected = remap(c.component, c.key, value.astype(to));
                const auto actual = applyWeightPlan(plan(c.component, c.key, c.shape), value, to);
                ASSERT_EQ(actual.size(), expected.size());
                for (std::size_t i = 0; i < actual.size(); ++i) {
                    EXPECT_EQ(actual[i].first, expected[i].first);
                    const Array &a = actual[i].second;
                    // Type and shape are fatal checks because the byte comparison below takes its
                    // length from this array alone.
                    ASSERT_EQ(a.dtype(), to);
                    ASSERT_EQ(a.shape(), expected[i].second.shape());
                    // Results with two or more axes must be contiguous on their own; one-axis
                    // results are exempt from this check.
                    EXPECT_TRUE(a.isContiguous() || a.ndim() < 2) << actual[i].first;
                    // Bit patterns, so that a rounding difference of one unit shows.
                    const Array bitsA = vm::tensor::contiguous(a),
                                bitsE = vm::tensor::contiguous(expected[i].second);
                    // Comparing bytes is stricter than comparing numbers: 0 and -0 count as
                    // different. Both sides were made contiguous first, since raw memory follows
                    // the element order only then.
                    EXPECT_EQ(
                        std::memcmp(bitsA.rawData(), bitsE.rawData(), static_cast<std::size_t>(a.nbytes())),
                        0)
                        << actual[i].first;
                }
            }
}

TEST(WeightRemapping, ReshapingChoicesFollowTheKeyAndTheRank)
{
    // The key asks for the split. A matrix has no kernel axes, so the other two choices stay off.
    const WeightPlan split = planUNetWeight("a.ff.net.0.proj.weight", WeightShape{2560, 320});
    EXPECT_TRUE(split.splitInHalves);
    EXPECT_FALSE(split.squeeze);
    EXPECT_FALSE(split.channelsLast);

    // A 1×1 projection becomes a matrix and is not transposed afterwards.
    const WeightPlan projection = planUNetWeight("b.proj_in.weight", WeightShape{320, 320, 1, 1});
    // Once squeezed, the array has two axes, and a channels-last transpose would have no kernel
    // axes left to move. The two choices therefore exclude each other here.
    EXPECT_TRUE(projection.squeeze);
    EXPECT_FALSE(projection.channelsLast);

    // The projection squeeze only applies to 4-axis arrays.
    const WeightPlan threeAxes = planUNetWeight("b.proj_in.weight", WeightShape{320, 1, 320});
    // The key alone would match. The array also has an axis of length 1, so squeezing by length
    // instead of by rank would wrongly turn {320, 1, 320} into a matrix.
    EXPECT_FALSE(threeAxes.squeeze);
    const std::vector<WeightShape> unchanged{{320, 1, 320}};
    EXPECT_EQ(plannedShapes(threeAxes, WeightShape{320, 1, 320}), unchanged);

    const WeightPlan convolution = planUNetWeight("conv_out.weight", WeightShape{4, 320, 3, 3});
    // A 3×3 kernel under a name that is not a projection or shortcut: nothing is squeezed and the
    // channels move last.
    EXPECT_FALSE(convolution.squeeze);
    EXPECT_TRUE(convolution.channelsLast);

    // The text encoder never reshapes.
    const WeightPlan text = planTextEncoderWeight("text_model.x.weight", WeightShape{1, 2, 3, 4});
    // A four-axis shape is used on purpose, because the UNet rules would move its channels last.
    // Here the prefix is dropped and all three choices stay false.
    EXPECT_EQ(text, (WeightPlan{{"x.weight"}, false, false, false}));
}

TEST(WeightRemapping, SplittingAnOddAxisIsRefused)
{
    // Planning itself accepts the odd length 2561; the error appears when shapes are computed or
    // values are split. Code that only plans must not take success as proof that the array fits.
    const WeightPlan split = planUNetWeight("a.ff.net.0.proj.weight", WeightShape{2561, 320});
    EXPECT_THROW((void)plannedShapes(split, WeightShape{2561, 320}), vm::tensor::Error);
    // An empty shape has no first axis to halve, so it must be refused instead of read out of
    // bounds. The scalar bias below is the same case with an actual array.
    EXPECT_THROW((void)plannedShapes(split, WeightShape{}), vm::tensor::Error);
    // Five rows cannot form equal halves. Rounding down would silently lose a row, so an error is
    // required.
    EXPECT_THROW((void)mapUNetWeights("a.ff.net.0.proj.weight", counting({5, 2})), vm::tensor::Error);
    EXPECT_THROW((void)mapUNetWeights("a.ff.net.0.proj.bias", Array::scalar(1.0)), vm::tensor::Error);
}

TEST(RenameRules, ReplaceEveryOccurrenceAndDropOnlyALeadingPrefix)
{
    EXPECT_EQ(replaceAll("a.to_k.b.to_k", "to_k", "key_proj"), "a.key_proj.b.key_proj");
    // The search runs from left to right without overlap: the first two letters become b and the
    // last a remains. Replaced text is not searched again, so a rule whose new text contains the
    // old one still ends.
    EXPECT_EQ(replaceAll("aaa", "aa", "b"), "ba");
    // An empty pattern would match at every position without advancing, so it leaves the text
    // unchanged.
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");

    const RenameRule replace = RenameRule::replace("to_q", "query_proj");
    EXPECT_EQ(replace.apply("attn.to_q.weight"), "attn.query_proj.weight");
    // No match gives nullopt, not the unchanged text, so a caller can tell whether the rule
    // applied.
    EXPECT_EQ(replace.apply("attn.to_k.weight"), std::nullopt);

    const RenameRule drop = RenameRule::dropPrefix("encoder.");
    // The prefix is removed once, although the rest starts with it again. Below, the same text in
    // the middle of a key does not count as a prefix.
    EXPECT_EQ(drop.apply("encoder.encoder.x"), "encoder.x");
    EXPECT_EQ(drop.apply("vae.encoder.x"), std::nullopt);
}

TEST(RenameRules, EachRuleSeesThePreviousResult)
{
    // The prefixes are dropped in turn, so the second only applies once the first is gone.
    EXPECT_EQ(applyRenameRules("embeddings.text_model.x", textEncoderRenameRules()), "text_model.x");
    // The same two prefixes in the other order: text_model. goes first, which brings embeddings.
    // to the front, and then that goes too. In the case above, text_model. is not yet leading when
    // its rule runs, so it survives.
    EXPECT_EQ(applyRenameRules("text_model.embeddings.x", textEncoderRenameRules()), "x");

    // The autoencoder's attention names only match once the mid block has been renamed.
    EXPECT_EQ(applyRenameRules("mid_block.attentions.0.key.weight", autoencoderRenameRules()),
              "mid_blocks.1.key_proj.weight");
    // attentions.1 is not part of the middle-block renaming, so the path keeps its old form and
    // the later rule for key finds nothing to match. Moving the attention rules ahead of the
    // middle-block rule would break the case above in the same way.
    EXPECT_EQ(applyRenameRules("mid_block.attentions.1.key.weight", autoencoderRenameRules()),
              "mid_block.attentions.1.key.weight");

    const std::vector<RenameRule> chain{RenameRule::replace("a", "b"), RenameRule::replace("b", "c")};
    // The first rule turns ab into bb and the second turns both letters into c. With the rules
    // reversed, ab becomes ac and then bc, because the b made last is not visited again.
    // Reordering a rule list can therefore change its results.
    EXPECT_EQ(applyRenameRules("ab", chain), "cc");
    const std::vector<RenameRule> reversed{RenameRule::replace("b", "c"), RenameRule::replace("a", "b")};
    EXPECT_EQ(applyRenameRules("ab", reversed), "bc");
}
