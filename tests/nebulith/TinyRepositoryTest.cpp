/*
 * Checks the miniature model repositories that writeTinyRepository produces. A repository is
 * written into a temporary folder, or its tensor list is taken straight from the helpers, and then
 * goes through the configuration readers, the safetensors loader, the weight-remapping plans or
 * the tokenizer loader. The remapping tests need no weight files: remapped applies a plan to each
 * listed tensor, and the resulting paths and shapes are compared with hand-written ones. The
 * literal shapes follow from the small widths chosen in the helpers, so a changed width means
 * reworking them.
 */
#include "tests/support/TinyRepository.h"

#include "diffusion/nebulith/CLIPTokenizer.h"
#include "diffusion/nebulith/ModelConfigurations.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "diffusion/nebulith/WeightRemapping.h"
#include "tensor/Ops.h"
#include "tensor/Safetensors.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace vm;
using namespace vm::nebulith;
using namespace vm::test;
using vm::tensor::Dtype;
using vm::tensor::Shape;

namespace {

// Returns an empty string when the file cannot be opened, the same as for an empty file, so
// comparing two results proves something only once one of them is known to hold data.
std::string readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(path.toStdString());
}

std::string architectureName(TinyArchitecture architecture)
{
    return architecture == TinyArchitecture::sd15 ? "sd15" : "sdxl";
}

// The parameter paths and shapes a component's tensors become under the remapping rules.
using ParameterShapes = std::map<std::string, Shape>;

// Gives each tensor's name and shape to the plan and collects what comes out. One tensor may yield
// several parameters, with shapes[i] belonging to paths[i], or none at all if its plan has no
// paths. Failures are reported with EXPECT, because gtest's ASSERT macros return without a value
// and do not compile in a function that returns something.
ParameterShapes
remapped(const std::vector<TinyTensor> &tensors,
         const std::function<WeightPlan(std::string_view, std::span<const std::int64_t>)> &plan)
{
    ParameterShapes parameters;
    for (const TinyTensor &tensor : tensors) {
        const WeightPlan weightPlan = plan(tensor.name, tensor.shape);
        const auto shapes = plannedShapes(weightPlan, tensor.shape);
        for (std::size_t i = 0; i < weightPlan.paths.size(); ++i) {
            // emplace keeps the first entry and reports false when the path is taken, where an
            // assignment would silently let the later tensor replace the earlier one.
            const bool fresh = parameters.emplace(weightPlan.paths[i], shapes[i]).second;
            EXPECT_TRUE(fresh) << weightPlan.paths[i] << " is fed by two tensors (one is " << tensor.name
                               << ")";
        }
    }
    return parameters;
}

ParameterShapes remappedUNet(TinyArchitecture architecture)
{
    return remapped(tinyUNetTensors(architecture), planUNetWeight);
}

ParameterShapes remappedAutoencoder(TinyArchitecture architecture)
{
    return remapped(tinyAutoencoderTensors(architecture), planAutoencoderWeight);
}

} // namespace

