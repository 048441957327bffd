/*
 * Tests a diffusion UNet from its parameter names and shapes up to whole forward passes. Small
 * configurations are built into models, filled with seeded random weights, and run on seeded
 * inputs. The result is compared with a naive double-precision reference that reads the same
 * weights, or with a second pass that must agree, such as a masked, half-precision or quantised
 * one. Two further tests build full-size models for their shapes and value counts alone. The
 * half-compute mode set in the last test is state outside the models, so that test restores it
 * when it ends.
 */
#include "tests/support/ReferenceConfigurations.h"
#include "diffusion/nebulith/UNet.h"
#include "diffusion/nebulith/UNetParameters.h"
#include "diffusion/nebulith/UNetUpsample.h"
#include "tensor/Upsample.h"
#include "tensor/Memory.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tests/nebulith/UNetReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using namespace vm;
using namespace vm::nebulith;
using tensor::Array;
using tensor::Dtype;

namespace {

// Three levels with different resnet counts, transformer depths and head counts per level, and
// attention decided per level, so that any mix-up of indices changes keys or results.
UNetConfiguration tinyConfiguration()
{
    // The widths must divide by the 8 normalisation groups and by the level's head count: 32/2 and
    // 64/4 give 16 channels per head, 64/2 gives 32. Input and output channels differ (4 and 3) so
    // that swapping them shows in the shapes.
    UNetConfiguration c;
    c.inputChannels = 4;
    c.outputChannels = 3;
    c.blockOutChannels = {32, 64, 64};
    c.layersPerBlock = {1, 2, 1};
    c.transformerLayersPerBlock = {1, 2, 1};
    c.numHeads = {2, 4, 2};
    c.crossAttentionDimension = {24, 24, 24};
    c.normNumGroups = 8;
    c.downBlockTypes = {"CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "DownBlock2D"};
    c.upBlockTypes = {"CrossAttnUpBlock2D", "UpBlock2D", "CrossAttnUpBlock2D"}; // level order
    return c;
}

// No attention in the first level and text-time conditioning, as SDXL-class models have.
UNetConfiguration tinyTextTimeConfiguration()
{
    UNetConfiguration c;
    c.inputChannels = 4;
    c.outputChannels = 4;
    c.blockOutChannels = {32, 64};
    c.layersPerBlock = {1, 2};
    c.transformerLayersPerBlock = {1, 2};
    c.numHeads = {2, 2};
    c.crossAttentionDimension = {40, 40};
    c.normNumGroups = 16;
    c.downBlockTypes = {"DownBlock2D", "CrossAttnDownBlock2D"};
    c.upBlockTypes = {"UpBlock2D", "CrossAttnUpBlock2D"};
    c.additionEmbedType = "text_time";
    c.additionTimeEmbedDimension = 8;
    // The additional embedding reads the text embedding of width 16 joined with six time ids,
    // expanded to 8 numbers each: 16 + 48 = 64. The tests therefore pass conditioning of shapes
    // {batch, 16} and {batch, 6}; changing one of these sizes means changing this sum as well.
    c.projectionClassEmbeddingsInputDimension = 16 + 6 * 8;
    return c;
}

// Indexes the parameters by key. The naive reference is built from this map, so tests that compare
// values take it after randomizeParameters, when the weights have their final values.
std::map<std::string, Array> parameterMap(const nn::Module &module)
{
    std::map<std::string, Array> map;
    for (const auto &[key, value] : module.parameters())
        map.emplace(key, value);
    return map;
}

// A snapshot of the names. Quantising a model changes the set, so a test that does so has to
// collect the keys again afterwards.
std::set<std::string> keysOf(const nn::Module &module)
{
    std::set<std::string> keys;
    for (const auto &[key, value] : module.parameters())
        keys.insert(key);
    return keys;
}

// The key's first half is fixed at 7, so the counter alone selects the stream: the same shape and
// counter repeat the same numbers on each run. Within a test, give every array its own counter, or
// the inputs become correlated.
Array normal(const tensor::Shape &shape, std::uint64_t counter)
{
    return tensor::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, tensor::random::Key{7, counter});
}

// An empty tensor gives 0, which is why relativeDifference bounds its divisor from below.
double maxAbs(const naive::Tensor &t)
{
    double m = 0;
    for (double v : t.v)
        m = std::max(m, std::abs(v));
    return m;
}

// The largest difference, relative to the reference's scale (at least 1).
double relativeDifference(const Array &actual, const naive::Tensor &expected)
{
    // A wrong shape is recorded as a failure here, but EXPECT does not return, so the code below
    // still has to cope with differing sizes.
    EXPECT_EQ(actual.shape(), tensor::Shape(expected.shape.begin(), expected.shape.end()));
    const std::vector<double> values = actual.toVector<double>();
    // Leaves before the loop could index past the shorter vector. 1e300 exceeds any tolerance used
    // here, so the caller's check fails too.
    if (values.size() != expected.v.size())
        return 1e300;
    double worst = 0;
    for (std::size_t i = 0; i < values.size(); ++i)
        worst = std::max(worst, std::abs(values[i] - expected.v[i]));
    // With a reference peak of 4, a worst error of 0.0002 counts as 0.00005. With a peak of 0.5
    // the divisor stays 1, so small outputs are judged by absolute error and an all-zero reference
    // causes no division by zero.
    return worst / std::max(1.0, maxAbs(expected));
}

// Reads one axis of a named parameter. Linear weights are (out, in) and convolution weights (out,
// height, width, in), so axis 0 is the output width in both, while the input width is axis 1 or
// axis 3.
std::int64_t extent(const std::map<std::string, Array> &parameters, const std::string &key, int axis)
{
    auto it = parameters.find(key);
    if (it == parameters.end()) {
        // ASSERT macros need a void function, so the failure is added by hand. The -1 matches no
        // real extent, and the caller's comparison fails as well instead of dereferencing the end
        // iterator.
        ADD_FAILURE() << "missing " << key;
        return -1;
    }
    return it->second.dim(axis);
}

} // namespace

