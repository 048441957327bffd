/*
 * Pins what a fast image request accepts and what the model catalogue behind it reports. A request
 * comes out of FastImageRequest::make, which trims its texts, runs its checks and returns either a
 * complete request or the first failure. Seed text is the exception: text that cannot be read
 * leads to a random seed instead of a refusal. The catalogue tests fix the files, sizes and
 * addresses for both models, and the memory rating that is worked out from those sizes.
 */
#include "core/FastImageTypes.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using namespace vm;

namespace {

// Runs make with a fixed model and a valid seed, so the outcome depends only on the prompt, the
// sizes and the steps. An empty result means the request was accepted, which lets the table below
// hold success and failure in one column.
std::optional<FastImageRequestFailure> failureOf(const QString &prompt, std::int64_t width,
                                                 std::int64_t height, std::int64_t steps)
{
    const auto result = FastImageRequest::make(FastImageModel::zImageTurbo, prompt, width, height, steps,
                                               QStringLiteral("1"));
    if (result.hasValue())
        return std::nullopt;
    return result.error();
}

// Wraps a validation error in the type failureOf returns, so the two can be compared directly. The
// age guard has an error type of its own and is written out in its row.
std::optional<FastImageRequestFailure> refused(RequestValidationError error)
{
    return FastImageRequestFailure{error};
}

const QString prompt = QStringLiteral("a red bicycle in the rain");
// A prompt that is well formed but refused by the age guard. Paired with bad steps or sizes, it
// shows which check answers first.
const QString underage = QStringLiteral("a 12-year-old girl");

} // namespace

TEST(FastImageRequest, ValidRequestIsTrimmed)
{
    // The prompt is padded with a newline, spaces and U+2029, the Unicode paragraph separator, so
    // trimming has to cover more than ASCII blanks. The space inside "a fox" must remain.
    const auto result = FastImageRequest::make(
        FastImageModel::flux2Klein4B, QStringLiteral("\n a fox \u2029"), 896, 1152, 4, QStringLiteral(" 7 "));
    ASSERT_TRUE(result.hasValue()) << result.error().message().toStdString();
    EXPECT_EQ(result->model(), FastImageModel::flux2Klein4B);
    EXPECT_EQ(result->prompt(), QStringLiteral("a fox"));
    EXPECT_EQ(result->width(), 896);
    EXPECT_EQ(result->height(), 1152);
    EXPECT_EQ(result->steps(), 4);
    EXPECT_EQ(result->seed(), 7u);
}

