/*
 * Feeds small JSON documents for the UNet, text encoder, autoencoder and scheduler to their
 * decoders and checks the resulting record or the exact error. Builder functions return a fresh
 * document per call, and two helpers derive variants from it by setting or erasing one key, so the
 * tests share no state and can run in any order. Successful records are often sent back through
 * toJson and decoded again, which must give an equal record. The last test pins the sentences
 * shown for errors.
 */
#include "diffusion/nebulith/ModelConfigurations.h"

#include <gtest/gtest.h>

using namespace vm;
using namespace vm::nebulith;
using Ints = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

namespace {

// A Stable Diffusion 1.5 UNet file as published, nulls included.
Json sd15UNet()
{
    return Json::parse(R"({
        "_class_name": "UNet2DConditionModel",
        "act_fn": "silu",
        "addition_embed_type": null,
        "attention_head_dim": 8,
        "block_out_channels": [320, 640, 1280, 1280],
        "cross_attention_dim": 768,
        "down_block_types": ["CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D", "DownBlock2D"],
        "in_channels": 4,
        "layers_per_block": 2,
        "norm_num_groups": 32,
        "out_channels": 4,
        "projection_class_embeddings_input_dim": null,
        "sample_size": 64,
        "up_block_types": ["UpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D"]
    })");
}

// Mixes both notations in one document: attention_head_dim and transformer_layers_per_block are
// lists, while cross_attention_dim and layers_per_block are single numbers that the decoder has to
// spread over three blocks.
Json sdxlUNet()
{
    return Json::parse(R"({
        "addition_embed_type": "text_time",
        "addition_time_embed_dim": 256,
        "attention_head_dim": [5, 10, 20],
        "block_out_channels": [320, 640, 1280],
        "cross_attention_dim": 2048,
        "down_block_types": ["DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"],
        "in_channels": 4,
        "layers_per_block": 2,
        "norm_num_groups": 32,
        "out_channels": 4,
        "projection_class_embeddings_input_dim": 2816,
        "transformer_layers_per_block": [1, 2, 10],
        "up_block_types": ["CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"]
    })");
}

// projection_dim is present although the architecture is the plain CLIPTextModel, so the tests can
// show that the key alone does not produce a projection.
Json textEncoder()
{
    return Json::parse(R"({
        "architectures": ["CLIPTextModel"],
        "hidden_act": "quick_gelu",
        "hidden_size": 768,
        "max_position_embeddings": 77,
        "num_attention_heads": 12,
        "num_hidden_layers": 12,
        "projection_dim": 768,
        "vocab_size": 49408
    })");
}

// Leaves out scaling_factor on purpose of the default test; adding the key here would make that
// test check the file's value instead.
Json autoencoder()
{
    return Json::parse(R"({
        "block_out_channels": [128, 256, 512, 512],
        "in_channels": 3,
        "latent_channels": 4,
        "layers_per_block": 2,
        "norm_num_groups": 32,
        "out_channels": 3,
        "sample_size": 512
    })");
}

// clip_sample has no counterpart in the checks below; its presence shows that an extra key does
// not stop decoding.
Json scheduler()
{
    return Json::parse(R"({"beta_end": 0.012, "beta_schedule": "scaled_linear", "beta_start": 0.00085,
                           "num_train_timesteps": 1000, "clip_sample": false})");
}

// Works on its own copy, so calls can be nested and the caller's document stays as it was. An
// existing key is overwritten and a new one added. Passing nullptr stores an explicit JSON null,
// which differs from erasing the key. A braced list such as {1, 2} arrives as a JSON array.
Json with(Json document, const char *key, Json value)
{
    document[key] = std::move(value);
    return document;
}

// Makes the key truly absent, the counterpart of storing null through with().
Json without(Json document, const char *key)
{
    document.erase(key);
    return document;
}