TEST(TinyRepository, WritesExactlyTheFilesOfTheConfigurationsFileMap)
{
    struct Case {
        TinyArchitecture architecture;
        WeightFiles weightFiles;
        std::vector<WeightVariant> variants;
    };
    const std::vector<Case> cases{
        {TinyArchitecture::sd15, WeightFiles::fp16, {WeightVariant::fp16}},
        {TinyArchitecture::sd15, WeightFiles::standard, {WeightVariant::standard}},
        {TinyArchitecture::sdxl, WeightFiles::fp16, {WeightVariant::fp16}},
        {TinyArchitecture::sdxl, WeightFiles::both, {WeightVariant::fp16, WeightVariant::standard}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(architectureName(c.architecture) + " " +
                     std::to_string(static_cast<int>(c.weightFiles)));
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QStringList written = writeTinyRepository(folder.path(), c.architecture, c.weightFiles, 7);

        const Architecture architecture = c.architecture == TinyArchitecture::sd15
                                              ? Architecture::stableDiffusion
                                              : Architecture::stableDiffusionXL;
        // model_index.json is written as well but belongs to no file map. For SDXL with both
        // weight sets the union is 13 files, 4 further weight files and this one, 18 in all, since
        // the set folds the shared paths together.
        std::set<std::string> expected{"model_index.json"};
        for (const WeightVariant variant : c.variants) {
            for (const auto &[key, path] : makeFileMap(architecture, variant))
                expected.insert(path);
        }
        std::set<std::string> actual;
        for (const QString &path : written) {
            actual.insert(path.toStdString());
            // QFile::size gives 0 for a file that does not exist, so this also shows that the
            // returned paths are relative to the folder and were really written.
            EXPECT_GT(QFile(folder.filePath(path)).size(), 0) << path.toStdString();
        }
        EXPECT_EQ(actual, expected);
        EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    }
}

TEST(TinyRepository, ConfigurationFilesDecodeAndFitTheQuantiserAndTheNetworks)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const auto architecture : {TinyArchitecture::sd15, TinyArchitecture::sdxl}) {
        SCOPED_TRACE(architectureName(architecture));
        const QString root = folder.filePath(QString::fromStdString(architectureName(architecture)));
        writeTinyRepository(root, architecture, WeightFiles::fp16, 1);
        const bool xl = architecture == TinyArchitecture::sdxl;

        const auto scheduler = readDiffusionConfiguration(readAll(root + "/scheduler/scheduler_config.json"));
        ASSERT_TRUE(scheduler) << scheduler.error().message().toStdString();
        EXPECT_EQ(scheduler->betaSchedule, BetaSchedule::scaledLinear);
        EXPECT_EQ(scheduler->trainSteps, 1000);

        const auto text = readCLIPTextModelConfiguration(readAll(root + "/text_encoder/config.json"));
        ASSERT_TRUE(text) << text.error().message().toStdString();
        // The first encoder never projects, even though its file names a projection width.
        EXPECT_FALSE(text->projectionDimensions);
        EXPECT_EQ(text->hiddenActivation, ClipActivation::fast);
        EXPECT_EQ(text->modelDimensions % 64, 0);
        // The configuration has to agree with the tokenizer: ids run up to the vocabulary size
        // less one, and each picks a row of the token embedding.
        EXPECT_EQ(text->vocabularySize, static_cast<std::int64_t>(tinyVocabulary().size()));
        // Adds up the widths of the text encoders: 64 for SD 1.x, and 64 + 128 = 192 for SDXL once
        // the second one is added below.
        std::int64_t memoryWidth = text->modelDimensions;

        const auto unet = readUNetConfiguration(readAll(root + "/unet/config.json"));
        ASSERT_TRUE(unet) << unet.error().message().toStdString();
        // Group normalisation needs a channel count that its 32 groups divide evenly; widths of
        // 32, 64 and 96 give 1, 2 and 3 channels a group.
        for (const std::int64_t width : unet->blockOutChannels)
            EXPECT_EQ(width % 32, 0);
        EXPECT_EQ(unet->normNumGroups, 32);

        if (xl) {
            const auto second = readCLIPTextModelConfiguration(readAll(root + "/text_encoder_2/config.json"));
            ASSERT_TRUE(second) << second.error().message().toStdString();
            ASSERT_TRUE(second->projectionDimensions);
            EXPECT_EQ(second->hiddenActivation, ClipActivation::gelu);
            EXPECT_EQ(second->modelDimensions % 64, 0);
            memoryWidth += second->modelDimensions;
            // The pooled vector of the second encoder joined with six time ids feeds add_embedding.
            ASSERT_EQ(unet->additionEmbedType, std::optional<std::string>("text_time"));
            ASSERT_TRUE(unet->additionTimeEmbedDimension && unet->projectionClassEmbeddingsInputDimension);
            // With the shapes used further down this is 6 * 16 + 64 = 160, the input width of
            // add_embedding.linear_1.
            EXPECT_EQ(6 * *unet->additionTimeEmbedDimension + *second->projectionDimensions,
                      *unet->projectionClassEmbeddingsInputDimension);
            EXPECT_EQ(*unet->projectionClassEmbeddingsInputDimension % 32, 0);
        } else {
            EXPECT_FALSE(unet->additionEmbedType);
        }
        // Cross-attention reads the (joined) text encoder outputs.
        for (const std::int64_t width : unet->crossAttentionDimension)
            EXPECT_EQ(width, memoryWidth);

        const auto vae = readAutoencoderConfiguration(readAll(root + "/vae/config.json"));
        ASSERT_TRUE(vae) << vae.error().message().toStdString();
        // Four levels, so the last block index is 3, which the remapping test relies on when it
        // looks for absent downsample and upsample layers.
        EXPECT_EQ(vae->blockOutChannels.size(), 4u);
        for (const std::int64_t width : vae->blockOutChannels)
            EXPECT_EQ(width % 32, 0);
        // Latents pass between the two networks, so their channel counts must agree; the UNet's
        // conv_in takes 4.
        EXPECT_EQ(vae->latentChannelsIn, unet->inputChannels);
    }
}

