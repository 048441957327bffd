/*
 * Loads tiny generated model repositories through the factory functions and checks the outcome:
 * which layers are quantised, what type the weights are held in, which generator interface a
 * pipeline offers and which error a failed load reports. The helpers turn a network into maps and
 * sets of dotted layer keys, so a quantised network can be compared with a plain one from the same
 * repository. The tests of weights go through build(), which reports a failed load and then
 * returns null. The test of kept weights depends on the order of its loads, since they share one
 * file on disk.
 */
#include "tests/nebulith/PipelineTestSupport.h"

#include "diffusion/nebulith/ModelContainer.h"
#include "diffusion/nebulith/ModelFactory.h"
#include "diffusion/nebulith/StableDiffusionXLPipeline.h"
#include "tensor/Linalg.h"
#include "tensor/PreparedWeights.h"
#include "tensor/nn/Layers.h"
#include "tensor/nn/MultiHeadAttention.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace vm;
using namespace vm::nebulith;
using namespace vm::test;
using vm::tensor::Dtype;

namespace {

// What kinds of layer a network holds, by dotted key.
std::map<std::string, std::string> layerKinds(const nn::Module &module)
{
    // An ordered map from key to type name, so comparing two networks' maps with == covers both
    // where the layers sit and what they are; the autoencoder check below relies on that.
    std::map<std::string, std::string> kinds;
    forEachLayer(module,
                 [&](const std::string &key, const nn::Module &layer) { kinds[key] = layer.typeName(); });
    return kinds;
}

// Gives an empty set when no layer is of this kind, which is how the tests state that a kind is
// absent.
std::set<std::string> keysOfKind(const std::map<std::string, std::string> &kinds, const std::string &kind)
{
    std::set<std::string> keys;
    for (const auto &[key, type] : kinds)
        if (type == kind)
            keys.insert(key);
    return keys;
}

// Every quantised linear layer of the module uses these settings; returns how many there are.
std::size_t expectQuantizedLinears(const nn::Module &module, int bits, int groupSize, const std::string &what)
{
    // The count tells the caller whether the expectations ran at all: a network without quantised
    // layers passes them without a single comparison. Callers expect more than zero, or exactly
    // zero where nothing may be quantised.
    std::size_t count = 0;
    forEachLayer(module, [&](const std::string &key, const nn::Module &layer) {
        if (const auto *q = dynamic_cast<const nn::QuantizedLinear *>(&layer)) {
            ++count;
            EXPECT_EQ(q->bits(), bits) << what << ": " << key;
            EXPECT_EQ(q->groupSize(), groupSize) << what << ": " << key;
            // Quantised weights are held as 32-bit unsigned words, and the UNet check further down
            // uses this same type to recognise and pass over them.
            EXPECT_EQ(q->weight.dtype(), Dtype::UInt32) << what << ": " << key;
        }
    });
    return count;
}

void expectParameterType(const nn::Module &module, Dtype dtype, const std::string &what)
{
    for (const auto &[key, value] : module.parameters())
        EXPECT_EQ(value.dtype(), dtype) << what << ": " << key;
}

// A failed load is recorded as a non-fatal failure and gives null, which the calling test can
// assert on. The keeper is handed on as it is and stays null for tests that do not look at kept
// weights.
std::shared_ptr<StableDiffusion> build(const TinyHubRepository &repository, LoadConfiguration load,
                                       tensor::PreparedWeightsWriter *keeper = nullptr)
{
    auto pipeline = stableDiffusionFactory(repository.configuration.architecture, *repository.hub,
                                           repository.configuration, load, keeper);
    // GoogleTest evaluates the streamed text just when the expectation fails, so error() is not
    // called on a result that holds a pipeline.
    EXPECT_TRUE(pipeline.hasValue()) << pipeline.error().message().toStdString();
    return pipeline.hasValue() ? *pipeline : nullptr;
}

// The fixed seed makes the latents of separate loads comparable value by value. A guidance weight
// of 3 is above 1, so the run is guided, and 8 by 8 latents fit the tiny UNets, whose sides must
// be divisible by 4.
EvaluateParameters oneStep()
{
    EvaluateParameters p;
    p.cfgWeight = 3.0f;
    p.steps = 1;
    p.latentSize = {8, 8};
    p.seed = 3;
    p.prompt = "a red car";
    return p;
}

} // namespace

