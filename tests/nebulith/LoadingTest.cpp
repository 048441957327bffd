/*
 * These tests load tiny generated model repositories from disk and check the networks and
 * tokenizers that come out. A typical test builds a repository, may damage or rewrite one of its
 * files, calls a loader, then compares the parameters with the file's tensors or inspects the
 * error's kind and message. The helpers at the top serve that path: they index parameters by key,
 * compare arrays, and rewrite weights or text files in place. Edits to a file must come before the
 * load that should see them, and the half-compute mode, which outlives a single call, is put back
 * when the test that sets it ends.
 */
#include "tests/nebulith/PipelineTestSupport.h"

#include "diffusion/nebulith/WeightLoading.h"
#include "tensor/Linalg.h"
#include "tensor/Ops.h"
#include "tensor/Safetensors.h"

#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

using namespace vm;
using namespace vm::nebulith;
using namespace vm::test;
using vm::tensor::Array;
using vm::tensor::Dtype;

namespace {

// Collects the parameters in a map so that tests can look one up with at(), which throws, and so
// fails the test, when a key is absent. Should a key occur twice, emplace keeps the first value.
std::map<std::string, Array> parametersOf(const nn::Module &module)
{
    std::map<std::string, Array> out;
    for (const auto &[key, value] : module.parameters())
        out.emplace(key, value);
    return out;
}

// Every parameter holds a value of its own from the file (the placeholders the networks are
// built with are broadcast views, never contiguous) in the expected element type.
void expectLoaded(const nn::Module &module, Dtype dtype, const std::string &what)
{
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on. The
    // emptiness check matters because the loop below would pass without checking a single value on
    // a module that has no parameters.
    const auto parameters = module.parameters();
    ASSERT_FALSE(parameters.empty()) << what;
    for (const auto &[key, value] : parameters) {
        EXPECT_TRUE(value.isContiguous()) << what << ": " << key << " kept its initial value";
        EXPECT_EQ(value.dtype(), dtype) << what << ": " << key;
    }
}

// Shape and type are compared first, so arrays that differ there are unequal without their values
// being read. The values are then compared as float32, which represents float16 and bfloat16
// numbers exactly, so widening hides no difference. Being a float comparison, it treats a NaN as
// unequal to itself.
bool bitwiseEqual(const Array &a, const Array &b)
{
    return a.shape() == b.shape() && a.dtype() == b.dtype() &&
           tensor::copy(a).astype(Dtype::Float32).toVector<float>() ==
               tensor::copy(b).astype(Dtype::Float32).toVector<float>();
}

// Rewrites a weights file with `edit` applied to its tensors (copied first: the file is mapped).
void rewriteWeights(const std::filesystem::path &path,
                    const std::function<void(std::map<std::string, Array> &)> &edit)
{
    // The order is read, copy, edit, remove, save. The copies must own their data before the file
    // they were read from goes away, and the edit works on the file's own tensor names, before the
    // loaders rename them.
    std::map<std::string, Array> tensors;
    for (const auto &[name, value] : tensor::loadSafetensors(path).tensors)
        tensors.emplace(name, tensor::copy(value));
    edit(tensors);
    // Removing the file first means the new one is created afresh under the same path. On POSIX
    // systems a mapping that is still open keeps the old contents, whereas writing over the file
    // in place would change them.
    std::filesystem::remove(path);
    tensor::saveSafetensors(path, tensors);
}

// Replaces a file or creates it along with its folders. It returns void because ASSERT_TRUE needs
// that. The text goes out byte for byte, as no QIODevice::Text flag is given, so "\r\n" in a test
// string reaches the file unchanged. The file is flushed and closed when the QFile goes out of
// scope.
void writeFile(const std::filesystem::path &path, const std::string &text)
{
    std::filesystem::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

} // namespace

// Loads each network of each repository and checks it twice: expectLoaded covers the whole
// parameter list for type and layout, then a few chosen keys are compared with tensors read
// straight from the file.
TEST(WeightLoading, TinyRepositoriesLoadEveryParameterInTheRequestedType)
{
    struct Case {
        TinyArchitecture architecture;
        WeightVariant files;
        Dtype dtype;
    };
    // The four rows cover both directions of conversion and both cases without one. The fp16 files
    // hold float16 and the standard files float32, so row two narrows, row three widens, and rows
    // one and four ask for the type already stored.
    const Case cases[] = {
        {TinyArchitecture::sd15, WeightVariant::fp16, Dtype::Float16},
        {TinyArchitecture::sd15, WeightVariant::standard, Dtype::Float16},
        {TinyArchitecture::sdxl, WeightVariant::fp16, Dtype::Float32},
        {TinyArchitecture::sdxl, WeightVariant::standard, Dtype::Float32},
    };
    for (const Case &c : cases) {
        const bool xl = c.architecture == TinyArchitecture::sdxl;
        SCOPED_TRACE(std::string(xl ? "sdxl" : "sd15") +
                     (c.files == WeightVariant::fp16 ? " fp16" : " standard") +
                     (c.dtype == Dtype::Float16 ? " as float16" : " as float32"));
        // The hub and configuration below are references into this object, so it has to stay alive
        // for the whole pass.
        const auto repository = makeTinyHubRepository(c.architecture, c.files);
        const auto &hub = *repository->hub;
        const auto &configuration = repository->configuration;

        const auto unet = loadUNet(hub, configuration, c.dtype);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(unet.hasValue()) << unet.error().message().toStdString();
        expectLoaded(**unet, c.dtype, "UNet");
        const auto encoder = loadTextEncoder(hub, configuration, FileKey::textEncoderConfig,
                                             FileKey::textEncoderWeights, c.dtype);
        ASSERT_TRUE(encoder.hasValue()) << encoder.error().message().toStdString();
        expectLoaded(**encoder, c.dtype, "text encoder");
        // The pipelines always ask for float32 here; whatever is asked is what comes out.
        const auto autoencoder = loadAutoencoder(hub, configuration, Dtype::Float32);
        ASSERT_TRUE(autoencoder.hasValue()) << autoencoder.error().message().toStdString();
        expectLoaded(**autoencoder, Dtype::Float32, "autoencoder");
        // The second encoder and tokenizer are loaded for the sdxl rows only; a 1.x configuration
        // maps no files for them, and asking would be an error.
        if (xl) {
            const auto encoder2 = loadTextEncoder(hub, configuration, FileKey::textEncoderConfig2,
                                                  FileKey::textEncoderWeights2, c.dtype);
            ASSERT_TRUE(encoder2.hasValue()) << encoder2.error().message().toStdString();
            expectLoaded(**encoder2, c.dtype, "second text encoder");
            ASSERT_TRUE((*encoder2)->textProjection);
            const auto tokenizer2 =
                loadTokenizer(hub, configuration, FileKey::tokenizerVocabulary2, FileKey::tokenizerMerges2);
            ASSERT_TRUE(tokenizer2.hasValue()) << tokenizer2.error().message().toStdString();
        }
        const auto tokenizer =
            loadTokenizer(hub, configuration, FileKey::tokenizerVocabulary, FileKey::tokenizerMerges);
        ASSERT_TRUE(tokenizer.hasValue()) << tokenizer.error().message().toStdString();
        EXPECT_EQ((*tokenizer)->tokenize("a cat").size(), 4u);

        // Values arrive converted, remapped and reshaped: the file's tensor in the requested type.
        const auto weights = [&](const std::string &relative) {
            return tensor::loadSafetensors(repository->file(relative)).tensors;
        };
        // The suffix selects the same variant the loaders read, so the comparison uses the very
        // tensors the networks were built from.
        const std::string suffix = c.files == WeightVariant::fp16 ? ".fp16.safetensors" : ".safetensors";
        const auto unetFile = weights("unet/diffusion_pytorch_model" + suffix);
        const auto unetParameters = parametersOf(**unet);
        // The file stores convolution weights as (out, in, height, width) and the network wants
        // channels last, so axes {0, 2, 3, 1} turn a (32, 4, 3, 3) kernel into (32, 3, 3, 4).
        EXPECT_TRUE(
            bitwiseEqual(unetParameters.at("conv_in.weight"),
                         tensor::transpose(unetFile.at("conv_in.weight").astype(c.dtype), {0, 2, 3, 1})));
        // This weight is renamed without being reshaped: mid_block.attentions.0 becomes
        // mid_blocks.1 and to_q becomes query_proj. A matrix that was transposed by mistake would
        // fail the comparison.
        EXPECT_TRUE(bitwiseEqual(
            unetParameters.at("mid_blocks.1.transformer_blocks.0.attn1.query_proj.weight"),
            unetFile.at("mid_block.attentions.0.transformer_blocks.0.attn1.to_q.weight").astype(c.dtype)));
        const auto encoderFile = weights("text_encoder/model" + suffix);
        EXPECT_TRUE(
            bitwiseEqual(parametersOf(**encoder).at("token_embedding.weight"),
                         encoderFile.at("text_model.embeddings.token_embedding.weight").astype(c.dtype)));
        const auto vaeFile = weights("vae/diffusion_pytorch_model" + suffix);
        // Squeezing drops the axes of length one, which leaves the file's convolution kernel as
        // the plain matrix that the projection holds.
        EXPECT_TRUE(
            bitwiseEqual(parametersOf(**autoencoder).at("post_quant_proj.weight"),
                         tensor::squeeze(vaeFile.at("post_quant_conv.weight").astype(Dtype::Float32))));
    }
}

// With native bfloat16 products, networks asked for in bfloat16 keep the file's weights where they
// lie and mark them for bfloat16 products (the text encoder's float16 embedding tables are widened:
// its hidden states take their type); what they compute stays within the bfloat16 rounding of the
// float32 networks.
TEST(WeightLoading, NativeBFloat16NetworksKeepTheFilesWeightsAndMarkThemForBFloat16Products)
{
    if (!tensor::nativeHalfComputeAvailable())
        GTEST_SKIP() << "this processor has no native bfloat16 products (AVX512-BF16 or AMX-BF16)";
    // The destructor resets the mode on every way out of the test, including the early return of a
    // failed ASSERT, so that later tests in the process do not run in the mode chosen here.
    struct Restore {
        ~Restore() { tensor::resetHalfCompute(); }
    } restore;
    for (const WeightVariant files : {WeightVariant::standard, WeightVariant::fp16}) {
        const bool half = files == WeightVariant::fp16;
        SCOPED_TRACE(half ? "fp16 files" : "float32 files");
        const auto repository = makeTinyHubRepository(TinyArchitecture::sd15, files);
        const auto &hub = *repository->hub;
        const auto &configuration = repository->configuration;
        const std::string suffix = half ? ".fp16.safetensors" : ".safetensors";
        const auto unetFile =
            tensor::loadSafetensors(repository->file("unet/diffusion_pytorch_model" + suffix)).tensors;
        // The type expected of the parameters is the file's, although the load below asks for
        // bfloat16.
        const Dtype stored = half ? Dtype::Float16 : Dtype::Float32;

        // The mode is set before loading and again on each pass, since the end of the previous
        // pass leaves it at Float32.
        ASSERT_TRUE(tensor::setHalfCompute(tensor::HalfCompute::Native));
        const auto unet = loadUNet(hub, configuration, Dtype::BFloat16);
        ASSERT_TRUE(unet.hasValue()) << unet.error().message().toStdString();
        const auto parameters = parametersOf(**unet);
        for (const auto &[key, value] : parameters)
            EXPECT_EQ(value.dtype(), stored) << key;
        // A convolution weight is a channels-last view of the file's tensor, not a copy.
        const Array convIn = parameters.at("conv_in.weight");
        // This is the opposite of what expectLoaded demands: the transposed view keeps the file's
        // element order, so its strides are not those of a packed array. Both sides are packed
        // before the values are compared.
        EXPECT_FALSE(convIn.isContiguous());
        EXPECT_TRUE(
            bitwiseEqual(tensor::contiguous(convIn),
                         tensor::contiguous(tensor::transpose(unetFile.at("conv_in.weight"), {0, 2, 3, 1}))));
        EXPECT_TRUE(tensor::asksHalfProducts(convIn));
        EXPECT_TRUE(tensor::asksHalfProducts(parameters.at("time_embedding.linear_1.weight")));

        const auto encoder = loadTextEncoder(hub, configuration, FileKey::textEncoderConfig,
                                             FileKey::textEncoderWeights, Dtype::BFloat16);
        ASSERT_TRUE(encoder.hasValue()) << encoder.error().message().toStdString();
        // The suffix test picks out the embedding tables, such as token_embedding.weight. Only the
        // fp16 pass can tell the two branches apart: with standard files the stored type is
        // Float32 as well.
        for (const auto &[key, value] : parametersOf(**encoder))
            EXPECT_EQ(value.dtype(), key.ends_with("embedding.weight") ? Dtype::Float32 : stored) << key;
        // Eight ids form two sequences of four tokens. The same array goes through both encoders,
        // so the results differ only by the way they are computed.
        const Array ids = tensor::Array::fromVector<std::int32_t>({0, 5, 9, 3, 1, 2, 7, 4}, {2, 4});
        const auto native = (**encoder)(ids);
        ASSERT_TRUE(native.hasValue());
        EXPECT_EQ(native->lastHiddenState.dtype(), Dtype::Float32);

        // The native result has been obtained by now, so the mode can change. The reference
        // encoder is loaded anew, after the switch, with float32 weights from the same files.
        ASSERT_TRUE(tensor::setHalfCompute(tensor::HalfCompute::Float32));
        const auto reference = loadTextEncoder(hub, configuration, FileKey::textEncoderConfig,
                                               FileKey::textEncoderWeights, Dtype::Float32);
        ASSERT_TRUE(reference.hasValue());
        const auto expected = (**reference)(ids);
        ASSERT_TRUE(expected.hasValue());
        const auto got = native->lastHiddenState.astype(Dtype::Float32).toVector<float>();
        const auto want = expected->lastHiddenState.toVector<float>();
        ASSERT_EQ(got.size(), want.size());
        // The largest deviation is measured against the largest magnitude in the reference, not
        // element by element, so values near zero do not fail over a tiny absolute difference. If
        // the reference peaks at 4.0, each element may be off by up to 0.12.
        double largest = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            largest = std::max(largest, std::fabs(static_cast<double>(want[i])));
            worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
        }
        EXPECT_LE(worst, 3e-2 * largest);
    }
}