TEST(TinyRepository, WeightFilesHoldTheListedTensorsInTheVariantsType)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    writeTinyRepository(folder.path(), TinyArchitecture::sdxl, WeightFiles::both, 11);

    struct Component {
        QString base;
        std::vector<TinyTensor> tensors;
    };
    const std::vector<Component> components{
        {"unet/diffusion_pytorch_model", tinyUNetTensors(TinyArchitecture::sdxl)},
        {"text_encoder/model", tinyTextEncoderTensors(TinyArchitecture::sdxl, 1)},
        {"text_encoder_2/model", tinyTextEncoderTensors(TinyArchitecture::sdxl, 2)},
        {"vae/diffusion_pytorch_model", tinyAutoencoderTensors(TinyArchitecture::sdxl)},
    };
    for (const Component &component : components) {
        SCOPED_TRACE(component.base.toStdString());
        const auto half =
            tensor::loadSafetensors(fsPath(folder.filePath(component.base + ".fp16.safetensors")));
        const auto full = tensor::loadSafetensors(fsPath(folder.filePath(component.base + ".safetensors")));
        // Equal counts and a successful lookup of each listed name together rule out extra
        // tensors, provided the listed names are distinct.
        ASSERT_EQ(half.tensors.size(), component.tensors.size());
        ASSERT_EQ(full.tensors.size(), component.tensors.size());
        for (const TinyTensor &expected : component.tensors) {
            SCOPED_TRACE(expected.name);
            ASSERT_TRUE(half.tensors.count(expected.name));
            ASSERT_TRUE(full.tensors.count(expected.name));
            const tensor::Array &h = half.tensors.at(expected.name);
            const tensor::Array &f = full.tensors.at(expected.name);
            EXPECT_EQ(h.shape(), expected.shape);
            EXPECT_EQ(f.shape(), expected.shape);
            // The last position id is the length less one, for instance 76 for 77 positions. These
            // ids stay integers even in the fp16 file, and the continue skips the float checks
            // that would fail on them.
            if (expected.name.ends_with("position_ids")) {
                EXPECT_EQ(h.dtype(), Dtype::Int64);
                EXPECT_EQ(h.toVector<std::int64_t>().back(), expected.shape.back() - 1);
                continue;
            }
            // The two files have different types, so the comparison below first narrows the full
            // values to Float16; going to double afterwards is exact and adds no error.
            EXPECT_EQ(h.dtype(), Dtype::Float16);
            EXPECT_EQ(f.dtype(), Dtype::Float32);
            // The fp16 file holds the same draws, rounded.
            EXPECT_EQ(h.toVector<double>(), f.astype(Dtype::Float16).toVector<double>());
        }
    }

    // Convolutions are stored (out, in, kh, kw), as the repositories store them.
    const auto unet =
        tensor::readSafetensorsHeader(fsPath(folder.filePath("unet/diffusion_pytorch_model.safetensors")));
    const auto conv = std::find_if(unet.entries.begin(), unet.entries.end(),
                                   [](const auto &entry) { return entry.name == "conv_in.weight"; });
    ASSERT_NE(conv, unet.entries.end());
    // 32 outputs from 4 latent channels with a 3×3 kernel. After remapping, the same weight in SD
    // 1.x reads {32, 3, 3, 4}, as the table of shapes further down expects.
    EXPECT_EQ(conv->shape, (Shape{32, 4, 3, 3}));
}

