/*
 * Checks the autoencoder's parameter layout, numerical results, scaling, memory use and refusals
 * on small random models. For the numerical checks the module gets seeded random weights,
 * parameterMap hands those same weights to the naive pass, and relativeDifference compares the two
 * outputs. Weights must therefore be randomised before the map is taken. Other tests compare the
 * model with parts of itself, such as a decoder that outlives the whole model.
 */
#include "diffusion/nebulith/Autoencoder.h"
#include "diffusion/nebulith/UNetParameters.h"
#include "tensor/Memory.h"
#include "tensor/Ops.h"
#include "tensor/Random.h"
#include "tests/nebulith/AutoencoderReference.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace vm;
using namespace vm::nebulith;
using tensor::Array;
using tensor::Dtype;

namespace {

// Four blocks, as the pipelines need (latents are an eighth of the image's sides), with widths
// that change between blocks so that shortcuts appear in encoder and decoder.
AutoencoderConfiguration tinyConfiguration()
{
    // One residual layer per block and 8 norm groups, which divide both 32 and 64. The factor 0.25
    // is a power of two, so multiplying by it loses no precision in binary floating point.
    return AutoencoderConfiguration{3, 3, 4, {32, 32, 64, 64}, 1, 8, 0.25f};
}

AutoencoderConfiguration sdConfiguration() { return AutoencoderConfiguration{3, 3, 4, {128, 256, 512, 512}, 2, 32, 0.18215f}; }

std::map<std::string, Array> parameterMap(const nn::Module &module)
{
    std::map<std::string, Array> map;
    for (const auto &[key, value] : module.parameters())
        map.emplace(key, value);
    return map;
}

Array normal(const tensor::Shape &shape, std::uint64_t counter)
{
    // The fixed key makes runs repeatable; a different counter gives each array its own draw.
    return tensor::random::normal(shape, Dtype::Float32, 0.0f, 1.0f, tensor::random::Key{9, counter});
}

// Largest absolute error divided by the largest reference magnitude, or by 1 if that is smaller.
// An error of 0.0002 against a peak of 5 gives 0.00004 and passes a 1e-4 limit; against a peak of
// 0.5 it stays 0.0002 and fails.
double relativeDifference(const Array &actual, const naive::Tensor &expected)
{
    EXPECT_EQ(actual.shape(), tensor::Shape(expected.shape.begin(), expected.shape.end()));
    const std::vector<double> values = actual.toVector<double>();
    // EXPECT_EQ above does not stop the function, so unequal sizes leave here with a value that
    // fails the caller's limit instead of indexing past the end.
    if (values.size() != expected.v.size())
        return 1e300;
    double worst = 0, scale = 1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        worst = std::max(worst, std::abs(values[i] - expected.v[i]));
        scale = std::max(scale, std::abs(expected.v[i]));
    }
    return worst / scale;
}

} // namespace

TEST(AutoencoderTest, ParameterKeysAndBlockLayout)
{
    const Autoencoder model(tinyConfiguration());
    const auto parameters = parameterMap(model);
    for (const char *key :
         {"encoder.conv_in.weight", "encoder.down_blocks.0.resnets.0.conv1.weight", "encoder.down_blocks.2.downsample.bias",
          "encoder.mid_blocks.0.norm1.weight", "encoder.mid_blocks.1.group_norm.weight",
          "encoder.mid_blocks.1.query_proj.weight", "encoder.mid_blocks.1.key_proj.bias",
          "encoder.mid_blocks.1.value_proj.weight", "encoder.mid_blocks.1.out_proj.bias",
          "encoder.mid_blocks.2.conv2.weight", "encoder.conv_norm_out.weight", "encoder.conv_out.weight",
          "decoder.conv_in.weight", "decoder.mid_blocks.1.out_proj.weight", "decoder.up_blocks.0.resnets.1.conv1.weight",
          "decoder.up_blocks.0.upsample.weight", "decoder.up_blocks.2.upsample.weight",
          "decoder.up_blocks.3.resnets.1.norm2.bias", "decoder.conv_out.bias", "quant_proj.weight",
          "post_quant_proj.bias"})
        EXPECT_TRUE(parameters.count(key)) << key;
    // The last block of either half does not resample, encoder blocks stop at one residual layer
    // and decoder blocks at two, and there is no time embedding. The decoder starts at 64 → 64, so
    // its first block needs no shortcut.
    for (const char *absent :
         {"encoder.down_blocks.3.downsample.weight", "decoder.up_blocks.3.upsample.weight",
          "encoder.down_blocks.0.resnets.1.conv1.weight", "decoder.up_blocks.0.resnets.2.conv1.weight",
          "encoder.down_blocks.0.upsample.weight", "decoder.up_blocks.0.downsample.weight",
          "encoder.mid_blocks.0.time_emb_proj.weight", "decoder.up_blocks.0.resnets.0.conv_shortcut.weight"})
        EXPECT_FALSE(parameters.count(absent)) << absent;

    // Shortcuts exactly where the widths change: encoder 32 → 64 at block 2, decoder 64 → 32 at
    // block 2 (widths reversed).
    EXPECT_EQ(parameters.at("encoder.down_blocks.2.resnets.0.conv_shortcut.weight").shape(), (tensor::Shape{64, 32}));
    // Weights are stored as (outputs, inputs), so 64 → 32 reads {32, 64}.
    EXPECT_EQ(parameters.at("decoder.up_blocks.2.resnets.0.conv_shortcut.weight").shape(), (tensor::Shape{32, 64}));
    // Convolution weights are (outputs, kernel, kernel, inputs). The 8 outputs are 4 mean and 4
    // log-variance channels.
    EXPECT_EQ(parameters.at("encoder.conv_out.weight").shape(), (tensor::Shape{8, 3, 3, 64}));
    EXPECT_EQ(parameters.at("decoder.conv_in.weight").shape(), (tensor::Shape{64, 3, 3, 4}));
    EXPECT_EQ(parameters.at("quant_proj.weight").shape(), (tensor::Shape{8, 8}));
    EXPECT_EQ(parameters.at("post_quant_proj.weight").shape(), (tensor::Shape{4, 4}));
    EXPECT_EQ(model.encoder->downBlocks[0]->resnets.size(), 1u);
    EXPECT_EQ(model.decoder->upBlocks[0]->resnets.size(), 2u);
}