TEST(WeightLoading, TensorsThatDoNotFitAreLoadingErrorsNamingTheKey)
{
    using Edit = std::function<void(std::map<std::string, Array> &)>;
    // Each case damages one tensor of one file, and the file also decides which loader is run.
    struct Case {
        std::string what;
        std::string file;
        Edit edit;
        std::vector<std::string> named; // texts the message must hold
    };
    const std::string unetFile = "unet/diffusion_pytorch_model.fp16.safetensors";
    const std::string vaeFile = "vae/diffusion_pytorch_model.fp16.safetensors";
    const std::string encoderFile = "text_encoder/model.fp16.safetensors";
    const std::vector<Case> cases{
        {"a convolution with another kernel",
         unetFile,
         [](auto &t) {
             // The shapes in the message are those after the move to channels last: the (32, 4, 1,
             // 1) tensor is reported as (32, 1, 1, 4) against the expected (32, 3, 3, 4).
             t["conv_in.weight"] = tensor::zeros({32, 4, 1, 1}, Dtype::Float16);
         },
         {"\u201Cconv_in.weight\u201D", "(32, 1, 1, 4)", "(32, 3, 3, 4)"}},
        {"a missing attention projection",
         unetFile,
         [](auto &t) { t.erase("mid_block.attentions.0.transformer_blocks.0.attn2.to_k.weight"); },
         {"\u201Cmid_blocks.1.transformer_blocks.0.attn2.key_proj.weight\u201D", "received no value"}},
        {"a renamed tensor",
         unetFile,
         [](auto &t) {
             // The array is copied out of the map before erase, because at() returns a reference
             // that erase would leave dangling. The unknown new name is ignored by the loader, so
             // the error is about the parameter left without a value.
             auto value = t.at("down_blocks.1.downsamplers.0.conv.weight");
             t.erase("down_blocks.1.downsamplers.0.conv.weight");
             t["down_blocks.1.downsampler.conv.weight"] = value;
         },
         {"\u201Cdown_blocks.1.downsample.weight\u201D", "received no value"}},
        {"a feed-forward projection that cannot be halved",
         unetFile,
         [](auto &t) {
             // With 511 rows the tensor has no two equal halves. The message quotes the file's key
             // here, not a parameter's.
             t["down_blocks.1.attentions.0.transformer_blocks.0.ff.net.0.proj.weight"] =
                 tensor::zeros({511, 64}, Dtype::Float16);
         },
         {"\u201Cdown_blocks.1.attentions.0.transformer_blocks.0.ff.net.0.proj.weight\u201D"}},
        {"a missing final norm",
         encoderFile,
         [](auto &t) { t.erase("text_model.final_layer_norm.bias"); },
         {"\u201Cfinal_layer_norm.bias\u201D", "text encoder"}},
        {"a legacy attention weight of the wrong width",
         vaeFile,
         [](auto &t) {
             // The message must give both names, the parameter value_proj and the older file key
             // value it was taken from, so that the tensor can be found in the file.
             t["decoder.mid_block.attentions.0.value.weight"] = tensor::zeros({64, 32}, Dtype::Float16);
         },
         {"\u201Cdecoder.mid_blocks.1.value_proj.weight\u201D",
          "from \u201Cdecoder.mid_block.attentions.0.value.weight", "autoencoder"}},
    };
    // A fresh repository for each case keeps one edit from showing up in the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
        rewriteWeights(repository->file(c.file), c.edit);
        const auto &hub = *repository->hub;
        const auto &configuration = repository->configuration;
        // The error is copied out of the result, whose scope ends with its if statement. It stays
        // empty when the load succeeds, which the assertion after the branches turns into a
        // failure.
        std::optional<WeightLoadingError> error;
        if (c.file == unetFile) {
            if (auto loaded = loadUNet(hub, configuration, Dtype::Float16); !loaded)
                error = loaded.error();
        } else if (c.file == vaeFile) {
            if (auto loaded = loadAutoencoder(hub, configuration, Dtype::Float32); !loaded)
                error = loaded.error();
        } else if (auto loaded = loadTextEncoder(hub, configuration, FileKey::textEncoderConfig,
                                                 FileKey::textEncoderWeights, Dtype::Float16);
                   !loaded) {
            error = loaded.error();
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind, WeightLoadingError::Kind::weightsDoNotFit);
        const std::string message = error->message().toStdString();
        for (const std::string &text : c.named)
            EXPECT_NE(message.find(text), std::string::npos) << message;
        // Besides the key, the message must hold the full path of the weights file, whichever
        // loader produced it.
        EXPECT_NE(message.find(repository->file(c.file).string()), std::string::npos) << message;
    }

    // Tensors that name no parameter are left out, as are the position ids.
    const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
    // The added tensor matches no parameter, and the load must still succeed. This is the
    // counterpart of the cases above, where a parameter lacks its tensor.
    rewriteWeights(repository->file(encoderFile), [](auto &t) {
        t["text_model.unused_head.weight"] = tensor::zeros({3, 3}, Dtype::Float16);
    });
    EXPECT_TRUE(loadTextEncoder(*repository->hub, repository->configuration, FileKey::textEncoderConfig,
                                FileKey::textEncoderWeights, Dtype::Float16)
                    .hasValue());
}