// Each repository is loaded twice, plain and quantised, and the plain network supplies the
// expected keys. Apart from the two embedding names, no layer has to be listed here.
TEST(ModelFactory, QuantisationCoversTheTextEncodersLinearsAndTheUNetAtTheirWidths)
{
    for (const auto architecture : {TinyArchitecture::sdxl, TinyArchitecture::sd15}) {
        const bool xl = architecture == TinyArchitecture::sdxl;
        SCOPED_TRACE(xl ? "sdxl" : "sd15");
        const auto repository = makeTinyHubRepository(architecture);
        const auto plain = build(*repository, {.float16 = true, .quantize = false});
        const auto quantized = build(*repository, {.float16 = true, .quantize = true});
        ASSERT_TRUE(plain && quantized);

        // Raw pointers borrowed from the two pipelines, which have to stay alive until the loop
        // over these pairs has ended.
        std::vector<std::pair<const nn::Module *, const nn::Module *>> encoders{
            {plain->textEncoder().get(), quantized->textEncoder().get()}};
        if (xl) {
            auto *plainXL = dynamic_cast<StableDiffusionXL *>(plain.get());
            auto *quantizedXL = dynamic_cast<StableDiffusionXL *>(quantized.get());
            ASSERT_TRUE(plainXL && quantizedXL);
            encoders.emplace_back(plainXL->textEncoder2().get(), quantizedXL->textEncoder2().get());
        }
        for (const auto &[before, after] : encoders) {
            const auto plainKinds = layerKinds(*before);
            const auto kinds = layerKinds(*after);
            // Exactly the linear layers became 4-bit layers in groups of 64; the embeddings did not.
            EXPECT_EQ(keysOfKind(kinds, "QuantizedLinear"), keysOfKind(plainKinds, "Linear"));
            EXPECT_TRUE(keysOfKind(kinds, "Linear").empty());
            EXPECT_EQ(keysOfKind(kinds, "Embedding"),
                      (std::set<std::string>{"token_embedding", "position_embedding"}));
            EXPECT_TRUE(keysOfKind(kinds, "QuantizedEmbedding").empty());
            // Guards the comparison of linear keys above, which would also hold for two empty
            // sets.
            EXPECT_GT(expectQuantizedLinears(*after, 4, 64, "text encoder"), 0u);
        }

        // Every UNet layer with a quantised form (its linear layers) at 8 bits in groups of 32;
        // convolutions and normalisations stay.
        const auto plainUNet = layerKinds(*plain->unet());
        const auto unet = layerKinds(*quantized->unet());
        EXPECT_EQ(keysOfKind(unet, "QuantizedLinear"), keysOfKind(plainUNet, "Linear"));
        EXPECT_TRUE(keysOfKind(unet, "Linear").empty());
        EXPECT_EQ(keysOfKind(unet, "Conv2d"), keysOfKind(plainUNet, "Conv2d"));
        EXPECT_EQ(keysOfKind(unet, "GroupNorm"), keysOfKind(plainUNet, "GroupNorm"));
        EXPECT_GT(expectQuantizedLinears(*quantized->unet(), 8, 32, "UNet"), 0u);
        // What stays unquantised is held once, in float16, whatever the processor's products.
        // (Quantised layers keep their scales and offsets in float32.)
        for (const auto &[key, value] : quantized->unet()->parameters()) {
            // Three sorts of parameter are passed over: packed weights by their type, scales and
            // offsets by their names. A key ending in ".bias" does not end in ".biases", so an
            // ordinary bias is still expected in float16.
            if (value.dtype() != Dtype::UInt32 && !key.ends_with(".scales") && !key.ends_with(".biases")) {
                EXPECT_EQ(value.dtype(), Dtype::Float16) << key;
            }
        }

        // The autoencoder is untouched and float32.
        EXPECT_EQ(layerKinds(*quantized->autoencoder()), layerKinds(*plain->autoencoder()));
        // The zeros for bits and group size are compared with nothing as long as no quantised
        // layer is found; one that did turn up would fail those comparisons and be named by its
        // key.
        EXPECT_EQ(expectQuantizedLinears(*quantized->autoencoder(), 0, 0, "autoencoder"), 0u);
        expectParameterType(*quantized->autoencoder(), Dtype::Float32, "autoencoder");

        // The quantised pipeline still generates.
        auto *generator = dynamic_cast<TextToImageGenerator *>(quantized.get());
        ASSERT_NE(generator, nullptr);
        auto iterator = generator->generateLatents(oneStep());
        ASSERT_TRUE(iterator.hasValue()) << iterator.error().message().toStdString();
        const auto latents = (*iterator)->next();
        ASSERT_TRUE(latents.has_value());
        // One image of 8 by 8 latents with 4 channels: guidance adds work for the UNet, not rows
        // to what the iterator yields.
        EXPECT_EQ(latents->shape(), (tensor::Shape{1, 8, 8, 4}));
    }
}

