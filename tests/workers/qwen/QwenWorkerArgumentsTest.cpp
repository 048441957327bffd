/*
 * Checks the command lines built for the external image program, word by word and in order. The
 * tests start from one plain base request and one set of resolved files, then change a field or
 * two and look at what moves. The base line has 25 arguments; further options are appended after
 * them, while fast decode swaps words near the front, so the tests can address arguments by
 * position. The last tests cover the refusals, the shorter line of the fast models and the output
 * file names.
 */
#include "workers/qwen/QwenWorkerArguments.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// Width and height differ, so that swapping -H and -W would show. The other tests copy this
// request and override just what they are about.
ValidatedQwenImageRequest baseRequest()
{
    ValidatedQwenImageRequest request;
    request.prompt = "a lighthouse at dusk";
    request.width = 1024;
    request.height = 768;
    request.steps = 8;
    request.guidance = 4.0f;
    request.seed = 42;
    request.mode = QwenGenerationMode::base;
    return request;
}

// Filled by position: transformer, encoder and autoencoder, then three optional files left unset.
// Tests that need a tiny autoencoder, a projector or an adapter set that field themselves.
QwenResolvedFiles files()
{
    return {"/m/transformer.gguf", "/m/encoder.gguf", "/m/vae.safetensors",
            std::nullopt,          std::nullopt,      std::nullopt};
}

// A refusal is recorded as a failure and gives an empty list, so the caller's own checks still run
// instead of reading a result that is not there.
QStringList argumentsFor(const ValidatedQwenImageRequest &request,
                         const QwenResolvedFiles &resolved = files())
{
    auto invocation = makeQwenArguments("/e/sd-cli", request, resolved, "/out/qwen-X.png");
    EXPECT_TRUE(invocation.hasValue());
    return invocation.hasValue() ? invocation->arguments : QStringList();
}

// Finds the first occurrence of the flag. The result is a null string when the flag is missing or
// is the last word, so a lookup cannot run past the end.
QString valueAfter(const QStringList &arguments, const QString &flag)
{
    const qsizetype at = arguments.indexOf(flag);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

} // namespace

TEST(QwenWorkerArguments, ABaseRenderGivesTheTwentyFiveArgumentsInOrder)
{
    const auto invocation = makeQwenArguments("/e/sd-cli", baseRequest(), files(), "/out/qwen-X.png");
    ASSERT_TRUE(invocation.hasValue());
    EXPECT_EQ(invocation->executable, "/e/sd-cli");
    EXPECT_EQ(invocation->outputPath, "/out/qwen-X.png");
    // The guidance is written as "4.0" and not "4", following the number text that keeps a
    // fraction.
    EXPECT_EQ(invocation->arguments, (QStringList{"--diffusion-model",
                                                  "/m/transformer.gguf",
                                                  "--vae",
                                                  "/m/vae.safetensors",
                                                  "--vae-tiling",
                                                  "--llm",
                                                  "/m/encoder.gguf",
                                                  "-p",
                                                  "a lighthouse at dusk",
                                                  "-H",
                                                  "768",
                                                  "-W",
                                                  "1024",
                                                  "--steps",
                                                  "8",
                                                  "--cfg-scale",
                                                  "4.0",
                                                  "--sampling-method",
                                                  "euler",
                                                  "-s",
                                                  "42",
                                                  "-o",
                                                  "/out/qwen-X.png",
                                                  "--offload-to-cpu",
                                                  "-v"}));
}