TEST(AutoencoderTest, StableDiffusionShapesWithoutAllocatingWeights)
{
    const std::int64_t before = tensor::activeMemory();
    const Autoencoder model(sdConfiguration());
    // As 32-bit floats the values counted below would take about 335 MB, so staying under 1 MiB
    // shows that construction alone allocates no weights.
    EXPECT_LT(tensor::activeMemory() - before, 1 << 20);
    // The published SD autoencoder holds this many values.
    EXPECT_EQ(parameterCount(model), 83653863);
}

TEST(AutoencoderTest, EncodeAndDecodeMatchTheNaiveDoublePrecisionPass)
{
    const AutoencoderConfiguration c = tinyConfiguration();
    Autoencoder model(c);
    randomizeParameters(model, 17);
    const naive::Parameters p(parameterMap(model));

    // With unequal sides a swap of height and width changes the output shape.
    const Array image = normal({2, 24, 32, 3}, 1); // not square, and not a power of two
    const auto [mean, logVariance] = model.encode(image);
    EXPECT_EQ(mean.shape(), (tensor::Shape{2, 3, 4, 4}));
    const auto [expectedMean, expectedLogVariance] = naive::vaeEncode(c, p, naive::fromArray(image));
    EXPECT_LT(relativeDifference(mean, expectedMean), 1e-4);
    EXPECT_LT(relativeDifference(logVariance, expectedLogVariance), 1e-4);

    // Fresh latents rather than the encoder's mean, so an encoder error cannot carry over into the
    // decoder comparison.
    const Array latents = normal({2, 3, 4, 4}, 2);
    const Array decoded = model.decode(latents);
    EXPECT_EQ(decoded.shape(), (tensor::Shape{2, 24, 32, 3}));
    EXPECT_LT(relativeDifference(decoded, naive::vaeDecode(c, p, naive::fromArray(latents))), 1e-4);
}

TEST(AutoencoderTest, ScalingIsAppliedOnceEachWay)
{
    // With identity projections the scaling alone separates encoder output and latents.
    const AutoencoderConfiguration c = tinyConfiguration();
    Autoencoder model(c);
    randomizeParameters(model, 4);
    // Comparing a column 0…7 with a row 0…7 broadcasts to an 8 × 8 table that is true only on the
    // diagonal; as floats that is the identity matrix.
    nn::NamedArrays identity{{"quant_proj.weight", tensor::astype(tensor::equal(tensor::reshape(tensor::arange(8), {8, 1}),
                                                                                tensor::arange(8)),
                                                                  Dtype::Float32)},
                             {"quant_proj.bias", Array::zeros({8})},
                             {"post_quant_proj.weight", tensor::astype(tensor::equal(tensor::reshape(tensor::arange(4), {4, 1}),
                                                                                     tensor::arange(4)),
                                                                       Dtype::Float32)},
                             {"post_quant_proj.bias", Array::zeros({4})}};
    // Only four of the parameters are given, so this has to be a partial update; the encoder and
    // decoder keep their random weights.
    model.update(identity, false);
    const Array image = normal({1, 16, 16, 3}, 5);
    const Array h = (*model.encoder)(image);
    const auto [mean, logVariance] = model.encode(image);
    const auto raw = h.toVector<float>(), m = mean.toVector<float>(), lv = logVariance.toVector<float>();
    const float shift = 2.0f * std::log(0.25f);
    for (std::size_t i = 0; i < m.size(); ++i) {
        // The mean has 4 channels per position and the encoder output 8. For i = 6, row is 1 and
        // channel is 2, so the mean comes from raw[10] and the log-variance from raw[14].
        const std::size_t row = i / 4, channel = i % 4;
        EXPECT_FLOAT_EQ(m[i], raw[row * 8 + channel] * 0.25f);
        EXPECT_FLOAT_EQ(lv[i], raw[row * 8 + 4 + channel] + shift);
    }
    // Decoding the mean divides by the factor again: the decoder sees the encoder's own output.
    const Array viaModel = model.decode(mean);
    // The first four channels are the unscaled mean. The identity projection passes them on
    // unchanged, so calling the decoder directly should give the same image.
    const Array direct = (*model.decoder)(tensor::contiguous(tensor::sliceAxis(h, 3, 0, 4)));
    const auto a = viaModel.toVector<float>(), b = direct.toVector<float>();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-4f) << i;
}