TEST(UNetModelTest, ParameterKeysFollowTheConfiguration)
{
    const UNetModel model(tinyConfiguration());
    // Up blocks are numbered from the deepest level, so up_blocks.0 belongs to level 2 and
    // up_blocks.2 to level 0. Each holds one resnet more than its level's layersPerBlock: level 1
    // has 2, hence up_blocks.1.resnets.2. In the middle, index 0 is a resnet, 1 the transformer
    // and 2 the second resnet.
    const std::set<std::string> keys = keysOf(model);
    for (const char *key : {"conv_in.weight", "time_embedding.linear_1.weight", "time_embedding.linear_2.bias",
                            "down_blocks.0.attentions.0.transformer_blocks.0.attn1.query_proj.weight",
                            "down_blocks.0.attentions.0.transformer_blocks.0.attn2.key_proj.weight",
                            "down_blocks.0.attentions.0.transformer_blocks.0.attn2.out_proj.bias",
                            "down_blocks.0.attentions.0.transformer_blocks.0.linear2.bias",
                            "down_blocks.1.attentions.1.transformer_blocks.1.norm3.weight",
                            "down_blocks.0.downsample.weight", "down_blocks.1.resnets.0.conv_shortcut.weight",
                            "mid_blocks.0.time_emb_proj.weight", "mid_blocks.1.proj_in.weight",
                            "mid_blocks.1.norm.bias", "mid_blocks.2.conv2.weight", "up_blocks.0.upsample.weight",
                            "up_blocks.0.attentions.1.proj_out.weight", "up_blocks.1.resnets.2.norm1.weight",
                            "up_blocks.2.attentions.1.transformer_blocks.0.attn1.value_proj.weight",
                            "conv_norm_out.weight", "conv_out.bias"})
        EXPECT_TRUE(keys.count(key)) << key;

    // Each absence has a reason. The last down block does not downsample and the last up block
    // does not upsample; a level without attention has no transformers; a resnet whose width stays
    // the same (32 to 32, or 64 to 64 in the middle) needs no shortcut; level 0 has a transformer
    // depth of 1, so index 1 does not exist.
    for (const char *absent :
         {"add_embedding.linear_1.weight", "down_blocks.2.downsample.weight", "down_blocks.2.attentions.0.proj_in.weight",
          "up_blocks.2.upsample.weight", "up_blocks.1.attentions.0.proj_in.weight", "up_blocks.0.downsample.weight",
          "mid_blocks.0.conv_shortcut.weight", "down_blocks.0.resnets.0.conv_shortcut.weight",
          "down_blocks.0.attentions.0.transformer_blocks.0.attn1.query_proj.bias",
          "down_blocks.0.attentions.0.transformer_blocks.1.norm1.weight"})
        EXPECT_FALSE(keys.count(absent)) << absent;

    // No bias in the attention projections, and the cross-attention reads the memory's width.
    const auto parameters = parameterMap(model);
    EXPECT_EQ(extent(parameters, "down_blocks.1.attentions.0.transformer_blocks.1.attn2.value_proj.weight", 1), 24);
    // The feed-forward part widens four times: 64 channels become 4 · 64 = 256 out of linear1, and
    // linear3 takes the same 256 back in.
    EXPECT_EQ(extent(parameters, "down_blocks.1.attentions.0.transformer_blocks.1.linear1.weight", 0), 256);
    EXPECT_EQ(extent(parameters, "down_blocks.1.attentions.0.transformer_blocks.1.linear3.weight", 1), 256);
    // The time embedding is four times the first level's width: 4 · 32 = 128.
    EXPECT_EQ(extent(parameters, "time_embedding.linear_1.weight", 0), 128);
    // Axis 1 of a channels-last convolution weight is the kernel height. With the channels in
    // second place this would read 32 instead of 3.
    EXPECT_EQ(extent(parameters, "down_blocks.0.downsample.weight", 1), 3);
}