TEST(QwenWorkerArguments, NegativePromptFastDecodeAndNumbers)
{
    ValidatedQwenImageRequest request = baseRequest();
    request.negativePrompt = "blurry";
    request.guidance = 4.5f;
    // The largest unsigned 64-bit value. Going through a signed type on the way to text would turn
    // it into -1.
    request.seed = 18446744073709551615ull;
    QStringList arguments = argumentsFor(request);
    // Without reference images the negative prompt is the last pair on the line.
    EXPECT_EQ(arguments.mid(arguments.size() - 2), (QStringList{"-n", "blurry"}));
    EXPECT_EQ(valueAfter(arguments, "--cfg-scale"), "4.5");
    EXPECT_EQ(valueAfter(arguments, "-s"), "18446744073709551615");

    request.negativePrompt.clear();
    // An empty negative prompt drops the flag as well as its value.
    EXPECT_FALSE(argumentsFor(request).contains("-n"));

    request.fastDecode = true;
    QwenResolvedFiles withTiny = files();
    withTiny.tinyVAE = "/m/taeqi2_1.safetensors";
    arguments = argumentsFor(request, withTiny);
    // The tiny autoencoder takes the place of the full one, right after the transformer pair.
    EXPECT_EQ(arguments.mid(2, 2), (QStringList{"--taesd", "/m/taeqi2_1.safetensors"}));
    EXPECT_FALSE(arguments.contains("--vae"));
    EXPECT_FALSE(arguments.contains("--vae-tiling"));
    // Three words go (--vae, its path and --vae-tiling) and two come in, so 25 − 3 + 2 = 24.
    EXPECT_EQ(arguments.size(), 24);
}

TEST(QwenWorkerArguments, QwenTurboAddsTheFixedSigmas)
{
    ValidatedQwenImageRequest request = baseRequest();
    request.mode = QwenGenerationMode::qwenTurbo;
    request.steps = 8;
    request.guidance = 1.0f;
    const QStringList arguments = argumentsFor(request);
    ASSERT_EQ(arguments.size(), 29);
    // The first 25 words keep their places and four are added, 29 in all. The image scale is a
    // plain "1", while the ordinary scale goes through the number text and reads "1.0".
    EXPECT_EQ(arguments.mid(25),
              (QStringList{"--img-cfg-scale", "1", "--sigmas",
                           "1.0,0.978453,0.95418,0.926626,0.89508,0.845148,0.704534,0.414568,0.0"}));
    EXPECT_EQ(valueAfter(arguments, "--cfg-scale"), "1.0");
}

TEST(QwenWorkerArguments, TurboNamesTheAdapterFolderAndTagsTheTransparentPrompt)
{
    ValidatedQwenImageRequest request = baseRequest();
    request.mode = QwenGenerationMode::turbo;
    request.steps = 6;
    request.guidance = 1.0f;
    request.transparentBackground = true;
    QwenResolvedFiles resolved = files();
    resolved.turboAdapter = "/m/adapters/Qwen-Image-2.1-viggle-turbo-v0.2.1-6step-lora-r128.safetensors";
    const QStringList arguments = argumentsFor(request, resolved);
    ASSERT_EQ(arguments.size(), 33);
    // The program gets the adapter's folder here, not its file; the prompt tag checked below picks
    // the file in it. Eight words follow the base 25, which makes 33.
    EXPECT_EQ(arguments.mid(25, 7), (QStringList{"--lora-model-dir", "/m/adapters", "--lora-apply-mode",
                                                 "at_runtime", "--img-cfg-scale", "1", "--sigmas"}));
    // Six steps need seven values. Index 32 is the last word, the schedule itself.
    EXPECT_EQ(arguments[32].split(',').size(), 7);
    // Three parts are joined: the transparency sentence, the user's prompt and the adapter tag
    // with weight 1. The tag is the file name without its last suffix. Cutting at the first dot
    // instead would leave "Qwen-Image-2" and name no such file.
    EXPECT_EQ(
        valueAfter(arguments, "-p"),
        "This is an RGBA image with transparency. The image has an alpha channel and the background is "
        "transparent. a lighthouse at dusk <lora:Qwen-Image-2.1-viggle-turbo-v0.2.1-6step-lora-r128:1>");
}