TEST(WeightLoading, LoadedWeightsKeepTheirValuesWhenTheFileIsReplaced)
{
    // Weights already in the requested type may be used where they lie in the file; a download
    // that replaces the file must not change a model that is running.
    const std::string file = "unet/diffusion_pytorch_model.safetensors";
    // The standard file holds float32, so the first pass needs no conversion and can share the
    // file's memory, while the second has to convert to float16.
    for (const Dtype dtype : {Dtype::Float32, Dtype::Float16}) {
        SCOPED_TRACE(std::string(tensor::dtypeName(dtype)));
        const auto repository = makeTinyHubRepository(TinyArchitecture::sd15, WeightVariant::standard);
        const auto unet = loadUNet(*repository->hub, repository->configuration, dtype);
        ASSERT_TRUE(unet.hasValue()) << unet.error().message().toStdString();
        // The snapshot must be deep copies. Arrays that merely shared the model's storage would
        // change along with it, and the comparison would pass whatever happened.
        std::map<std::string, Array> before;
        for (const auto &[key, value] : parametersOf(**unet))
            before.emplace(key, tensor::copy(value));

        // The zeros keep each tensor's name, shape and type, so the new file is just as loadable
        // as the old one and differs in its values alone.
        rewriteWeights(repository->file(file), [](auto &tensors) {
            for (auto &[name, value] : tensors)
                value = tensor::zeros(value.shape(), value.dtype());
        });
        const auto after = parametersOf(**unet);
        // Equal sizes together with at() for each old key show that the two sets of keys are the
        // same.
        ASSERT_EQ(after.size(), before.size());
        for (const auto &[key, value] : before)
            EXPECT_TRUE(bitwiseEqual(after.at(key), value)) << key;
        // And a load of the new file sees the new values.
        const auto reloaded = loadUNet(*repository->hub, repository->configuration, dtype);
        ASSERT_TRUE(reloaded.hasValue()) << reloaded.error().message().toStdString();
        // The expected zeros take their shape from the loaded parameter, which is already channels
        // last, not from the file's tensor.
        EXPECT_TRUE(bitwiseEqual(parametersOf(**reloaded).at("conv_in.weight"),
                                 tensor::zeros(before.at("conv_in.weight").shape(), dtype)));
    }
}