// Unwraps a decode that is expected to succeed. ASSERT macros cannot be used in a function that
// returns a value, so a failure is recorded with EXPECT and a default record is returned; the
// caller's comparisons then run on that record instead of reading a value that does not exist.
UNetConfiguration decodedUNet(const Json &document)
{
    auto decoded = decodeUNetConfiguration(document);
    EXPECT_TRUE(decoded) << decoded.error().message().toStdString();
    return decoded ? decoded.value() : UNetConfiguration{};
}

} // namespace

TEST(UNetDecoding, ReadsAPublishedFileWithItsDefaults)
{
    const UNetConfiguration unet = decodedUNet(sd15UNet());
    EXPECT_EQ(unet.inputChannels, 4);
    EXPECT_EQ(unet.outputChannels, 4);
    // The document has no conv_in_kernel, conv_out_kernel or mid_block_layers, so this value and
    // the next two are the decoder's defaults: 3, 3 and 2.
    EXPECT_EQ(unet.convolutionInKernel, 3);
    EXPECT_EQ(unet.convolutionOutKernel, 3);
    EXPECT_EQ(unet.midBlockLayers, 2);
    EXPECT_EQ(unet.blockOutChannels, (Ints{320, 640, 1280, 1280}));
    // The file says 2 once; block_out_channels has four entries, so the record holds 2 four times.
    // The single 8 for heads and 768 for cross attention are spread the same way.
    EXPECT_EQ(unet.layersPerBlock, (Ints{2, 2, 2, 2}));
    EXPECT_EQ(unet.transformerLayersPerBlock, (Ints{1, 1, 1, 1}));
    EXPECT_EQ(unet.numHeads, (Ints{8, 8, 8, 8}));
    EXPECT_EQ(unet.crossAttentionDimension, (Ints{768, 768, 768, 768}));
    EXPECT_EQ(unet.normNumGroups, 32);
    // The record keeps the up blocks in reverse file order: the file begins with UpBlock2D, the
    // record ends with it. Code that pairs these names with other per-block lists must take this
    // into account.
    EXPECT_EQ(unet.upBlockTypes,
              (Texts{"CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"}));
    // These two embedding keys are null in the file and additionTimeEmbedDimension has no key at
    // all; both forms leave the optional empty.
    EXPECT_FALSE(unet.additionEmbedType);
    EXPECT_FALSE(unet.additionTimeEmbedDimension);
    EXPECT_FALSE(unet.projectionClassEmbeddingsInputDimension);
}

TEST(UNetDecoding, ListsAreTakenAsWrittenAndSingleNumbersRepeatedPerBlock)
{
    const UNetConfiguration sdxl = decodedUNet(sdxlUNet());
    EXPECT_EQ(sdxl.numHeads, (Ints{5, 10, 20}));
    EXPECT_EQ(sdxl.transformerLayersPerBlock, (Ints{1, 2, 10}));
    // Three block widths, so the single 2048 becomes three entries, while the lists above pass
    // through unchanged.
    EXPECT_EQ(sdxl.crossAttentionDimension, (Ints{2048, 2048, 2048}));
    EXPECT_EQ(sdxl.additionEmbedType, "text_time");
    EXPECT_EQ(sdxl.additionTimeEmbedDimension, 256);
    EXPECT_EQ(sdxl.projectionClassEmbeddingsInputDimension, 2816);

    // The repetition count comes from the block widths only; lists are not compared.
    EXPECT_EQ(decodedUNet(with(sd15UNet(), "layers_per_block", {1, 2, 3})).layersPerBlock, (Ints{1, 2, 3}));
    // A list of four is kept entry for entry, including the repeated 20.
    EXPECT_EQ(decodedUNet(with(sd15UNet(), "attention_head_dim", {5, 10, 20, 20})).numHeads,
              (Ints{5, 10, 20, 20}));
    // Shortening only the widths to three gives three 8s, although down_block_types still names
    // four blocks. This shows which key supplies the count.
    EXPECT_EQ(decodedUNet(with(sd15UNet(), "block_out_channels", {32, 64, 64})).numHeads, (Ints{8, 8, 8}));
    // Two entries for four blocks are accepted as they are, neither padded nor rejected.
    EXPECT_EQ(decodedUNet(with(sd15UNet(), "cross_attention_dim", {1, 2})).crossAttentionDimension,
              (Ints{1, 2}));
    // Whole numbers written with a zero fraction are whole numbers.
    EXPECT_EQ(decodedUNet(with(sd15UNet(), "layers_per_block", 3.0)).layersPerBlock, (Ints{3, 3, 3, 3}));
}