// A load keeps the reordered weights in the repository's folder. The next load of the same files
// maps them from there (copies damaged in the file show in its result) and writes nothing; a load
// after a weights file changed makes them afresh and keeps those instead.
TEST(ModelFactory, KeptReorderedWeightsServeLaterLoadsOfTheSameFilesOnly)
{
    // The kept copies are tested where the processor multiplies bfloat16 natively; elsewhere the
    // test reports itself as skipped rather than passed.
    if (tensor::halfCompute() != tensor::HalfCompute::Native)
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    namespace fs = std::filesystem;
    for (const auto architecture : {TinyArchitecture::sd15, TinyArchitecture::sdxl}) {
        SCOPED_TRACE(architecture == TinyArchitecture::sdxl ? "sdxl" : "sd15");
        const auto repository = makeTinyHubRepository(architecture);
        const auto files = RepositoryFiles::locate(*repository->hub, repository->configuration);
        ASSERT_TRUE(files.hasValue());
        // Worked out once and used after all the loads below, so remade copies are expected to
        // replace the old file under the same name.
        const fs::path kept = preparedWeightsFile(*files);
        tensor::PreparedWeightsWriter keeper;
        // Loads the pipeline afresh and returns the latents of its first step, so the numbers show
        // which weights that load really used.
        const auto latents = [&] {
            const auto pipeline = build(*repository, {.float16 = true, .quantize = false}, &keeper);
            // The file's existence and write time are examined right after this lambda returns, so
            // the keeper has to be finished by then.
            keeper.wait();
            auto iterator = dynamic_cast<TextToImageGenerator &>(*pipeline).generateLatents(oneStep());
            EXPECT_TRUE(iterator.hasValue());
            return iterator.hasValue() ? (*iterator)->next()->toVector<float>() : std::vector<float>();
        };
        const auto reference = latents();
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(latents(), reference);

        // Every copy's bytes overwritten, the header left as it was (the first copy's offset
        // follows the magic, the identity, two counts, a count and the first layout).
        std::string bytes;
        {
            std::ifstream in(kept, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        // Copies eight bytes out instead of casting the pointer, as these numbers follow texts of
        // varying length and may be unaligned.
        const auto numberAt = [&](std::size_t at) {
            std::uint64_t value = 0;
            std::memcpy(&value, bytes.data() + at, sizeof value);
            return value;
        };
        // The 40 bytes are the 8-byte magic, the 8-byte length of the identity and the three
        // 8-byte counts behind it. With an identity of 100 bytes the first layout's length is at
        // 140; with a layout of 20 bytes the first copy's offset is then read at 140 + 8 + 20 =
        // 168.
        const std::size_t layout = 40 + numberAt(8);
        const std::size_t first = numberAt(layout + 8 + numberAt(layout));
        // An offset beyond the end would make the fill below start past its own end.
        ASSERT_LT(first, bytes.size());
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), '\x3f');
        // The unnamed stream is closed at the end of this statement, so the damaged bytes are
        // written out before the write time is read.
        std::ofstream(kept, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        const auto damagedAt = fs::last_write_time(kept);
        // The header still matches the weights files, so the damaged copies are served. Different
        // latents prove that they were read from this file, and the unchanged write time proves
        // that the load wrote nothing.
        EXPECT_NE(latents(), reference);
        EXPECT_EQ(fs::last_write_time(kept), damagedAt);

        // The UNet's weights file changed (its time moved on): the kept copies are not served.
        const fs::path unet = files->folder / files->files.at(FileKey::unetWeights);
        // The time moves but the weights stay the same, so copies made afresh have to lead back to
        // the reference. A whole hour is well beyond the resolution of file times.
        fs::last_write_time(unet, fs::last_write_time(unet) + std::chrono::hours(1));
        EXPECT_EQ(latents(), reference);
        EXPECT_NE(fs::last_write_time(kept), damagedAt);
        // The rewritten file now serves this load, which shows that the damage is gone from it.
        EXPECT_EQ(latents(), reference);
    }
}

TEST(ModelFactory, WithoutQuantisationNothingIsQuantisedAndTheTypeFollowsTheLoadConfiguration)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sdxl);
    for (const bool float16 : {false, true}) {
        SCOPED_TRACE(float16 ? "float16" : "float32");
        const auto pipeline = build(*repository, {.float16 = float16, .quantize = false});
        ASSERT_TRUE(pipeline);
        auto *xl = dynamic_cast<StableDiffusionXL *>(pipeline.get());
        ASSERT_NE(xl, nullptr);
        // Half-precision weights are held in the type the products run in here, except that with
        // native bfloat16 products the networks keep the file's (float16) weights and their
        // layers run on prepared bfloat16 copies of them (the text encoders' embedding tables
        // widened to float32).
        const Dtype dtype = float16 ? tensor::halfPrecisionWeightType() : Dtype::Float32;
        const bool asStored = float16 && tensor::halfCompute() == tensor::HalfCompute::Native;
        // The pipeline reports the type its products run in, even where the networks' parameters
        // are held in another one.
        EXPECT_EQ(pipeline->dtype(), dtype);
        for (const nn::Module *module : {static_cast<const nn::Module *>(xl->unet().get()),
                                         static_cast<const nn::Module *>(xl->textEncoder().get()),
                                         static_cast<const nn::Module *>(xl->textEncoder2().get())}) {
            const auto kinds = layerKinds(*module);
            EXPECT_TRUE(keysOfKind(kinds, "QuantizedLinear").empty());
            EXPECT_TRUE(keysOfKind(kinds, "QuantizedEmbedding").empty());
            for (const auto &[key, value] : module->parameters()) {
                // With stored weights kept, "token_embedding.weight" is expected in float32 and a
                // key without that ending in float16. Without them, a single type holds for all
                // parameters, whatever the key.
                const Dtype expected = !asStored                           ? dtype
                                       : key.ends_with("embedding.weight") ? Dtype::Float32
                                                                           : Dtype::Float16;
                EXPECT_EQ(value.dtype(), expected) << module->typeName() << ": " << key;
            }
        }
        // Every product of the UNet runs as the load configuration says (joined input projections
        // as one product, on their joined weights).
        const bool halfProducts = float16 && tensor::halfCompute() != tensor::HalfCompute::Float32;
        // Joined projections are collected in a pass of their own, so the second pass knows them
        // all whatever order the layers are visited in. Their product runs on the joined weight,
        // so their separate weights say nothing about how it is computed.
        std::set<const nn::Module *> joined;
        forEachLayer(*xl->unet(), [&](const std::string &key, const nn::Module &layer) {
            if (const auto *attention = dynamic_cast<const nn::MultiHeadAttention *>(&layer);
                attention && attention->inputProjectionsJoined()) {
                EXPECT_EQ(tensor::asksHalfProducts(attention->joinedWeight()), halfProducts) << key;
                joined.insert({attention->queryProjection.get(), attention->keyProjection.get(),
                               attention->valueProjection.get()});
            }
        });
        forEachLayer(*xl->unet(), [&](const std::string &key, const nn::Module &layer) {
            const auto *linear = dynamic_cast<const nn::Linear *>(&layer);
            const auto *conv = dynamic_cast<const nn::Conv2d *>(&layer);
            // A joined projection falls through to the other branch, where the convolution pointer
            // is null, and so is not checked here.
            if (linear && !joined.contains(linear)) {
                EXPECT_EQ(tensor::asksHalfProducts(linear->weight), halfProducts) << key;
            } else if (conv) {
                EXPECT_EQ(tensor::asksHalfProducts(conv->weight), halfProducts) << key;
            }
        });
        expectParameterType(*xl->autoencoder(), Dtype::Float32, "autoencoder");
    }
}