TEST(WeightLoading, UnreadableFilesAndConfigurationsAreLoadingErrors)
{
    using Kind = WeightLoadingError::Kind;
    struct Case {
        std::string what;
        std::function<void(const TinyHubRepository &)> damage;
        Kind kind;
        std::string named;
    };
    // The kinds separate the stage that failed: a missing configuration file is unreadableFile,
    // one that is present but unusable is configuration, and a weights file that is missing or cut
    // short is unreadableWeights.
    const std::vector<Case> cases{
        {"no configuration file", [](const auto &r) { std::filesystem::remove(r.file("unet/config.json")); },
         Kind::unreadableFile, "unet/config.json"},
        {"a configuration that is not JSON",
         [](const auto &r) { writeFile(r.file("unet/config.json"), "{unet"); }, Kind::configuration,
         "unet/config.json"},
        {"a configuration the network cannot be built from",
         [](const auto &r) {
             Json config = tinyUNetConfig(TinyArchitecture::sd15);
             // The text remains valid JSON, so parsing succeeds and the refusal has to come from
             // building the network.
             config["layers_per_block"] = Json::array({1, 2, 3, 4, 5});
             writeFile(r.file("unet/config.json"), config.dump());
         },
         Kind::configuration, "unet/config.json"},
        {"no weights file",
         [](const auto &r) {
             std::filesystem::remove(r.file("unet/diffusion_pytorch_model.fp16.safetensors"));
         },
         Kind::unreadableWeights, "unet/diffusion_pytorch_model.fp16.safetensors"},
        {"a truncated weights file",
         [](const auto &r) {
             const auto path = r.file("unet/diffusion_pytorch_model.fp16.safetensors");
             // Half of the bytes are cut off while the file itself stays in place, so checking
             // that it exists would not be enough to catch this.
             std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         },
         Kind::unreadableWeights, "unet/diffusion_pytorch_model.fp16.safetensors"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
        // The damage is done after the repository is built and before the load, which must then
        // fail with an error value rather than a crash or a half-filled network.
        c.damage(*repository);
        const auto loaded = loadUNet(*repository->hub, repository->configuration, Dtype::Float16);
        ASSERT_FALSE(loaded.hasValue());
        EXPECT_EQ(loaded.error().kind, c.kind) << loaded.error().message().toStdString();
        EXPECT_NE(loaded.error().message().toStdString().find(c.named), std::string::npos)
            << loaded.error().message().toStdString();
    }
}

TEST(WeightLoading, FileURLJoinsTheLocalFolderWithTheMappedPath)
{
    const auto repository = makeTinyHubRepository(TinyArchitecture::sd15);
    // A key is looked up in the configuration's file map and joined to the repository's local
    // folder. The default tiny repository uses the fp16 variant, hence the file name expected
    // below.
    const auto url = fileURL(*repository->hub, repository->configuration, FileKey::unetWeights);
    ASSERT_TRUE(url.hasValue());
    EXPECT_EQ(*url, repository->file("unet/diffusion_pytorch_model.fp16.safetensors"));
    EXPECT_TRUE(std::filesystem::is_regular_file(*url));

    // A 1.x configuration has no second tokenizer: refused, not guessed.
    const auto missing = fileURL(*repository->hub, repository->configuration, FileKey::tokenizerVocabulary2);
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error().kind, WeightLoadingError::Kind::missingFileKey);
    EXPECT_NE(missing.error().message().indexOf("tokenizerVocabulary2"), -1);

    // An id the hub client refuses as a folder name.
    auto configuration = repository->configuration;
    // The id is changed in a copy, so the repository keeps its own configuration. The error must
    // be about the folder, not about an unreadable file inside it.
    configuration.id = "../outside";
    const auto refused = loadUNet(*repository->hub, configuration, Dtype::Float32);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().kind, WeightLoadingError::Kind::repositoryFolder);
}