TEST(TinyRepository, SameSeedSameBytesAndOtherSeedOtherWeights)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    writeTinyRepository(folder.filePath("a"), TinyArchitecture::sd15, WeightFiles::fp16, 42);
    writeTinyRepository(folder.filePath("b"), TinyArchitecture::sd15, WeightFiles::fp16, 42);
    writeTinyRepository(folder.filePath("c"), TinyArchitecture::sd15, WeightFiles::fp16, 43);
    for (const char *const name :
         {"unet/diffusion_pytorch_model.fp16.safetensors", "text_encoder/model.fp16.safetensors",
          "vae/diffusion_pytorch_model.fp16.safetensors", "tokenizer/vocab.json"}) {
        const QString path = QString::fromLatin1(name);
        SCOPED_TRACE(path.toStdString());
        const std::string a = readAll(folder.filePath("a/" + path));
        // Needed before the comparison: two unreadable files would both read as empty and count as
        // equal.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, readAll(folder.filePath("b/" + path)));
        // The seed is expected to change the weight files; the vocabulary is left out of this
        // check.
        if (path.endsWith(".safetensors")) {
            EXPECT_NE(a, readAll(folder.filePath("c/" + path)));
        }
    }

    // Tensors of one file draw from separate streams, and the values look like initial weights.
    const auto weights =
        tensor::loadSafetensors(fsPath(folder.filePath("a/text_encoder/model.fp16.safetensors")));
    // Two matrices of the same 64×64 shape from one file: a stream restarted alike for each tensor
    // would make them equal. Both are widened to Float32, so the statistics below are not computed
    // in half precision.
    const auto q =
        weights.tensors.at("text_model.encoder.layers.0.self_attn.q_proj.weight").astype(Dtype::Float32);
    const auto k =
        weights.tensors.at("text_model.encoder.layers.0.self_attn.k_proj.weight").astype(Dtype::Float32);
    EXPECT_NE(q.toVector<float>(), k.toVector<float>());
    // The expected deviation is one over the root of the width, 0.125 for 64. Over 64 * 64 = 4096
    // independent normal draws the estimate would stray by about 0.0014, so a tolerance of 0.01
    // leaves ample room.
    const double deviation = std::sqrt(tensor::variance(q).item<double>());
    EXPECT_NEAR(deviation, 1.0 / 8.0, 0.01); // 1/√64
    const auto scale = weights.tensors.at("text_model.final_layer_norm.weight").astype(Dtype::Float32);
    EXPECT_NEAR(tensor::mean(scale).item<double>(), 1.0, 0.05);
}

TEST(TinyRepository, TextEncoderTensorsBecomeTheEncodersParameters)
{
    // The module's parameters as the text encoder lays them out, written down independently.
    auto expected = [](std::int64_t width, std::int64_t layers, std::int64_t vocabulary, std::int64_t length,
                       std::optional<std::int64_t> projection) {
        // Comparing whole maps catches missing and surplus parameters alike. Two layers give 4 + 2
        // * 16 = 36 entries, and a projection makes 37. A tensor with no place in this list, such
        // as position ids, must therefore be dropped by its plan.
        ParameterShapes parameters{{"token_embedding.weight", {vocabulary, width}},
                                   {"position_embedding.weight", {length, width}},
                                   {"final_layer_norm.weight", {width}},
                                   {"final_layer_norm.bias", {width}}};
        for (std::int64_t i = 0; i < layers; ++i) {
            const std::string layer = "layers." + std::to_string(i) + ".";
            for (const char *norm : {"layer_norm1", "layer_norm2"}) {
                parameters[layer + norm + ".weight"] = {width};
                parameters[layer + norm + ".bias"] = {width};
            }
            // The loop variable shadows the optional of the same name inside this loop only; the
            // check after the layers reads the optional again.
            for (const char *projection : {"query_proj", "key_proj", "value_proj", "out_proj"}) {
                parameters[layer + "attention." + projection + ".weight"] = {width, width};
                parameters[layer + "attention." + projection + ".bias"] = {width};
            }
            // Linear weights are laid out as {outputs, inputs}: with width 64 the first layer goes
            // from 64 to 256 and the second back to 64.
            parameters[layer + "linear1.weight"] = {4 * width, width};
            parameters[layer + "linear1.bias"] = {4 * width};
            parameters[layer + "linear2.weight"] = {width, 4 * width};
            parameters[layer + "linear2.bias"] = {width};
        }
        // Present only for an encoder that projects, and without a bias beside it.
        if (projection)
            parameters["text_projection.weight"] = {*projection, width};
        return parameters;
    };
    const auto vocabulary = static_cast<std::int64_t>(tinyVocabulary().size());
    EXPECT_EQ(remapped(tinyTextEncoderTensors(TinyArchitecture::sd15), planTextEncoderWeight),
              expected(64, 2, vocabulary, 77, std::nullopt));
    EXPECT_EQ(remapped(tinyTextEncoderTensors(TinyArchitecture::sdxl, 1), planTextEncoderWeight),
              expected(64, 2, vocabulary, 77, std::nullopt));
    // The second SDXL encoder is wider and projects from 128 to 64, hence a weight of {64, 128};
    // 64 is also the pooled width in the add_embedding sum above.
    EXPECT_EQ(remapped(tinyTextEncoderTensors(TinyArchitecture::sdxl, 2), planTextEncoderWeight),
              expected(128, 2, vocabulary, 77, 64));
}