TEST(UNetModelTest, TextTimeModelsHaveTheAdditionalEmbedding)
{
    const UNetModel model(tinyTextTimeConfiguration());
    const auto parameters = parameterMap(model);
    // 64 is the joined input width, 16 + 6 · 8. The output below is 128, the width of the time
    // embedding (4 · 32).
    EXPECT_EQ(extent(parameters, "add_embedding.linear_1.weight", 1), 64);
    EXPECT_EQ(extent(parameters, "add_embedding.linear_2.weight", 0), 128);
    EXPECT_TRUE(model.addTimeProj);

    // Both sizes are needed; a type without them builds nothing.
    UNetConfiguration partial = tinyTextTimeConfiguration();
    // Clearing one optional size while the type still says text_time shows that the type alone
    // does not create the layer.
    partial.additionTimeEmbedDimension.reset();
    EXPECT_FALSE(keysOf(UNetModel(partial)).count("add_embedding.linear_1.weight"));
    UNetConfiguration otherType = tinyTextTimeConfiguration();
    otherType.additionEmbedType = "text";
    EXPECT_FALSE(UNetModel(otherType).addEmbedding);
}

TEST(UNetModelTest, StableDiffusion15ShapesWithoutAllocatingWeights)
{
    // Memory is measured as a difference because arrays from elsewhere in the process may still be
    // alive. In float32 the weights would take about 3.4 GB, so the limit of 1 MiB clearly tells
    // shapes from storage.
    const std::int64_t before = tensor::activeMemory();
    const UNetModel model(test::sd15UNetConfiguration());
    const auto parameters = parameterMap(model);
    EXPECT_LT(tensor::activeMemory() - before, 1 << 20) << "the shapes alone must not allocate weights";

    // Each input is the running width plus the width of the skip connection joined to it. In the
    // second up block these are 1280 + 1280, 1280 + 1280 and 1280 + 640 = 1920; the third starts
    // at 1280 + 640 and ends at 640 + 320 = 960. Skips are consumed in reverse order of the down
    // path, so a wrong order changes these numbers.
    const std::vector<std::vector<std::int64_t>> inputs{
        {2560, 2560, 2560}, {2560, 2560, 1920}, {1920, 1280, 960}, {960, 640, 640}};
    const std::vector<std::int64_t> outputs{1280, 1280, 640, 320};
    ASSERT_EQ(model.upBlocks.size(), 4u);
    for (std::size_t s = 0; s < 4; ++s) {
        const auto &block = *model.upBlocks[s];
        // Fatal, because the loop below indexes three resnets.
        ASSERT_EQ(block.resnets.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string key = "up_blocks." + std::to_string(s) + ".resnets." + std::to_string(k);
            EXPECT_EQ(block.resnets[k]->inputChannels(), inputs[s][k]) << key;
            EXPECT_EQ(extent(parameters, key + ".norm1.weight", 0), inputs[s][k]) << key;
            EXPECT_EQ(extent(parameters, key + ".conv1.weight", 3), inputs[s][k]) << key;
            EXPECT_EQ(extent(parameters, key + ".conv2.weight", 0), outputs[s]) << key;
            // The input and output widths differ in all twelve resnets, so each must own a
            // shortcut. It is stored as an (out, in) matrix, which puts the input width on axis 1.
            EXPECT_EQ(extent(parameters, key + ".conv_shortcut.weight", 1), inputs[s][k]) << key;
        }
        EXPECT_EQ(block.upsample != nullptr, s < 3) << s;
        // Up block 0 mirrors the deepest level, which has no attention; the others pair each of
        // their three resnets with a transformer.
        EXPECT_EQ(block.attentions.size(), s == 0 ? 0u : 3u) << s;
    }
    EXPECT_FALSE(parameters.count("up_blocks.3.upsample.weight"));
    EXPECT_FALSE(parameters.count("down_blocks.3.downsample.weight"));
    // The published SD 1.x UNet holds this many values; the split feed-forward projection and the
    // 1×1 convolutions as matrices keep the count.
    EXPECT_EQ(parameterCount(model), 859520964);
}