TEST(AutoencoderTest, DecoderWorksOnItsOwn)
{
    const AutoencoderConfiguration c = tinyConfiguration();
    auto model = std::make_shared<Autoencoder>(c);
    randomizeParameters(*model, 8);
    const Array latents = normal({1, 2, 3, 4}, 3);
    // Computed while the whole model still exists, as the reference for both decoders below.
    const auto expected = model->decode(latents).toVector<float>();

    // Sharing the model's layers, which may then be dropped.
    const std::shared_ptr<AutoencoderDecoder> shared = model->decoderOnly();
    // Drops this test's only pointer to the model, so the decoder must hold its own share of the
    // layers and of the projection.
    model.reset();
    EXPECT_EQ(shared->decode(latents).toVector<float>(), expected);

    // Built and loaded alone under the whole model's keys.
    AutoencoderDecoder standalone(c);
    std::set<std::string> keys;
    for (const auto &[key, value] : standalone.parameters()) {
        keys.insert(key);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_TRUE(key.rfind("decoder.", 0) == 0 || key.rfind("post_quant_proj.", 0) == 0) << key;
    }
    EXPECT_TRUE(keys.count("decoder.mid_blocks.1.query_proj.weight"));
    standalone.update(shared->parameters());
    // The same weights and input must give exactly the same floats, so no tolerance is used.
    // Latents of 2 × 3 grow eightfold to 16 × 24.
    EXPECT_EQ(standalone.decode(latents).toVector<float>(), expected);
    EXPECT_EQ(standalone.decode(latents).shape(), (tensor::Shape{1, 16, 24, 3}));
}

TEST(AutoencoderTest, MiddleAttentionNeverHoldsTheWholeScoreMatrix)
{
    Attention attention(32, 8);
    randomizeParameters(attention, 6);
    const Array x = normal({1, 64, 64, 32}, 7); // 4096 positions: 64 MiB of float scores
    tensor::resetPeakMemory();
    const std::int64_t before = tensor::activeMemory();
    const Array y = attention(x);
    const std::int64_t scores = std::int64_t{4096} * 4096 * 4;
    // The limit is 16 MiB. The peak is reset just before the call, so it does not include the
    // setup above.
    EXPECT_LT(tensor::peakMemory() - before, scores / 4);
    EXPECT_EQ(y.shape(), x.shape());
}

TEST(AutoencoderTest, DownsamplePadsOnlyBottomAndRight)
{
    // An 8 × 8 input becomes 9 × 9 and then 4 × 4; the result must match the asymmetric padding.
    EncoderDecoderBlock2D block(32, 32, 1, 8, true, false);
    randomizeParameters(block, 10);
    const Array x = normal({1, 8, 8, 32}, 11);
    const Array y = block(x);
    EXPECT_EQ(y.shape(), (tensor::Shape{1, 4, 4, 32}));
    const naive::Parameters p(parameterMap(block));
    naive::Tensor h = naive::resnet(p, "resnets.0", naive::fromArray(x), nullptr, 8);
    // Padding by one on all sides would also give 4 × 4, since (10 − 3) / 2 rounds down to 3, plus
    // 1. The shape check cannot tell the two apart; this comparison of values can.
    h = naive::conv2d(h, p("downsample.weight"), p("downsample.bias"), 2, 0, 0, 1, 1);
    EXPECT_LT(relativeDifference(y, h), 1e-4);
}

TEST(AutoencoderTest, RefusesBadInputsAndConfigurations)
{
    Autoencoder model(tinyConfiguration());
    // In turn: 3 latent channels where 4 are configured, 4 image channels where 3 are configured,
    // and latents without a batch axis.
    EXPECT_THROW(model.decode(Array::zeros({1, 2, 2, 3})), tensor::Error);
    EXPECT_THROW(model.encode(Array::zeros({1, 16, 16, 4})), tensor::Error);
    EXPECT_THROW(model.decode(Array::zeros({2, 2, 4})), tensor::Error);

    AutoencoderConfiguration bad = tinyConfiguration();
    bad.normNumGroups = 5; // does not divide the widths
    // The same bad configuration is reported by make as an empty result and by the constructors as
    // an exception.
    ASSERT_FALSE(Autoencoder::make(bad));
    EXPECT_THROW(Autoencoder{bad}, tensor::Error);
    EXPECT_THROW(AutoencoderDecoder{bad}, tensor::Error);
}
