/*
 * Pins down the fixed data and pure functions behind the image worker: the table of weight files
 * with their sizes, revisions and addresses, the noise schedules, the number text and the metadata
 * saved with a picture. The expected values are written out by hand, so an edit to the table or to
 * a formula shows up as a failed comparison. The parts build on each other: a mode selects a
 * schedule, the schedule becomes text through the number formatting, and the metadata combines
 * mode, schedule and catalogue row. One test changes the process environment and puts it back.
 */
#include "workers/qwen/QwenWeightCatalogue.h"
#include "workers/qwen/QwenImageTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm;

namespace {

const QwenWeightCatalogue &catalogue()
{
    return QwenWeightCatalogue::standard();
}

// Keeps the order of the rows, so a comparison with the result checks the order as well as the
// names.
QStringList filenames(const std::vector<QwenImageFile> &files)
{
    QStringList names;
    for (const QwenImageFile &file : files)
        names << file.filename;
    return names;
}

// Ends in a slash; the address test also uses a base without one.
const QUrl hub(QStringLiteral("https://huggingface.co/"));

} // namespace

TEST(QwenWeightCatalogue, BaseSetsListTransformerTextEncoderAndAutoencoderWithTheirTotals)
{
    struct Case {
        QwenImageVariant variant;
        QStringList names;
        std::int64_t total;
    };
    // The q4K and q6K rows differ in the transformer alone, so their totals differ by the sizes of
    // those two files: 11,700,145,720 − 9,900,789,304 = 1,799,356,416 bytes.
    const Case cases[] = {
        {QwenImageVariant::q4K,
         {"qwen_image_2.1-Q4_K.gguf", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
          "qwen_image_2.1_vae_bf16.safetensors"},
         9'900'789'304},
        {QwenImageVariant::q6K,
         {"qwen_image_2.1-Q6_K.gguf", "Qwen3VL-8B-Instruct-Q4_K_M.gguf",
          "qwen_image_2.1_vae_bf16.safetensors"},
         11'700'145'720},
        {QwenImageVariant::q8_0,
         {"qwen_image_2.1-Q8_0.gguf", "Qwen3VL-8B-Instruct-Q8_0.gguf", "qwen_image_2.1_vae_bf16.safetensors"},
         17'072'184'888},
        {QwenImageVariant::bf16,
         {"qwen_image_2.1_bf16.safetensors", "qwen3vl_8b_bf16.safetensors",
          "qwen_image_2.1_vae_bf16.safetensors"},
         32'440'124'920},
    };
    for (const Case &c : cases) {
        const auto files = catalogue().files(c.variant);
        EXPECT_EQ(filenames(files), c.names) << rawValue(c.variant);
        EXPECT_EQ(catalogue().totalBytes(c.variant), c.total) << rawValue(c.variant);
        // Fatal on purpose: the lines below index three entries and would read past the end of a
        // shorter list.
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0].component, QwenImageComponent::transformer);
        EXPECT_EQ(files[1].component, QwenImageComponent::textEncoder);
        EXPECT_EQ(files[2].component, QwenImageComponent::vae);
        for (const QwenImageFile &file : files) {
            // The base rows follow the moving branch "main" and carry no digest, unlike the
            // optional rows, whose revisions are checked for 40 characters further down.
            EXPECT_EQ(file.revision, QStringLiteral("main")) << file.filename.toStdString();
            EXPECT_FALSE(file.sha256) << file.filename.toStdString();
        }
    }
    // The two small variants share one text encoder row.
    EXPECT_EQ(catalogue().textEncoderFile(QwenImageVariant::q4K),
              catalogue().textEncoderFile(QwenImageVariant::q6K));
}

TEST(QwenWeightCatalogue, DownloadURLsJoinBaseRepositoryRevisionAndRemotePath)
{
    const QwenImageFile bf16 = catalogue().transformerFile(QwenImageVariant::bf16);
    // The remote path has a folder that the local name drops. The address must use the former,
    // while files on disk go by the latter.
    EXPECT_EQ(bf16.remotePath, QStringLiteral("diffusion_models/qwen_image_2.1_bf16.safetensors"));
    EXPECT_EQ(bf16.filename, QStringLiteral("qwen_image_2.1_bf16.safetensors"));
    EXPECT_EQ(bf16.downloadURL(hub).toString(),
              QStringLiteral("https://huggingface.co/Comfy-Org/Qwen-Image-2.1/resolve/main/diffusion_models/"
                             "qwen_image_2.1_bf16.safetensors"));

    // This row has a fixed commit where the others have "main", and it lands in the same place in
    // the address. The page address leaves out both revision and file.
    const QwenImageFile &adapter = catalogue().turboAdapterFile();
    EXPECT_EQ(adapter.downloadURL(hub).toString(),
              QStringLiteral("https://huggingface.co/Viggle/Qwen-Image-2.1-viggle-turbo/resolve/"
                             "bb26a0f38e5fe6c124aaccc9187a87eed5d9ed13/"
                             "Qwen-Image-2.1-viggle-turbo-v0.2.1-6step-lora-r128.safetensors"));
    EXPECT_EQ(adapter.repositoryPageURL(hub).toString(),
              QStringLiteral("https://huggingface.co/Viggle/Qwen-Image-2.1-viggle-turbo"));

    // A base without the trailing slash is joined the same way.
    const QUrl loopback(QStringLiteral("http://127.0.0.1:8123"));
    EXPECT_EQ(catalogue().mmprojFile().downloadURL(loopback).toString(),
              QStringLiteral("http://127.0.0.1:8123/Qwen/Qwen3-VL-8B-Instruct-GGUF/resolve/main/"
                             "mmproj-Qwen3VL-8B-Instruct-F16.gguf"));
    EXPECT_EQ(qwenModelPageURL(hub).toString(), QStringLiteral("https://huggingface.co/Qwen/Qwen-Image-2.1"));
    EXPECT_EQ(qwenTurboModelPageURL(hub).toString(),
              QStringLiteral("https://huggingface.co/Qwen/Qwen-Image-2.1-Turbo"));
}

TEST(QwenWeightCatalogue, HubBaseComesFromTheEnvironmentWithATrailingSlash)
{
    // The variable belongs to the whole process, so its value is kept and put back for the tests
    // that run after this one.
    const QByteArray saved = qgetenv("HF_ENDPOINT");
    qputenv("HF_ENDPOINT", "http://127.0.0.1:9/hub");
    EXPECT_EQ(QwenImageFile::hubBaseAddress().toString(), QStringLiteral("http://127.0.0.1:9/hub/"));
    qunsetenv("HF_ENDPOINT");
    EXPECT_EQ(QwenImageFile::hubBaseAddress().toString(), QStringLiteral("https://huggingface.co/"));
    // A null value means that the variable was not set before; the qunsetenv above has then
    // already restored that.
    if (!saved.isNull())
        qputenv("HF_ENDPOINT", saved);
}

TEST(QwenWeightCatalogue, OptionalRowsArePinnedAndListedTurboFirstThenTinyAutoencoder)
{
    const QStringList expected{"qwen-image-2.1-turbo-Q4_K_M.gguf", "qwen-image-2.1-turbo-Q6_K.gguf",
                               "qwen-image-2.1-turbo-Q8_0.gguf", "qwen-image-2.1-turbo-F16.gguf",
                               "taeqi2_1.safetensors"};
    const auto extras = catalogue().extraFiles();
    // The order is part of the check: the four turbo transformers by variant, then the tiny
    // autoencoder. The projector and the turbo adapter are not in this list and are looked up by
    // their own calls.
    EXPECT_EQ(filenames(extras), expected);
    // Forty characters is the length of a full Git commit hash, so a branch name such as "main"
    // would fail here.
    for (const QwenImageFile &file : extras)
        EXPECT_EQ(file.revision.size(), 40) << file.filename.toStdString();
    EXPECT_EQ(catalogue().qwenTurboFile(QwenImageVariant::q8_0).expectedBytes, 7'640'860'480);
    EXPECT_EQ(catalogue().qwenTurboFile(QwenImageVariant::q4K).repositoryID,
              QStringLiteral("unsloth/Qwen-Image-2.1-Turbo-GGUF"));
    EXPECT_EQ(catalogue().tinyVAEFile().component, QwenImageComponent::vae);
    EXPECT_EQ(catalogue().tinyVAEFile().expectedBytes, 30'591'264);
    EXPECT_EQ(catalogue().mmprojFile().expectedBytes, 1'159'029'824);
    EXPECT_EQ(catalogue().turboAdapterFile().expectedBytes, 679'604'800);
    EXPECT_EQ(catalogue().turboAdapterFile().component, QwenImageComponent::turboAdapter);
}

TEST(QwenSigmas, QwenTurboScheduleIsNineFixedValues)
{
    // Eight steps need nine values, because each step runs from one value to the next and the last
    // one ends at 0.
    EXPECT_EQ(qwenTurboSigmas().size(), 9u);
    EXPECT_EQ(sigmaText(qwenTurboSigmas()),
              QStringLiteral("1.0,0.978453,0.95418,0.926626,0.89508,0.845148,0.704534,0.414568,0.0"));
}

TEST(QwenSigmas, TurboLoRAScheduleFollowsTheCanvas)
{
    // The texts have full double precision, so even a change in the last digit fails. The fifth
    // value is c / (c + 1) for the shift c, which puts c near 2.0008 for this canvas.
    EXPECT_EQ(
        sigmaText(turboLoRASigmas(1024, 1024)),
        QStringLiteral("1.0,0.9677544577915103,0.9333582929559059,0.8571919774348878,0.6667558177123246,"
                       "0.40009629343090264,0.0"));

    // 256 × 256 makes mu exactly 0.5, so the shift is e^0.5.
    const double c = std::exp(0.5);
    const auto small = turboLoRASigmas(256, 256);
    ASSERT_EQ(small.size(), 7u);
    EXPECT_EQ(small[0], 1.0);
    // Entry 4 shifts the plain value 0.5: with c ≈ 1.6487 it gives 1.6487 / 2.6487 ≈ 0.6225,
    // against 0.6668 at 1024 × 1024, so a larger canvas raises the middle of the schedule. The
    // comparison is exact, so the formula must keep this order of operations; an algebraically
    // equal form could round differently.
    EXPECT_EQ(small[4], c / ((c + 1.0 / 0.5) - 1.0));
    EXPECT_EQ(small[6], 0.0);

    // (c + 1) − 1 is rounded in double precision, so the first value is not quite 1.
    const auto large = turboLoRASigmas(2816, 2816);
    ASSERT_EQ(large.size(), 7u);
    // The value is one double step above 1. Simplifying (c + 1) − 1 to c would give exactly 1.0
    // and fail here.
    EXPECT_TRUE(sigmaText(large).startsWith(QStringLiteral("1.0000000000000002,")))
        << sigmaText(large).toStdString();
    EXPECT_EQ(large.back(), 0.0);
}

TEST(QwenSigmas, ModesHandTheirScheduleToTheWorker)
{
    // Base mode has no schedule at all, rather than an empty one, and the metadata test below
    // expects the same absence.
    EXPECT_FALSE(sigmaSchedule(QwenGenerationMode::base, 1024, 1024));
    EXPECT_EQ(sigmaSchedule(QwenGenerationMode::qwenTurbo, 1024, 1024), qwenTurboSigmas());
    EXPECT_EQ(sigmaSchedule(QwenGenerationMode::turbo, 768, 1344), turboLoRASigmas(768, 1344));
}

TEST(QwenNumberText, ShortestTextThatReadsBackWithAFraction)
{
    EXPECT_EQ(decimalText(4.0f), QStringLiteral("4.0"));
    EXPECT_EQ(decimalText(4.5f), QStringLiteral("4.5"));
    EXPECT_EQ(decimalText(1.0f), QStringLiteral("1.0"));
    // The float has to be formatted as a float; widened to double first, it would show the digits
    // that the nearest float really holds.
    EXPECT_EQ(decimalText(0.1f), QStringLiteral("0.1")); // not the double's 0.10000000149011612
    EXPECT_EQ(decimalText(20.0f), QStringLiteral("20.0"));
    EXPECT_EQ(decimalText(0.0), QStringLiteral("0.0"));
    EXPECT_EQ(decimalText(0.978453), QStringLiteral("0.978453"));
    // The sum is not the double nearest to 0.3, so the shorter "0.3" would read back as a
    // different number.
    EXPECT_EQ(decimalText(0.1 + 0.2), QStringLiteral("0.30000000000000004"));
}

TEST(QwenMetadata, TurboModesRecordTheirAdapterAndSchedule)
{
    // One request and one result serve the three modes; just the mode is changed between the
    // calls.
    ValidatedQwenImageRequest request;
    request.width = 1024;
    request.height = 1024;
    request.transparentBackground = true;
    request.fastDecode = true;
    QwenImageGenerationResult result;
    result.variant = QwenImageVariant::q6K;
    result.elapsed = 12.5;

    request.mode = QwenGenerationMode::base;
    const QwenGenerationMetadata base =
        makeQwenGenerationMetadata(request, result, QStringLiteral("1a2b3c4"));
    EXPECT_EQ(base.mode, QwenGenerationMode::base);
    EXPECT_EQ(base.variant, QwenImageVariant::q6K);
    EXPECT_EQ(base.engineCommit, QStringLiteral("1a2b3c4"));
    EXPECT_FALSE(base.adapterRevision);
    EXPECT_FALSE(base.adapterSHA256);
    EXPECT_FALSE(base.sigmas);
    EXPECT_EQ(base.elapsedSeconds, 12.5);
    EXPECT_TRUE(base.transparentBackground);
    EXPECT_EQ(base.fastDecode, true);
    const Json json = toJson(base);
    // Absent values leave their keys out of the JSON altogether instead of writing null.
    EXPECT_FALSE(json.contains("adapterRevision"));
    EXPECT_FALSE(json.contains("adapterSHA256"));
    EXPECT_FALSE(json.contains("sigmas"));

    // A copy of the table, so digests can be filled in without touching the shared one. Entry 1 is
    // the Q6_K row, the one that matches the q6K result above.
    QwenWeightCatalogue withDigests = QwenWeightCatalogue::standard();
    withDigests.qwenTurboTransformers[1].sha256 = QString(64, u'a');
    withDigests.turboAdapter.sha256 = QString(64, u'b');

    request.mode = QwenGenerationMode::qwenTurbo;
    const auto qwenTurbo = makeQwenGenerationMetadata(request, result, std::nullopt, withDigests);
    EXPECT_FALSE(qwenTurbo.engineCommit);
    // In this mode the adapter fields describe the turbo transformer's row, although no adapter
    // file is involved; the digest of 'a's set on that row shows it.
    EXPECT_EQ(qwenTurbo.adapterRevision, QStringLiteral("5d1f9f759ea877ae556cda88dbec958b62ad3809"));
    EXPECT_EQ(qwenTurbo.adapterSHA256, QString(64, u'a'));
    EXPECT_EQ(qwenTurbo.sigmas, qwenTurboSigmas());

    request.mode = QwenGenerationMode::turbo;
    const auto turbo = makeQwenGenerationMetadata(request, result, std::nullopt, withDigests);
    EXPECT_EQ(turbo.adapterRevision, QStringLiteral("bb26a0f38e5fe6c124aaccc9187a87eed5d9ed13"));
    EXPECT_EQ(turbo.adapterSHA256, QString(64, u'b'));
    // The schedule is computed again from the request's width and height, so the recorded values
    // fit the canvas.
    EXPECT_EQ(turbo.sigmas, turboLoRASigmas(1024, 1024));
}

TEST(QwenModes, RawValuesReadBackExactly)
{
    // Each loop goes from value to text and back, so two values sharing one text would fail here.
    for (QwenImageVariant variant : allQwenImageVariants)
        EXPECT_EQ(qwenImageVariantFromRawValue(rawValue(variant)), variant);
    for (QwenImageProfile profile : allQwenImageProfiles)
        EXPECT_EQ(qwenImageProfileFromRawValue(rawValue(profile)), profile);
    for (QwenImageComponent component : allQwenImageComponents)
        EXPECT_EQ(qwenImageComponentFromRawValue(rawValue(component)), component);
    // Matching is exact: a different case or a trailing blank is refused, so "q4k" does not pass
    // for "q4K".
    for (const char *text : {"Q4K", "q8_0 ", "", "BF16", "q4k"})
        EXPECT_FALSE(qwenImageVariantFromRawValue(text)) << text;
    EXPECT_EQ(defaultSteps(QwenImageProfile::fast), 8);
    EXPECT_EQ(defaultSteps(QwenImageProfile::balanced), 8);
    EXPECT_EQ(defaultSteps(QwenImageProfile::quality), 16);
}