TEST(UNetDecoding, TransformerDepthFallsBackToFourOnesUnlessAListIsGiven)
{
    // A number, a string, a list with a non-number in it and null all give the same fallback, not
    // an error. This key is more lenient than layers_per_block, where a wrong type is refused.
    for (const Json &value : {Json(2), Json("2"), Json::array({1, "x"}), Json(nullptr)})
        EXPECT_EQ(
            decodedUNet(with(sd15UNet(), "transformer_layers_per_block", value)).transformerLayersPerBlock,
            (Ints{1, 1, 1, 1}))
            << value.dump();
    // The fallback has a fixed length: this document has three blocks, yet the result is four
    // ones, not three ones and not 2 repeated.
    EXPECT_EQ(decodedUNet(with(sdxlUNet(), "transformer_layers_per_block", 2)).transformerLayersPerBlock,
              (Ints{1, 1, 1, 1}));
}

// Uses values that differ from the defaults 3, 3 and 2, so a decoder that ignored the keys would
// fail here.
TEST(UNetDecoding, OptionalKernelsAndMiddleLayersAreReadWhenPresent)
{
    Json document = sd15UNet();
    document["conv_in_kernel"] = 5;
    document["conv_out_kernel"] = 1;
    document["mid_block_layers"] = 4;
    const UNetConfiguration unet = decodedUNet(document);
    EXPECT_EQ(unet.convolutionInKernel, 5);
    EXPECT_EQ(unet.convolutionOutKernel, 1);
    EXPECT_EQ(unet.midBlockLayers, 4);
}

TEST(UNetDecoding, MissingOrMistypedValuesAreErrorsNamingTheKey)
{
    // One bad document with the error it must give. The key is the JSON name, not the record's
    // field name.
    struct Case {
        Json document;
        ConfigurationError::Kind kind;
        std::string key;
    };
    // For a required key, null counts as missing, just like an erased key. A present value of the
    // wrong form is wrongType: 2.5 is not whole, 1e30 does not fit in 64 bits, true is not a
    // number, and a lone 320 is not spread into a list of widths. Optional keys may be absent but
    // not mistyped. A root that is not an object has no key to name, so its key is empty.
    const std::vector<Case> cases{
        {without(sd15UNet(), "attention_head_dim"), ConfigurationError::Kind::missingValue,
         "attention_head_dim"},
        {with(sd15UNet(), "attention_head_dim", nullptr), ConfigurationError::Kind::missingValue,
         "attention_head_dim"},
        {with(sd15UNet(), "attention_head_dim", "8"), ConfigurationError::Kind::wrongType,
         "attention_head_dim"},
        {without(sd15UNet(), "block_out_channels"), ConfigurationError::Kind::missingValue,
         "block_out_channels"},
        {with(sd15UNet(), "block_out_channels", 320), ConfigurationError::Kind::wrongType,
         "block_out_channels"},
        {without(sd15UNet(), "layers_per_block"), ConfigurationError::Kind::missingValue, "layers_per_block"},
        {with(sd15UNet(), "layers_per_block", 2.5), ConfigurationError::Kind::wrongType, "layers_per_block"},
        {without(sd15UNet(), "cross_attention_dim"), ConfigurationError::Kind::missingValue,
         "cross_attention_dim"},
        {with(sd15UNet(), "up_block_types", {"UpBlock2D", 3}), ConfigurationError::Kind::wrongType,
         "up_block_types"},
        {with(sd15UNet(), "conv_in_kernel", "3"), ConfigurationError::Kind::wrongType, "conv_in_kernel"},
        {with(sd15UNet(), "in_channels", true), ConfigurationError::Kind::wrongType, "in_channels"},
        {with(sd15UNet(), "in_channels", 1e30), ConfigurationError::Kind::wrongType, "in_channels"},
        {without(sd15UNet(), "norm_num_groups"), ConfigurationError::Kind::missingValue, "norm_num_groups"},
        {without(sd15UNet(), "down_block_types"), ConfigurationError::Kind::missingValue, "down_block_types"},
        {with(sd15UNet(), "addition_embed_type", 1), ConfigurationError::Kind::wrongType,
         "addition_embed_type"},
        {Json::array({1, 2}), ConfigurationError::Kind::notJson, ""},
    };
    for (const Case &c : cases) {
        const auto decoded = decodeUNetConfiguration(c.document);
        // Has to stop the test on an unexpected success, because the lines below read the error.
        ASSERT_FALSE(decoded) << c.document.dump();
        EXPECT_EQ(decoded.error().kind, c.kind) << c.document.dump();
        EXPECT_EQ(decoded.error().key, c.key);
        // The component is set in every case, even for the root array, where it is the only hint
        // at which document was bad.
        EXPECT_EQ(decoded.error().component, ConfigurationComponent::unet);
    }
}