TEST(QwenWorkerArguments, ReferenceImagesFollowTheNegativePromptWithTheProjector)
{
    ValidatedQwenImageRequest request = baseRequest();
    request.negativePrompt = "noise";
    request.referenceImagePaths = {"/r/one.png", "/r/two.png"};
    QwenResolvedFiles resolved = files();
    resolved.mmproj = "/m/mmproj.gguf";
    const QStringList arguments = argumentsFor(request, resolved);
    // The projector is named once, ahead of the images, and each image gets its own -r in the
    // order of the request.
    EXPECT_EQ(arguments.mid(25), (QStringList{"-n", "noise", "--llm_vision", "/m/mmproj.gguf", "-r",
                                              "/r/one.png", "-r", "/r/two.png"}));
}

TEST(QwenWorkerArguments, RefusesTurboWithoutAdapterAndReferencesWithoutProjector)
{
    ValidatedQwenImageRequest turbo = baseRequest();
    turbo.mode = QwenGenerationMode::turbo;
    auto refused = makeQwenArguments("/e/sd-cli", turbo, files(), "/o.png");
    // Fatal, because the next line reads the error, which exists just when the call was refused.
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(),
              QwenImageEngineError::generationFailed("Download the Turbo adapter in Models first."));

    ValidatedQwenImageRequest references = baseRequest();
    references.referenceImagePaths = {"/r/one.png"};
    refused = makeQwenArguments("/e/sd-cli", references, files(), "/o.png");
    ASSERT_FALSE(refused.hasValue());
    // A missing projector is reported as a corrupted model under the projector's file name,
    // although files() merely leaves the field unset.
    EXPECT_EQ(refused.error(), QwenImageEngineError::modelCorrupted("mmproj-Qwen3VL-8B-Instruct-F16.gguf"));
}

TEST(QwenWorkerArguments, AFastRenderAlwaysGivesTwentyTwoArguments)
{
    // The prompt has blanks around it and the seed comes in as text; the arguments below show the
    // prompt trimmed and the seed as 7.
    const auto request =
        FastImageRequest::make(FastImageModel::zImageTurbo, "  a red bicycle ", 1024, 768, 8, "7");
    ASSERT_TRUE(request.hasValue());
    const QwenWorkerInvocation invocation =
        makeFastArguments("/e/sd-cli", *request,
                          {"/f/diffusion.gguf", "/f/encoder.gguf", "/f/vae.safetensors"}, "/out/fast-X.png");
    // Against the 25 words of a base render, --vae-tiling and the sampling method pair are absent,
    // which leaves 22. The scale is a bare "1" here, not "1.0".
    EXPECT_EQ(invocation.arguments, (QStringList{"--diffusion-model",
                                                 "/f/diffusion.gguf",
                                                 "--vae",
                                                 "/f/vae.safetensors",
                                                 "--llm",
                                                 "/f/encoder.gguf",
                                                 "-p",
                                                 "a red bicycle",
                                                 "-H",
                                                 "768",
                                                 "-W",
                                                 "1024",
                                                 "--steps",
                                                 "8",
                                                 "--cfg-scale",
                                                 "1",
                                                 "-s",
                                                 "7",
                                                 "-o",
                                                 "/out/fast-X.png",
                                                 "--offload-to-cpu",
                                                 "-v"}));
}

TEST(QwenWorkerArguments, EveryRenderGetsItsOwnOutputFile)
{
    // Anchored at both ends, so nothing may precede or follow the name. The middle is a UUID in
    // upper-case hex without braces, in groups of 8, 4, 4, 4 and 12.
    static const QRegularExpression name(
        "^/tmp/x/(qwen|fast)-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$");
    const QString first = qwenOutputPath("/tmp/x");
    const QString second = qwenOutputPath("/tmp/x");
    // Same folder, two calls, two names: a render does not overwrite the picture of the one before
    // it.
    EXPECT_NE(first, second);
    EXPECT_TRUE(name.match(first).hasMatch()) << first.toStdString();
    // The pattern accepts either prefix, so the one for fast renders is checked separately.
    EXPECT_TRUE(fastOutputPath("/tmp/x").startsWith("/tmp/x/fast-"));
    EXPECT_TRUE(name.match(fastOutputPath("/tmp/x")).hasMatch());
}