TEST(WeightLoading, TokenizerComesFromTheVocabularyAndTheMergeRulesAfterTheHeader)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The loader also accepts a folder with a key-to-path map, so this test needs no hub or
    // generated repository.
    const RepositoryFiles files{
        std::filesystem::path(folder.path().toStdString()),
        {{FileKey::tokenizerVocabulary, "tok/vocab.json"}, {FileKey::tokenizerMerges, "tok/merges.txt"}}};
    writeFile(files.folder / "tok/vocab.json",
              R"({"a": 0, "b": 1, "c": 2, "d</w>": 3, "ab": 4, "cd</w>": 5, "abcd</w>": 6,)"
              R"( "<|startoftext|>": 7, "<|endoftext|>": 8})");
    // Windows line breaks leave empty lines between the rules; the header goes whatever it says.
    writeFile(files.folder / "tok/merges.txt", "a b\r\na b\r\n\r\nc d</w>\r\nab cd</w>\r\n");
    // The first "a b" line is dropped as the header although it looks like a rule, and the blank
    // line takes no rank. That leaves three rules: "a b" is 0, "c d</w>" is 1 and "ab cd</w>" is
    // 2.
    const auto tokenizer = loadTokenizer(files, FileKey::tokenizerVocabulary, FileKey::tokenizerMerges);
    ASSERT_TRUE(tokenizer.hasValue()) << tokenizer.error().message().toStdString();
    EXPECT_EQ((*tokenizer)->bpeRanks().size(), 3u);
    EXPECT_EQ((*tokenizer)->bpeRanks().at(Bigram{"a", "b"}), 0);
    EXPECT_EQ((*tokenizer)->bpeRanks().at(Bigram{"ab", "cd</w>"}), 2);
    // The word starts as a, b, c, d</w>. Rule 0 gives ab, rule 1 gives cd</w> and rule 2 joins
    // them to abcd</w>, which is id 6. The start and end tokens, 7 and 8, go around it.
    EXPECT_EQ((*tokenizer)->tokenize("abcd"), (std::vector<std::int32_t>{7, 6, 8}));

    // A vocabulary that is not JSON names its file.
    writeFile(files.folder / "tok/vocab.json", "[1, 2");
    // The merge rules are still the valid ones from above, so the failure can come only from the
    // vocabulary.
    const auto broken = loadTokenizer(files, FileKey::tokenizerVocabulary, FileKey::tokenizerMerges);
    ASSERT_FALSE(broken.hasValue());
    EXPECT_EQ(broken.error().kind, WeightLoadingError::Kind::tokenizer);
    EXPECT_NE(broken.error().message().indexOf("vocab.json"), -1);
}