TEST(TinyRepository, UNetAndAutoencoderTensorsRemapOntoModuleKeys)
{
    // Fragments of the repositories' naming that no module key keeps.
    const std::vector<std::string> foreign{
        "to_q",       "to_k",       "to_v",      "to_out",  "ff.net", "mid_block.", "downsamplers",
        "upsamplers", "quant_conv", "proj_attn", ".query.", ".key.",  ".value."};
    for (const auto architecture : {TinyArchitecture::sd15, TinyArchitecture::sdxl}) {
        SCOPED_TRACE(architectureName(architecture));
        for (const auto &parameters : {remappedUNet(architecture), remappedAutoencoder(architecture)}) {
            for (const auto &[path, shape] : parameters) {
                for (const std::string &fragment : foreign)
                    EXPECT_EQ(path.find(fragment), std::string::npos) << path;
                // Only 3×3 (or the configured kernel) convolutions stay 4-D, channels last.
                if (shape.size() == 4) {
                    // In channels-last order the kernel sits at positions 1 and 2. A weight left
                    // in the stored order would show its input channels at position 1, which is 4
                    // for the UNet's conv_in.
                    EXPECT_EQ(shape[1], 3) << path;
                    EXPECT_EQ(shape[2], 3) << path;
                }
                // Biases and normalisation weights have one dimension, linear weights two. 1×1
                // convolutions lose their kernel dimensions and count as linear, as conv_shortcut
                // {64, 32} shows below.
                EXPECT_TRUE(shape.size() == 1 || shape.size() == 2 || shape.size() == 4) << path;
            }
        }
    }

    // Spot checks worked out by hand from the block rules.
    struct Case {
        TinyArchitecture architecture;
        bool unet;
        std::string path;
        Shape shape;
    };
    // Up blocks take the previous output joined with a skip connection, so their input widths are
    // sums. In SD 1.x up_blocks.0.resnets.0 reads 64 + 64 = 128, up_blocks.1.resnets.2 reads 64 +
    // 32 = 96 and up_blocks.2.resnets.2 reads 32 + 32 = 64; in SDXL up_blocks.0.resnets.2 reads 96
    // + 64 = 160. The inner feed-forward width is four times the block width, 4 * 32 = 128, and
    // attn2 reads 192 inputs in SDXL because both text encoders are joined.
    const std::vector<Case> cases{
        // SD 1.x, widths [32, 64, 64]: the up path joins skip connections.
        {TinyArchitecture::sd15, true, "conv_in.weight", {32, 3, 3, 4}},
        {TinyArchitecture::sd15, true, "down_blocks.1.resnets.0.conv_shortcut.weight", {64, 32}},
        {TinyArchitecture::sd15, true, "down_blocks.1.downsample.weight", {64, 3, 3, 64}},
        {TinyArchitecture::sd15, true, "up_blocks.0.resnets.0.conv1.weight", {64, 3, 3, 128}},
        {TinyArchitecture::sd15, true, "up_blocks.0.upsample.weight", {64, 3, 3, 64}},
        {TinyArchitecture::sd15, true, "up_blocks.1.resnets.2.conv_shortcut.weight", {64, 96}},
        {TinyArchitecture::sd15, true, "up_blocks.2.resnets.0.conv_shortcut.weight", {32, 96}},
        {TinyArchitecture::sd15, true, "up_blocks.2.resnets.2.conv_shortcut.weight", {32, 64}},
        {TinyArchitecture::sd15, true, "up_blocks.2.attentions.2.proj_out.weight", {32, 32}},
        {TinyArchitecture::sd15,
         true,
         "down_blocks.0.attentions.1.transformer_blocks.0.linear1.weight",
         {128, 32}},
        {TinyArchitecture::sd15, true, "down_blocks.0.attentions.1.transformer_blocks.0.linear2.bias", {128}},
        {TinyArchitecture::sd15,
         true,
         "down_blocks.0.attentions.1.transformer_blocks.0.linear3.weight",
         {32, 128}},
        {TinyArchitecture::sd15, true, "mid_blocks.1.transformer_blocks.0.attn2.key_proj.weight", {64, 64}},
        {TinyArchitecture::sd15, true, "mid_blocks.2.time_emb_proj.weight", {64, 128}},
        {TinyArchitecture::sd15, true, "conv_out.weight", {4, 3, 3, 32}},
        // SDXL, widths [32, 64, 96], two text encoders of 64 and 128 joined.
        {TinyArchitecture::sdxl, true, "add_embedding.linear_1.weight", {128, 160}},
        {TinyArchitecture::sdxl,
         true,
         "mid_blocks.1.transformer_blocks.1.attn2.value_proj.weight",
         {96, 192}},
        {TinyArchitecture::sdxl,
         true,
         "down_blocks.2.attentions.0.transformer_blocks.1.attn1.out_proj.bias",
         {96}},
        {TinyArchitecture::sdxl, true, "up_blocks.0.resnets.2.conv_shortcut.weight", {96, 160}},
        {TinyArchitecture::sdxl, true, "up_blocks.1.attentions.0.proj_in.weight", {64, 64}},
        // Autoencoders: legacy attention names for SD 1.x, current ones for SDXL.
        {TinyArchitecture::sd15, false, "encoder.mid_blocks.1.query_proj.weight", {64, 64}},
        {TinyArchitecture::sd15, false, "decoder.mid_blocks.1.out_proj.bias", {64}},
        {TinyArchitecture::sd15, false, "encoder.down_blocks.2.resnets.0.conv_shortcut.weight", {64, 32}},
        {TinyArchitecture::sd15, false, "decoder.up_blocks.2.resnets.0.conv_shortcut.weight", {32, 64}},
        {TinyArchitecture::sd15, false, "decoder.up_blocks.2.resnets.1.conv1.weight", {32, 3, 3, 32}},
        {TinyArchitecture::sd15, false, "quant_proj.weight", {8, 8}},
        {TinyArchitecture::sd15, false, "post_quant_proj.weight", {4, 4}},
        {TinyArchitecture::sdxl, false, "encoder.mid_blocks.1.key_proj.weight", {64, 64}},
        {TinyArchitecture::sdxl, false, "encoder.conv_out.weight", {8, 3, 3, 64}},
        {TinyArchitecture::sdxl, false, "decoder.up_blocks.3.resnets.0.conv_shortcut.weight", {32, 64}},
    };
    for (const Case &c : cases) {
        const auto parameters = c.unet ? remappedUNet(c.architecture) : remappedAutoencoder(c.architecture);
        const auto found = parameters.find(c.path);
        // Stops before found is dereferenced, and names the path that is missing.
        ASSERT_NE(found, parameters.end()) << architectureName(c.architecture) << " " << c.path;
        EXPECT_EQ(found->second, c.shape) << architectureName(c.architecture) << " " << c.path;
    }

    // Block counts: no down block of the last level, no upsample on the shallowest up block,
    // and the decoder has one resnet more per block than the encoder.
    const auto sd15 = remappedUNet(TinyArchitecture::sd15);
    // Three levels, indexed 0 to 2. These absences mean something because the sibling keys
    // down_blocks.1.downsample.weight and up_blocks.0.upsample.weight, spelled the same way, are
    // found by the table above.
    EXPECT_FALSE(sd15.count("down_blocks.2.downsample.weight"));
    EXPECT_FALSE(sd15.count("up_blocks.2.upsample.weight"));
    // The deepest level has no attention in SD 1.x; it is block 2 on the way down and block 0 on
    // the way back, as up blocks count from the deepest.
    EXPECT_FALSE(sd15.count("down_blocks.2.attentions.0.norm.weight"));
    EXPECT_FALSE(sd15.count("up_blocks.0.attentions.0.norm.weight"));
    EXPECT_TRUE(sd15.count("up_blocks.0.resnets.2.conv1.weight"));
    EXPECT_FALSE(sd15.count("up_blocks.0.resnets.3.conv1.weight"));
    EXPECT_FALSE(sd15.count("add_embedding.linear_1.weight"));
    const auto vae = remappedAutoencoder(TinyArchitecture::sd15);
    // An encoder block has one resnet and a decoder block two, so index 1 is absent on one side
    // and present on the other.
    EXPECT_FALSE(vae.count("encoder.down_blocks.0.resnets.1.conv1.weight"));
    EXPECT_TRUE(vae.count("decoder.up_blocks.0.resnets.1.conv1.weight"));
    // With four levels the last index is 3 on both sides: the encoder does not shrink after its
    // deepest block, nor does the decoder enlarge after its shallowest.
    EXPECT_FALSE(vae.count("encoder.down_blocks.3.downsample.weight"));
    EXPECT_FALSE(vae.count("decoder.up_blocks.3.upsample.weight"));
}