TEST(UNetModelTest, StableDiffusionXLShapes)
{
    const UNetModel model(test::sdxlUNetConfiguration());
    const auto parameters = parameterMap(model);
    // 2816 = 1280 for the text embedding + 6 · 256 for the six time ids.
    EXPECT_EQ(extent(parameters, "add_embedding.linear_1.weight", 1), 2816);
    // The middle transformer is ten blocks deep: index 9 is the last one, and index 10 must not
    // exist.
    EXPECT_TRUE(parameters.count("mid_blocks.1.transformer_blocks.9.attn2.key_proj.weight"));
    EXPECT_FALSE(parameters.count("mid_blocks.1.transformer_blocks.10.norm1.weight"));
    EXPECT_EQ(extent(parameters, "up_blocks.0.attentions.2.transformer_blocks.9.attn2.key_proj.weight", 1), 2048);
    EXPECT_EQ(parameterCount(model), 2567463684);
}

TEST(UNetModelTest, ForwardMatchesTheNaiveDoublePrecisionPass)
{
    struct Case {
        const char *name;
        UNetConfiguration configuration;
        bool textTime;
    };
    for (const Case &test : {Case{"three levels", tinyConfiguration(), false},
                             Case{"text-time", tinyTextTimeConfiguration(), true}}) {
        SCOPED_TRACE(test.name);
        const UNetConfiguration &c = test.configuration;
        UNetModel model(c);
        randomizeParameters(model, 11);
        const std::int64_t memoryWidth = c.crossAttentionDimension.front();
        // Height 8 and width 12 differ so that swapped axes show, and both divide by 4 as the
        // three-level model's two downsamples require. The two images get different timesteps
        // below, so mixing up batch entries would show too.
        const Array x = normal({2, 8, 12, c.inputChannels}, 1);
        const Array t = Array::fromVector<float>({981.0f, 37.0f}, {2});
        const Array memory = normal({2, 5, memoryWidth}, 2);
        std::optional<TextTimeConditioning> textTime;
        std::optional<naive::TextTime> naiveTextTime;
        if (test.textTime) {
            // One row of six ids per image, with different values in the two rows. The reference
            // receives the same arrays converted to its own tensor type.
            textTime = TextTimeConditioning{normal({2, 16}, 3),
                                            Array::fromVector<float>({64, 96, 0, 0, 64, 96, 32, 32, 8, 4, 32, 32},
                                                                     {2, 6})};
            naiveTextTime = naive::TextTime{naive::fromArray(textTime->textEmbedding),
                                            naive::fromArray(textTime->timeIds)};
        }

        const Array actual = model(x, t, memory, {}, {}, textTime);
        EXPECT_EQ(actual.dtype(), Dtype::Float32);
        const naive::Parameters p(parameterMap(model));
        const naive::Tensor expected =
            naive::unet(c, p, naive::fromArray(x), {981.0, 37.0}, naive::fromArray(memory), naiveTextTime);
        // The model computes in float32 and the reference in double, so rounding alone leaves a
        // small difference; 1e-4 of the peak leaves room for it.
        EXPECT_LT(relativeDifference(actual, expected), 1e-4);
        EXPECT_GT(maxAbs(expected), 1e-3) << "a vanishing output would prove nothing";
    }
}