TEST(ModelFactory, OneWeightCopyKeepsTheHalfPrecisionWeightsInFloat16)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
    // With a single weight copy the expected type no longer depends on the processor, and the
    // embedding tables stay in float16 too.
    const auto pipeline = build(*repository, {.float16 = true, .quantize = false, .oneWeightCopy = true});
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->dtype(), Dtype::Float16);
    expectParameterType(*pipeline->unet(), Dtype::Float16, "UNet");
    expectParameterType(*pipeline->textEncoder(), Dtype::Float16, "text encoder");
}

TEST(ModelFactory, GeneratorsAreOfTheKindTheArchitectureOffers)
{
    const auto sd15 = makeTinyHubRepository(TinyArchitecture::sd15);
    const auto sdxl = makeTinyHubRepository(TinyArchitecture::sdxl);
    const LoadConfiguration load{.float16 = true, .quantize = false};

    const auto text = textToImageGenerator(*sd15->hub, sd15->configuration, load);
    ASSERT_TRUE(text.hasValue()) << text.error().message().toStdString();
    EXPECT_NE(dynamic_cast<StableDiffusionBase *>(text->get()), nullptr);
    // A 1.x pipeline loads, and is then no image-to-image generator.
    const auto edit = imageToImageGenerator(*sd15->hub, sd15->configuration, load);
    ASSERT_TRUE(edit.hasValue()) << edit.error().message().toStdString();
    // A result that holds a null generator means that the load succeeded but the pipeline lacks
    // the interface; an error is kept for loads that fail.
    EXPECT_EQ(*edit, nullptr);
    const auto xlEdit = imageToImageGenerator(*sdxl->hub, sdxl->configuration, load);
    ASSERT_TRUE(xlEdit.hasValue()) << xlEdit.error().message().toStdString();
    EXPECT_NE(dynamic_cast<StableDiffusionXL *>(xlEdit->get()), nullptr);

    // The engines' factory follows each configuration's architecture.
    const PipelineFactory factory = defaultPipelineFactory();
    const auto fromXL = factory(*sdxl->hub, sdxl->configuration, load);
    ASSERT_TRUE(fromXL.hasValue());
    EXPECT_NE(std::dynamic_pointer_cast<StableDiffusionXL>(*fromXL), nullptr);
    const auto from15 = factory(*sd15->hub, sd15->configuration, load);
    ASSERT_TRUE(from15.hasValue());
    EXPECT_NE(std::dynamic_pointer_cast<StableDiffusionBase>(*from15), nullptr);

    // Through a model container, as the editing engine asks for it.
    const PipelineSource source{HubClient::Options{.endpoint = {}, .downloadRoot = sd15->root.path()},
                                factory};
    // The container turns the null generator seen above into an error of its own, with the
    // operation and the model in its sentence.
    const auto container = createImageToImageGenerator(sd15->configuration, load, source);
    ASSERT_FALSE(container.hasValue());
    EXPECT_EQ(
        message(container.error()).toStdString(),
        "Unable to create a ImageToImageGenerator with model ID 'tiny/sd15'. The model may not support this "
        "operation type.");
    // The same configuration and source succeed here, so the refusal above came from the operation
    // and not from the load.
    EXPECT_TRUE(createTextToImageGenerator(sd15->configuration, load, source).hasValue());
}