TEST(UNetDecoding, EncodingWritesTheFileOrderBackAndDecodesToTheSameRecord)
{
    for (const Json &document : {sd15UNet(), sdxlUNet()}) {
        const UNetConfiguration unet = decodedUNet(document);
        const Json encoded = toJson(unet);
        // Decoding reverses the up blocks, so encoding has to reverse them again. For the second
        // document the file order Cross, Cross, Up becomes Up, Cross, Cross in the record and must
        // come out as Cross, Cross, Up.
        EXPECT_EQ(encoded["up_block_types"], document["up_block_types"]);
        // Compares records, not documents, since defaults and spread values need not be written
        // the way the source file wrote them.
        EXPECT_EQ(decodedUNet(encoded), unet);
    }
    // An empty optional is left out of the encoded object altogether; contains() would be true for
    // a null.
    EXPECT_FALSE(toJson(decodedUNet(sd15UNet())).contains("addition_embed_type"));
}

TEST(TextEncoderDecoding, TheFirstArchitectureDecidesWhetherAProjectionIsRead)
{
    auto plain = decodeCLIPTextModelConfiguration(textEncoder());
    ASSERT_TRUE(plain);
    // The file does hold projection_dim 768; it is ignored because the first architecture is
    // CLIPTextModel.
    EXPECT_FALSE(plain->projectionDimensions);
    EXPECT_EQ(plain->numLayers, 12);
    EXPECT_EQ(plain->modelDimensions, 768);
    EXPECT_EQ(plain->numHeads, 12);
    EXPECT_EQ(plain->maxLength, 77);
    EXPECT_EQ(plain->vocabularySize, 49408);
    // quick_gelu in the file maps to ClipActivation::fast.
    EXPECT_EQ(plain->hiddenActivation, ClipActivation::fast);

    // Changes the architecture first and then gives the projection a size other than the hidden
    // size of 768, so the 1280 below can only come from projection_dim.
    Json projected = with(textEncoder(), "architectures", {"CLIPTextModelWithProjection"});
    projected["projection_dim"] = 1280;
    projected["hidden_act"] = "gelu";
    auto withProjection = decodeCLIPTextModelConfiguration(projected);
    ASSERT_TRUE(withProjection);
    EXPECT_EQ(withProjection->projectionDimensions, 1280);
    EXPECT_EQ(withProjection->hiddenActivation, ClipActivation::gelu);

    // Only the first entry counts, and the test is case-sensitive.
    auto second = decodeCLIPTextModelConfiguration(
        with(textEncoder(), "architectures", {"CLIPTextModel", "CLIPTextModelWithProjection"}));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->projectionDimensions);
    // A lower-case spelling does not count as a projection, and an unfamiliar architecture name is
    // not an error either.
    auto lower = decodeCLIPTextModelConfiguration(with(textEncoder(), "architectures", {"withprojection"}));
    ASSERT_TRUE(lower);
    EXPECT_FALSE(lower->projectionDimensions);

    // An absent activation falls back to fast, while an unknown one is refused in the next test.
    auto noActivation = decodeCLIPTextModelConfiguration(without(textEncoder(), "hidden_act"));
    ASSERT_TRUE(noActivation);
    EXPECT_EQ(noActivation->hiddenActivation, ClipActivation::fast);
}