TEST(UNetModelTest, TextTimeConditioningWithoutAddEmbeddingChangesNothing)
{
    UNetModel model(tinyConfiguration());
    randomizeParameters(model, 5);
    const Array x = normal({2, 4, 4, 4}, 10);
    const Array t = Array::fromVector<float>({500.0f, 500.0f}, {2});
    const Array memory = normal({2, 3, 24}, 11);
    const TextTimeConditioning textTime{normal({2, 16}, 12), normal({2, 6}, 13)};
    const Array plain = model(x, t, memory);
    const Array conditioned = model(x, t, memory, {}, {}, textTime);
    // Exact equality is intended: a model without the embedding must ignore the conditioning, not
    // merely be affected little by it.
    EXPECT_EQ(plain.toVector<float>(), conditioned.toVector<float>());

    // With the embedding present the same conditioning does change the prediction.
    UNetModel sdxl(tinyTextTimeConfiguration());
    randomizeParameters(sdxl, 5);
    const Array memory40 = normal({2, 3, 40}, 14);
    EXPECT_NE(sdxl(x, t, memory40).toVector<float>(), sdxl(x, t, memory40, {}, {}, textTime).toVector<float>());
}

TEST(UNetModelTest, EncoderMaskReachesEveryTransformer)
{
    // Keys hidden by the additive mask must not matter: masking the last two tokens equals
    // leaving them out.
    UNetModel model(tinyConfiguration());
    randomizeParameters(model, 21);
    const Array x = normal({1, 4, 8, 4}, 30);
    const Array t = Array::fromVector<float>({250.0f}, {1});
    const Array memory = normal({1, 5, 24}, 31);
    // Zero leaves an attention score as it is, while -1e9 drives the token's softmax weight to 0.
    // The mask has one entry per memory token: the first three stay visible.
    const Array mask = Array::fromVector<float>({0, 0, 0, -1e9f, -1e9f}, {1, 5});
    const Array masked = model(x, t, memory, {}, mask);
    // The comparison run gets memory of shape {1, 3, 24} and no mask. One transformer that ignored
    // the mask would still read all five tokens in the first run and push the results apart.
    const Array shorter = model(x, t, tensor::contiguous(tensor::sliceAxis(memory, 1, 0, 3)));
    const auto a = masked.toVector<float>(), b = shorter.toVector<float>();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-4) << i;
    // Guards against a pass by accident: if the hidden tokens had no influence at all, the
    // comparison above would hold without a working mask.
    EXPECT_NE(a, model(x, t, memory).toVector<float>());
}