TEST(ModelFactory, ALoadingFailurePassesThroughWithItsOwnSentence)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sdxl);
    std::filesystem::remove(repository->file("text_encoder_2/model.fp16.safetensors"));
    // Loading the damaged part directly yields the expected error, so the test compares sentences
    // without spelling one out.
    const auto expected =
        loadTextEncoder(*repository->hub, repository->configuration, FileKey::textEncoderConfig2,
                        FileKey::textEncoderWeights2, Dtype::Float16);
    ASSERT_FALSE(expected.hasValue());

    // The quantising path has to report the failure in the same words as the plain one.
    for (const bool quantize : {false, true}) {
        const auto pipeline =
            stableDiffusionFactory(Architecture::stableDiffusionXL, *repository->hub,
                                   repository->configuration, {.float16 = true, .quantize = quantize});
        ASSERT_FALSE(pipeline.hasValue());
        EXPECT_EQ(pipeline.error().message(), expected.error().message());
    }

    const PipelineSource source{HubClient::Options{.endpoint = {}, .downloadRoot = repository->root.path()},
                                defaultPipelineFactory()};
    // Here the container must hand on the loader's sentence instead of its general one about an
    // unsupported operation.
    const auto container = createTextToImageGenerator(repository->configuration, {}, source);
    ASSERT_FALSE(container.hasValue());
    EXPECT_EQ(message(container.error()), expected.error().message());
}