TEST(TextEncoderDecoding, RefusesUnknownActivationsMissingKeysAndEmptyArchitectures)
{
    struct Case {
        Json document;
        ConfigurationError::Kind kind;
        std::string key;
    };
    // An empty architectures list is wrongType, not missingValue, because the key is there but has
    // no first entry to judge. The last case needs the projection architecture; without it the bad
    // projection_dim would go unnoticed.
    const std::vector<Case> cases{
        {with(textEncoder(), "hidden_act", "relu"), ConfigurationError::Kind::unknownValue, "hidden_act"},
        {without(textEncoder(), "architectures"), ConfigurationError::Kind::missingValue, "architectures"},
        {with(textEncoder(), "architectures", Json::array()), ConfigurationError::Kind::wrongType,
         "architectures"},
        {without(textEncoder(), "vocab_size"), ConfigurationError::Kind::missingValue, "vocab_size"},
        {with(with(textEncoder(), "architectures", {"CLIPTextModelWithProjection"}), "projection_dim", "big"),
         ConfigurationError::Kind::wrongType, "projection_dim"},
    };
    for (const Case &c : cases) {
        const auto decoded = decodeCLIPTextModelConfiguration(c.document);
        ASSERT_FALSE(decoded) << c.document.dump();
        EXPECT_EQ(decoded.error().kind, c.kind);
        EXPECT_EQ(decoded.error().key, c.key);
    }
    // A projection key of the wrong form is never read when the model has no projection.
    EXPECT_TRUE(decodeCLIPTextModelConfiguration(with(textEncoder(), "projection_dim", "big")));
}

// Covers both architectures. The projected record can only come back equal if the encoded document
// again starts with an architecture that makes the decoder read the projection, here the fixture's
// 768.
TEST(TextEncoderDecoding, EncodingRoundTrips)
{
    Json projected = with(textEncoder(), "architectures", {"CLIPTextModelWithProjection"});
    projected["hidden_act"] = "gelu";
    for (const Json &document : {textEncoder(), projected}) {
        const auto decoded = decodeCLIPTextModelConfiguration(document);
        ASSERT_TRUE(decoded);
        const auto again = decodeCLIPTextModelConfiguration(toJson(decoded.value()));
        ASSERT_TRUE(again);
        EXPECT_EQ(again.value(), decoded.value());
    }
}