TEST(UNetModelTest, HalfPrecisionModelComputesInItsOwnType)
{
    UNetModel full(tinyConfiguration());
    randomizeParameters(full, 3);
    UNetModel half(tinyConfiguration());
    nn::NamedArrays converted;
    for (const auto &[key, value] : full.parameters())
        converted.emplace_back(key, tensor::astype(value, Dtype::Float16));
    // The weights are replaced by key, so both models must share a configuration. Every parameter
    // is converted, as one left in float32 could widen the results after it.
    half.update(converted);

    const Array x = normal({2, 4, 4, 4}, 40);
    const Array t = Array::fromVector<float>({10.0f, 900.0f}, {2});
    const Array memory = normal({2, 3, 24}, 41);
    // Image and memory are converted but the timesteps stay float32, and the output must still
    // come out as float16.
    const Array out16 = half(tensor::astype(x, Dtype::Float16), t, tensor::astype(memory, Dtype::Float16));
    EXPECT_EQ(out16.dtype(), Dtype::Float16);
    const auto a = out16.toVector<float>(), b = full(x, t, memory).toVector<float>();
    double scale = 0, worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        scale = std::max(scale, double(std::abs(b[i])));
        worst = std::max(worst, double(std::abs(a[i] - b[i])));
    }
    // The error is taken relative to the largest float32 output, so values near zero do not
    // inflate it.
    EXPECT_LT(worst / scale, 0.02);
}

TEST(UNetModelTest, MismatchedInputsAreRefused)
{
    UNetModel model(tinyConfiguration()); // two downsamples: sides must divide by 4
    const Array t = Array::fromVector<float>({1.0f}, {1});
    const Array memory = Array::zeros({1, 3, 24});
    // The refused calls each break one rule: height 6 does not divide by 4, 3 channels instead of
    // 4, no batch axis, memory of width 25 instead of 24, and a memory batch of 2 for one image.
    // The accepted call after them shows that the shared timestep and memory are not the cause.
    EXPECT_THROW(model(Array::zeros({1, 6, 8, 4}), t, memory), tensor::Error);
    EXPECT_THROW(model(Array::zeros({1, 8, 8, 3}), t, memory), tensor::Error);
    EXPECT_THROW(model(Array::zeros({8, 8, 4}), t, memory), tensor::Error);
    EXPECT_THROW(model(Array::zeros({1, 8, 8, 4}), t, Array::zeros({1, 3, 25})), tensor::Error);
    EXPECT_THROW(model(Array::zeros({1, 8, 8, 4}), t, Array::zeros({2, 3, 24})), tensor::Error);
    EXPECT_NO_THROW(model(Array::zeros({1, 8, 8, 4}), t, memory));
    // One timestep serves the whole batch.
    EXPECT_EQ(model(Array::zeros({2, 4, 4, 4}), Array::scalar(3.0), Array::zeros({2, 3, 24})).shape(),
              (tensor::Shape{2, 4, 4, 3}));
}

TEST(UNetModelTest, InvalidConfigurationsAreRefusedBeforeBuilding)
{
    UNetConfiguration shortList = tinyConfiguration();
    shortList.layersPerBlock = {1, 2}; // three blocks
    // make reports a bad configuration as an error value, while the constructor throws for the
    // same input. Both ways are checked, and a valid configuration must still succeed.
    const auto made = UNetModel::make(shortList);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ConfigurationError::Kind::invalid);
    EXPECT_THROW(UNetModel{shortList}, tensor::Error);
    EXPECT_TRUE(UNetModel::make(tinyConfiguration()));
}

TEST(UNetModelTest, KernelSizesSetThePadding)
{
    UNetConfiguration c = tinyConfiguration();
    // At stride 1, kernel 1 keeps the image size with padding 0 and kernel 5 with padding 2. A
    // padding fixed at 1, right for kernel 3, would grow the first result by 2 and shrink the
    // second by 2.
    c.convolutionInKernel = 1;
    c.convolutionOutKernel = 5;
    UNetModel model(c);
    randomizeParameters(model, 2);
    const auto parameters = parameterMap(model);
    EXPECT_EQ(extent(parameters, "conv_in.weight", 1), 1);
    EXPECT_EQ(extent(parameters, "conv_out.weight", 2), 5);
    const Array x = normal({1, 8, 4, 4}, 50);
    const Array memory = normal({1, 2, 24}, 51);
    const Array t = Array::fromVector<float>({3.0f}, {1});
    const naive::Tensor expected =
        naive::unet(c, naive::Parameters(parameters), naive::fromArray(x), {3.0}, naive::fromArray(memory), {});
    EXPECT_LT(relativeDifference(model(x, t, memory), expected), 1e-4);
}