TEST(FastImageRequest, ChecksStopAtTheFirstFailureInOrder)
{
    struct Case {
        const char *name;
        QString prompt;
        std::int64_t width, height, steps;
        std::optional<FastImageRequestFailure> expected;
    };
    // The first row is wrong in its prompt, width and steps at once, and the prompt is reported.
    // Steps and sizes are each reported ahead of the age guard. The size rows probe one rule at a
    // time: 2112 is 33 × 64 but above 2048, 192 is 3 × 64 but below 256, and 1056 is 33 × 32,
    // which is 16.5 × 64 and so no multiple of 64.
    const Case cases[] = {
        {"blank prompt first", QStringLiteral(" \n\r\n "), 100, 1024, 0,
         refused(RequestValidationError::emptyPrompt)},
        {"steps 0", prompt, 1024, 1024, 0, refused(RequestValidationError::invalidSteps)},
        {"steps 51", prompt, 1024, 1024, 51, refused(RequestValidationError::invalidSteps)},
        {"steps 1", prompt, 1024, 1024, 1, std::nullopt},
        {"steps 50", prompt, 1024, 1024, 50, std::nullopt},
        {"steps before the age guard", underage, 1024, 1024, 60,
         refused(RequestValidationError::invalidSteps)},
        {"sizes before the age guard", underage, 1000, 1024, 8,
         refused(RequestValidationError::invalidDimensions)},
        {"2048 by 256", prompt, 2048, 256, 8, std::nullopt},
        {"width 2112", prompt, 2112, 1024, 8, refused(RequestValidationError::invalidDimensions)},
        {"height 192", prompt, 1024, 192, 8, refused(RequestValidationError::invalidDimensions)},
        {"width 1000", prompt, 1000, 1024, 8, refused(RequestValidationError::invalidDimensions)},
        {"multiple of 32 only", prompt, 1056, 1024, 8, refused(RequestValidationError::invalidDimensions)},
        {"age guard", underage, 1024, 1024, 8,
         FastImageRequestFailure{PromptAgeGuardError::underageDescribed}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(failureOf(c.prompt, c.width, c.height, c.steps), c.expected) << c.name;
    // The sizes on offer must themselves pass the checks, or picking one would lead to a refusal.
    for (FastImageCanvas canvas : allFastImageCanvases)
        EXPECT_EQ(failureOf(prompt, width(canvas), height(canvas), 8), std::nullopt) << rawValue(canvas);
}

TEST(FastImageRequest, SeedTextNeverFails)
{
    // An empty second member means that the text gives no number and a random seed is expected.
    // The largest value accepted is 2^64 − 1; one more overflows and counts as unreadable instead
    // of wrapping to 0. A sign is allowed, but "-0" is the only negative form that yields a
    // number.
    const std::pair<QString, std::optional<std::uint64_t>> cases[] = {
        {QStringLiteral("42"), 42},
        {QStringLiteral("+42"), 42},
        {QStringLiteral("  42\n"), 42},
        {QStringLiteral("-0"), 0},
        {QStringLiteral("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()},
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("abc"), std::nullopt},
        {QStringLiteral("4 2"), std::nullopt},
        {QStringLiteral("+"), std::nullopt},
        {QStringLiteral("-"), std::nullopt},
        {QStringLiteral("-1"), std::nullopt},
        {QStringLiteral("18446744073709551616"), std::nullopt},
    };
    for (const auto &[text, seed] : cases) {
        const auto result = FastImageRequest::make(FastImageModel::zImageTurbo, prompt, 1024, 1024, 8, text);
        ASSERT_TRUE(result.hasValue()) << text.toStdString();
        // A random seed cannot be compared with a fixed value, so only its range is checked: below
        // 2^63, although a typed seed may use all 64 bits.
        if (seed)
            EXPECT_EQ(result->seed(), *seed) << text.toStdString();
        else
            EXPECT_LT(result->seed(), std::uint64_t{1} << 63) << text.toStdString();
    }
    // A random seed is drawn anew each time.
    bool differs = false;
    // Two draws could coincide by chance, so up to 16 more are compared with the first and the
    // loop ends at the first that differs.
    const auto first = FastImageRequest::make(FastImageModel::zImageTurbo, prompt, 1024, 1024, 8, {})->seed();
    for (int i = 0; i < 16 && !differs; ++i)
        differs =
            FastImageRequest::make(FastImageModel::zImageTurbo, prompt, 1024, 1024, 8, {})->seed() != first;
    EXPECT_TRUE(differs);
}

TEST(FastImageRequest, RefusalsStateTheFastDiTLimits)
{
    EXPECT_EQ(FastImageRequestFailure{RequestValidationError::invalidSteps}.message(),
              QStringLiteral("Steps must be between 1 and 50."));
    EXPECT_EQ(FastImageRequestFailure{RequestValidationError::invalidDimensions}.message(),
              QStringLiteral("Width and height must be multiples of 64 between 256 and 2048 pixels."));
    // The limits do not enter into a blank prompt, so its wording is the shared one.
    EXPECT_EQ(FastImageRequestFailure{RequestValidationError::emptyPrompt}.message(),
              message(RequestValidationError::emptyPrompt));
    // The Studio keeps its own wording.
    EXPECT_EQ(message(RequestValidationError::invalidDimensions, RequestLimits{}),
              message(RequestValidationError::invalidDimensions));
    EXPECT_EQ(message(RequestValidationError::invalidSteps, RequestLimits{}),
              message(RequestValidationError::invalidSteps));
}

TEST(FastImageCatalogue, ModelsHaveThreeFilesSharingOneTextEncoder)
{
    const FastImageCatalogue &catalogue = FastImageCatalogue::standard();
    // Each total covers all three files of the model, so the shared text encoder is counted in
    // both.
    EXPECT_EQ(catalogue.totalBytes(FastImageModel::zImageTurbo), 6'696'836'004);
    EXPECT_EQ(catalogue.totalBytes(FastImageModel::flux2Klein4B), 7'134'122'044);

    const auto z = catalogue.files(FastImageModel::zImageTurbo);
    const auto flux = catalogue.files(FastImageModel::flux2Klein4B);
    ASSERT_EQ(z.size(), 3u);
    ASSERT_EQ(flux.size(), 3u);
    EXPECT_EQ(z[0].filename, QStringLiteral("z_image_turbo-Q4_K.gguf"));
    // Index 1 is the text encoder, and the whole entry is compared, not just its name. Index 0 is
    // the diffusion model and index 2 the VAE, which differ between the models.
    EXPECT_EQ(z[1], flux[1]);
    EXPECT_EQ(z[1].filename, QStringLiteral("Qwen3-4B-Q4_K_M.gguf"));
    // The remote path ends in ae.safetensors while filename is flux1-ae.safetensors, so one cannot
    // be derived from the other.
    EXPECT_EQ(z[2].remotePath, QStringLiteral("split_files/vae/ae.safetensors"));
    EXPECT_EQ(z[2].filename, QStringLiteral("flux1-ae.safetensors"));
    EXPECT_EQ(flux[0].filename, QStringLiteral("flux-2-klein-4b-Q8_0.gguf"));
    EXPECT_EQ(flux[2].filename, QStringLiteral("flux2-vae.safetensors"));
    EXPECT_NE(z[0].filename, flux[0].filename);
    EXPECT_NE(z[2].filename, flux[2].filename);
    // Forty characters is the length of a full Git commit hash. A branch name such as main would
    // fail here, and with it a download whose content could change.
    for (const auto &files : {z, flux})
        for (const QwenImageFile &file : files)
            EXPECT_EQ(file.revision.size(), 40) << file.filename.toStdString();
    EXPECT_EQ(z[0].downloadURL(QUrl(QStringLiteral("https://huggingface.co/"))).toString(),
              QStringLiteral("https://huggingface.co/ollowin/Z-Image-Turbo-GGUF/resolve/"
                             "c61c0e422dc8b541b7548cf33a4ef8302b0f8085/z_image_turbo-Q4_K.gguf"));
    EXPECT_EQ(modelPageURL(FastImageModel::flux2Klein4B, QUrl(QStringLiteral("https://huggingface.co/")))
                  .toString(),
              QStringLiteral("https://huggingface.co/black-forest-labs/FLUX.2-klein-4B"));
}

TEST(FastImageCatalogue, MemoryFitKeepsFourAndAHalfGiBFree)
{
    // The files come to about 6.24 and 6.64 GiB. With the 2.5 GiB worked out below, the needs are
    // about 8.74 and 9.14 GiB. Both are over 13 − 4.5 = 8.5, hence tight, and under 14 − 4.5 =
    // 9.5, hence a fit.
    for (FastImageModel model : allFastImageModels) {
        EXPECT_EQ(memoryFit(model, 1024, 1024, 11), MemoryFitRating::exceeds) << rawValue(model);
        EXPECT_EQ(memoryFit(model, 1024, 1024, 12), MemoryFitRating::tight) << rawValue(model);
        EXPECT_EQ(memoryFit(model, 1024, 1024, 13), MemoryFitRating::tight) << rawValue(model);
        EXPECT_EQ(memoryFit(model, 1024, 1024, 14), MemoryFitRating::fits) << rawValue(model);
        for (FastImageCanvas canvas : allFastImageCanvases) {
            EXPECT_EQ(memoryFit(model, width(canvas), height(canvas), 8), MemoryFitRating::exceeds);
            EXPECT_EQ(memoryFit(model, width(canvas), height(canvas), 16), MemoryFitRating::fits);
        }
    }
    // The margins are strict: a need of exactly memory − 4.5 fits. With a catalogue of empty
    // files the need at 1024 × 1024 is 1 + 1.5 = 2.5 GiB.
    FastImageCatalogue empty = FastImageCatalogue::standard();
    // The pointers lead into the local copy, so the standard catalogue keeps its sizes for other
    // tests. Index 0 holds the entries of zImageTurbo, the model rated below.
    for (auto *row : {&empty.diffusionFiles[0], &empty.textEncoder, &empty.vaeFiles[0]})
        row->expectedBytes = 0;
    // 7 − 4.5 is exactly the 2.5 GiB needed, so equality counts as a fit. At 5 only 0.5 would be
    // left after the margin, which is no longer a fit but still tight.
    EXPECT_EQ(memoryFit(FastImageModel::zImageTurbo, 1024, 1024, 7, empty), MemoryFitRating::fits);
    EXPECT_EQ(memoryFit(FastImageModel::zImageTurbo, 1024, 1024, 5, empty), MemoryFitRating::tight);
    EXPECT_EQ(memoryFit(FastImageModel::zImageTurbo, 1024, 1024, 4, empty), MemoryFitRating::exceeds);
}

TEST(FastImageTypes, NamesAndRawValues)
{
    EXPECT_EQ(displayName(FastImageModel::zImageTurbo), QStringLiteral("Z-Image Turbo"));
    EXPECT_EQ(displayName(FastImageModel::flux2Klein4B), QStringLiteral("FLUX.2 klein 4B"));
    EXPECT_EQ(summary(FastImageModel::zImageTurbo),
              QStringLiteral("6B DiT · 8 steps · photoreal detail and legible in-image text"));
    EXPECT_EQ(defaultSteps(FastImageModel::zImageTurbo), 8);
    EXPECT_EQ(defaultSteps(FastImageModel::flux2Klein4B), 4);
    EXPECT_EQ(repositoryID(FastImageModel::zImageTurbo), QStringLiteral("Tongyi-MAI/Z-Image-Turbo"));
    // The label joins the name and the pixel size with a middle dot and uses the multiplication
    // sign, not the letter x.
    EXPECT_EQ(label(FastImageCanvas::square), QStringLiteral("Square \u00B7 1024\u00D71024"));
    EXPECT_EQ(label(FastImageCanvas::portrait), QStringLiteral("Portrait \u00B7 896\u00D71152"));

    // Raw values must lead back to the same model or canvas, which also rules out two entries
    // sharing one.
    for (FastImageModel model : allFastImageModels)
        EXPECT_EQ(fastImageModelFromRawValue(rawValue(model)), model);
    for (FastImageCanvas canvas : allFastImageCanvases)
        EXPECT_EQ(fastImageCanvasFromRawValue(rawValue(canvas)), canvas);
    // Near misses are refused instead of corrected: other capitals, a trailing space and empty
    // text all give no value.
    for (const char *text : {"Square", "SQUARE", "Draft ", ""})
        EXPECT_FALSE(fastImageCanvasFromRawValue(text)) << text;
    for (const char *text : {"flux2klein4B", "Flux2Klein4B", "zimageTurbo"})
        EXPECT_FALSE(fastImageModelFromRawValue(text)) << text;
}