TEST(AutoencoderDecoding, ScalingFactorDefaultsAndRequiredKeysAreRequired)
{
    auto decoded = decodeAutoencoderConfiguration(autoencoder());
    ASSERT_TRUE(decoded);
    // The default used when the file has no scaling_factor. The comparison allows for float
    // rounding.
    EXPECT_FLOAT_EQ(decoded->scalingFactor, 0.18215f);
    EXPECT_EQ(decoded->latentChannelsIn, 4);
    EXPECT_EQ(decoded->blockOutChannels, (Ints{128, 256, 512, 512}));
    EXPECT_EQ(decoded->layersPerBlock, 2);

    auto scaled = decodeAutoencoderConfiguration(with(autoencoder(), "scaling_factor", 0.13025));
    ASSERT_TRUE(scaled);
    EXPECT_FLOAT_EQ(scaled->scalingFactor, 0.13025f);
    // Uses the record with a non-default factor, since a lost scaling_factor would otherwise
    // decode to the default and go unseen.
    EXPECT_EQ(decodeAutoencoderConfiguration(toJson(scaled.value())).value(), scaled.value());

    // Erases one key at a time from a fresh document, so each error can only be about that key.
    for (const char *key : {"in_channels", "out_channels", "latent_channels", "block_out_channels",
                            "layers_per_block", "norm_num_groups"}) {
        const auto missing = decodeAutoencoderConfiguration(without(autoencoder(), key));
        ASSERT_FALSE(missing) << key;
        EXPECT_EQ(missing.error().key, key);
        EXPECT_EQ(missing.error().kind, ConfigurationError::Kind::missingValue);
    }
    // Here layers_per_block is one number for all blocks; a list is refused, unlike in the UNet
    // decoder, where a list is kept.
    const auto list = decodeAutoencoderConfiguration(with(autoencoder(), "layers_per_block", {2, 2}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, ConfigurationError::Kind::wrongType);
}

TEST(SchedulerDecoding, KnowsTwoSchedulesAndNeedsEveryKey)
{
    auto scaled = decodeDiffusionConfiguration(scheduler());
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->betaSchedule, BetaSchedule::scaledLinear);
    EXPECT_FLOAT_EQ(scaled->betaStart, 0.00085f);
    EXPECT_FLOAT_EQ(scaled->betaEnd, 0.012f);
    EXPECT_EQ(scaled->trainSteps, 1000);
    // Encoding has to write the schedule under a name the decoder knows, or this second decode
    // would fail.
    EXPECT_EQ(decodeDiffusionConfiguration(toJson(scaled.value())).value(), scaled.value());

    auto linear = decodeDiffusionConfiguration(with(scheduler(), "beta_schedule", "linear"));
    ASSERT_TRUE(linear);
    EXPECT_EQ(linear->betaSchedule, BetaSchedule::linear);

    // The error carries the rejected word in detail, so the message can quote it.
    const auto other = decodeDiffusionConfiguration(with(scheduler(), "beta_schedule", "squaredcos_cap_v2"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ConfigurationError::Kind::unknownValue);
    EXPECT_EQ(other.error().detail, "squaredcos_cap_v2");
    // None of the four keys has a default, in contrast to the autoencoder's scaling factor.
    for (const char *key : {"beta_schedule", "beta_start", "beta_end", "num_train_timesteps"})
        EXPECT_FALSE(decodeDiffusionConfiguration(without(scheduler(), key))) << key;
}

// Takes one failure from each decoder and compares the whole sentence, so a change of wording or
// of a component's display name has to be made here too.
TEST(ConfigurationErrors, SentencesNameTheFileAndTheKey)
{
    EXPECT_EQ(decodeUNetConfiguration(without(sd15UNet(), "attention_head_dim")).error().message(),
              "The UNet configuration has no value for \"attention_head_dim\".");
    EXPECT_EQ(decodeCLIPTextModelConfiguration(with(textEncoder(), "hidden_act", "relu")).error().message(),
              "The text encoder configuration value \"hidden_act\" has the unsupported value \"relu\".");
    EXPECT_EQ(decodeAutoencoderConfiguration(with(autoencoder(), "in_channels", "3")).error().message(),
              "The autoencoder configuration value \"in_channels\" is not a whole number.");
    // Goes through the reading function, which takes raw text; the other decoders here receive a
    // parsed document and could not be given broken JSON.
    EXPECT_EQ(readDiffusionConfiguration("{oops").error().message(),
              "The scheduler configuration file is not a JSON object.");
}