TEST(UNetModelTest, QuantisedLinearLayersKeepTheComputation)
{
    UNetModel model(tinyTextTimeConfiguration());
    randomizeParameters(model, 8);
    const Array x = normal({2, 4, 4, 4}, 60);
    const Array t = Array::fromVector<float>({100.0f, 700.0f}, {2});
    const Array memory = normal({2, 3, 40}, 61);
    const TextTimeConditioning textTime{normal({2, 16}, 62), normal({2, 6}, 63)};
    const auto before = model(x, t, memory, {}, {}, textTime).toVector<float>();

    // Works in place and changes the parameter names, so the reference output has to be computed
    // before this line and the keys read after it. The resnet shortcut and proj_in take part
    // because they are matrices here, not 1×1 convolutions.
    nn::quantize(model, 32, 8);
    const auto keys = keysOf(model);
    for (const char *key : {"down_blocks.1.attentions.0.transformer_blocks.1.attn1.query_proj.scales",
                            "down_blocks.1.attentions.0.transformer_blocks.1.linear3.biases",
                            "mid_blocks.1.proj_in.scales", "add_embedding.linear_1.scales",
                            "up_blocks.0.resnets.0.conv_shortcut.scales", "time_embedding.linear_2.scales"})
        EXPECT_TRUE(keys.count(key)) << key;
    EXPECT_FALSE(keys.count("conv_in.scales")) << "convolutions have no quantised form";

    const auto after = model(x, t, memory, {}, {}, textTime).toVector<float>();
    ASSERT_EQ(before.size(), after.size());
    double scale = 0, worst = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        scale = std::max(scale, double(std::abs(before[i])));
        worst = std::max(worst, double(std::abs(before[i] - after[i])));
    }
    // A difference of exactly zero would mean that the quantised weights were not used at all.
    EXPECT_GT(worst, 0.0);
    EXPECT_LT(worst / scale, 0.05);
}

TEST(UNetModelTest, UpsamplingConvolutionEqualsConvolvingTheUpsampledImage)
{
    struct Case {
        tensor::Shape input;
        Dtype dtype;
        double tolerance;
    };
    // Odd, unequal sides catch swapped axes and edge errors. The 1×1 image grows to 2×2, where
    // each output's 3×3 window reaches over the border. The float16 case needs a wider tolerance
    // for its coarser rounding.
    for (const Case &test : {Case{{1, 5, 7, 32}, Dtype::Float32, 1e-5}, Case{{2, 1, 1, 8}, Dtype::Float32, 1e-5},
                             Case{{2, 4, 3, 16}, Dtype::Float16, 5e-3}}) {
        SCOPED_TRACE(tensor::shapeString(test.input));
        const std::int64_t channels = test.input[3];
        nn::Conv2d conv(channels, 24, 3, 1, 1);
        randomizeParameters(conv, 70, test.dtype);
        const Array x = tensor::astype(normal(test.input, 71), test.dtype);
        const Array fast = upsampleAndConvolve(conv, x);
        const Array plain = conv(tensor::upsampleNearest(x, 2));
        EXPECT_EQ(fast.dtype(), plain.dtype());
        ASSERT_EQ(fast.shape(), plain.shape());
        const auto a = fast.toVector<double>(), b = plain.toVector<double>();
        double scale = 1, worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            scale = std::max(scale, std::abs(b[i]));
            worst = std::max(worst, std::abs(a[i] - b[i]));
        }
        EXPECT_LT(worst / scale, test.tolerance);
    }
    // Other geometries take the plain path.
    nn::Conv2d wide(8, 8, 5, 1, 2);
    randomizeParameters(wide, 72);
    const Array x = normal({1, 3, 3, 8}, 73);
    // A 5×5 kernel must give bit-equal values, since both sides then perform the same two steps.
    EXPECT_EQ(upsampleAndConvolve(wide, x).toVector<float>(), wide(tensor::upsampleNearest(x, 2)).toVector<float>());
}