TEST(TinyRepository, TokenizersReadOrdinaryPromptsWithoutDroppingUnits)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    writeTinyRepository(folder.path(), TinyArchitecture::sdxl, WeightFiles::fp16, 3);
    // Both tokenizer folders hold the same files, so loading the first one below speaks for the
    // second as well.
    EXPECT_EQ(readAll(folder.filePath("tokenizer/vocab.json")),
              readAll(folder.filePath("tokenizer_2/vocab.json")));
    EXPECT_EQ(readAll(folder.filePath("tokenizer/merges.txt")),
              readAll(folder.filePath("tokenizer_2/merges.txt")));

    auto loaded = loadTokenizer(fsPath(folder.filePath("tokenizer/vocab.json")),
                                fsPath(folder.filePath("tokenizer/merges.txt")));
    ASSERT_TRUE(loaded) << loaded.error().message().toStdString();
    // A reference into what loaded holds, so loaded has to stay alive for the rest of the test.
    const auto &tokenizer = *loaded.value();

    // The end token has the largest id, so pooling at the largest id finds it.
    const auto size = static_cast<std::int32_t>(tinyVocabulary().size());
    EXPECT_EQ(tokenizer.eosToken(), size - 1);
    EXPECT_EQ(tokenizer.bosToken(), size - 2);

    for (const std::string &word : tinyTokenizerWords()) {
        const auto ids = tokenizer.tokenize(word);
        // Start token, one unit, end token: each listed word must merge completely, and ids[1] is
        // the entry whose "</w>" marks the end of a word.
        ASSERT_EQ(ids.size(), 3u) << word;
        EXPECT_EQ(ids[1], tinyVocabulary().at(word + "</w>")) << word;
    }

    // ids includes the start and end tokens, which is the + 2 in the sums; an empty prompt gives
    // just those two.
    struct Case {
        const char *prompt;
        std::size_t ids;
    };
    const std::vector<Case> cases{
        {"A photo of an astronaut riding a horse on the moon", 11 + 2},
        {"blurry, low quality, watermark", 6 + 2},
        {"it's a cat's portrait in 4k!!", 11 + 2}, // it 's a cat 's portrait in 4 k ! !</w>
        {"", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokenizer.tokenize(c.prompt).size(), c.ids) << c.prompt;

    // Words outside the list fall into units the vocabulary holds: nothing is dropped.
    for (const std::string word : {"zebra", "xylophone", "qwerty", "~#@", "jazz", "quokka"}) {
        // Asks bpe directly, since its units are text and can be looked up one by one, so a
        // failure names the unit that the vocabulary lacks.
        for (const std::string &unit : tokenizer.bpe(word))
            EXPECT_TRUE(tokenizer.vocabulary().count(unit)) << word << ": " << unit;
    }
}