TEST(UNetModelTest, UpsampleNearestRepeatsEachValueIntoASquare)
{
    const Array x = Array::fromVector<float>({1, 2, 3, 4}, {1, 2, 2, 1});
    // Qualified because the tensor namespace has a function of the same name. Each row is doubled
    // sideways and then repeated: 1, 2 becomes 1, 1, 2, 2 on two rows.
    const Array y = nebulith::upsampleNearest(x, 2);
    EXPECT_EQ(y.shape(), (tensor::Shape{1, 4, 4, 1}));
    EXPECT_EQ(y.toVector<float>(), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    EXPECT_THROW(nebulith::upsampleNearest(Array::zeros({2, 2, 1}), 2), tensor::Error);
}

TEST(UNetModelTest, BFloat16ProductsStayCloseToTheFloat32Pass)
{
    // The half-precision path as the pipeline drives it: weights loaded as bfloat16, float32
    // latents, bfloat16 text conditioning. Emulated runs the same rounding on any processor.
    struct Restore {
        // A failed ASSERT returns from the test early, so the mode is reset in a destructor;
        // otherwise it would leak into later tests.
        ~Restore() { tensor::resetHalfCompute(); }
    } restore;
    UNetModel full(tinyConfiguration());
    randomizeParameters(full, 17);
    UNetModel half(tinyConfiguration());
    nn::NamedArrays converted;
    for (const auto &[key, value] : full.parameters())
        converted.emplace_back(key, tensor::astype(value, Dtype::BFloat16));
    half.update(converted);

    const Array x = normal({2, 8, 8, 4}, 50);
    const Array t = Array::fromVector<float>({10.0f, 900.0f}, {2});
    const Array memory = normal({2, 5, 24}, 51);
    const auto reference = full(x, t, memory).toVector<double>();
    // Root of the summed squared error over the summed squared reference. Unlike a worst-case
    // measure, it is not decided by a single badly rounded element. Casting to float32 first lets
    // it accept either output type.
    auto relativeRms = [&](const Array &out) {
        const auto values = tensor::astype(out, Dtype::Float32).toVector<double>();
        double diff = 0, norm = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            diff += (values[i] - reference[i]) * (values[i] - reference[i]);
            norm += reference[i] * reference[i];
        }
        return std::sqrt(diff / norm);
    };
    const Array halfMemory = tensor::astype(memory, Dtype::BFloat16);
    ASSERT_TRUE(tensor::setHalfCompute(tensor::HalfCompute::Emulated));
    const Array emulated = half(x, t, halfMemory);
    const double emulatedError = relativeRms(emulated);
    EXPECT_LT(emulatedError, 2e-2);
    ASSERT_TRUE(tensor::setHalfCompute(tensor::HalfCompute::Float32));
    const Array widened = half(x, t, halfMemory);
    EXPECT_LT(relativeRms(widened), 2e-2);
    // The emulated pass rounds the activations entering each product: it is a different pass.
    EXPECT_NE(tensor::astype(emulated, Dtype::Float32).toVector<float>(),
              tensor::astype(widened, Dtype::Float32).toVector<float>());
    // Native products depend on the processor, so this part is skipped where they are unavailable;
    // the emulated run above covers the rounding everywhere.
    if (tensor::nativeHalfComputeAvailable()) {
        ASSERT_TRUE(tensor::setHalfCompute(tensor::HalfCompute::Native));
        EXPECT_LT(relativeRms(half(x, t, halfMemory)), 2e-2);
    }
}
