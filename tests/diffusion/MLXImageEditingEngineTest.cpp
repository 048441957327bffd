/*
 * Drives the editing engine through prepare() and edit() with a fake pipeline, downloader and
 * disk, then checks the returned PNG and what the fakes recorded. A preset has to be prepared
 * before an edit can use it. An edit that gets as far as the model gives up the loaded container,
 * and the next one builds it again. Requests refused for their values leave the container in
 * place.
 */
#include "diffusion/MLXImageEditingEngine.h"

#include "EngineTestSupport.h"
#include "FakePipeline.h"

#include <QImage>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

using namespace vm;
using namespace vm::test;
using Kind = ImageGenerationEngineError::Kind;

namespace {

// A 200 × 130 picture: black on the left half, white on the right.
QString writeSource(const QTemporaryDir &root)
{
    // The size is no multiple of 64 and its long edge is below the 256 used in the requests, so
    // both the enlarging and the rounding come into play.
    QImage picture(200, 130, QImage::Format_RGB32);
    picture.fill(Qt::white);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width() / 2; ++x)
            picture.setPixel(x, y, qRgb(0, 0, 0));
    const QString path = root.filePath(QStringLiteral("source.png"));
    // A fatal assertion needs a function returning void, so a failed save is only recorded here.
    EXPECT_TRUE(picture.save(path));
    return path;
}

// The defaults give 1.0 × 4 = 4 denoising steps. The prompts, guidance and seed are distinctive
// values, so a test can recognise them in the pipeline's log.
ImageEditRequest editRequest(const QString &source, float strength = 1.0f, std::int64_t steps = 4)
{
    ImageEditRequest request;
    request.sourceURL = QUrl::fromLocalFile(source);
    request.prompt = QStringLiteral("make it snowy");
    request.negativePrompt = QStringLiteral("rain");
    request.strength = strength;
    request.steps = steps;
    request.guidance = 3.0f;
    request.seed = 99;
    request.maximumEdge = 256;
    request.preset = ModelPreset::sdxlTurbo;
    return request;
}

} // namespace

TEST(ImageEditingPrepare, StableDiffusion1PresetsAreRefusedBeforeAnythingHappens)
{
    EngineRig rig;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    // A model is loaded first, so that the refusals below can be shown to leave it alone.
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    const int checks = rig.downloader->completenessChecks.load();
    // The whole preset list is walked, so a preset added later without being SDXL class is covered
    // too.
    for (ModelPreset preset : allModelPresets()) {
        if (isSDXLClass(preset))
            continue;
        SCOPED_TRACE(rawValue(preset).toStdString());
        Status<ImageEngineFailure> status = Ok{};
        const auto reports = prepareAndRecord(engine, preset, &status);
        ASSERT_FALSE(status.hasValue());
        EXPECT_EQ(message(status.error()),
                  QStringLiteral("The model could not be loaded: Image editing requires an SDXL model."));
        EXPECT_TRUE(reports.empty());
    }
    // The refusal has to come before the repository check and before the loaded container is
    // dropped.
    EXPECT_EQ(rig.downloader->completenessChecks.load(), checks);
    EXPECT_EQ(rig.downloader->downloads.load(), 1);
    EXPECT_EQ(engine.preparedPreset(), ModelPreset::sdxlTurbo);
    EXPECT_TRUE(engine.holdsContainer());
}

TEST(ImageEditingPrepare, FailuresKeepTheirOwnWordsAndStoreNothing)
{
    // Each case arranges one failure in the fakes and names the exact error expected, payload
    // included.
    struct Case {
        const char *name;
        std::function<void(EngineRig &)> arrange;
        ImageEngineFailure expected;
    };
    const std::vector<Case> cases = {
        {"download: the description alone",
         [](EngineRig &rig) {
             // The fake returns this failure although its repository counts as complete, because
             // it looks at the failure first. The expected payload is the description without the
             // prefix that message() adds.
             rig.downloader->failure = nebulith::DownloadFailure(nebulith::DownloadError{
                 nebulith::DownloadError::Kind::incompleteRepository, "stabilityai/sdxl-turbo", {}});
         },
         ImageGenerationEngineError::downloadFailed(QStringLiteral(
             "The download for stabilityai/sdxl-turbo is incomplete. Try Prepare again to resume it."))},
        {"load failure unchanged",
         [](EngineRig &rig) {
             // A loader's error keeps its own type and is not wrapped in modelLoadFailed.
             rig.log->loadFailure = nebulith::PipelineError{QStringLiteral("vae/config.json is damaged")};
         },
         nebulith::PipelineError{QStringLiteral("vae/config.json is damaged")}},
        {"not an image-to-image pipeline", [](EngineRig &rig) { rig.log->textOnly = true; },
         nebulith::ModelContainerError::unableToCreate(QStringLiteral("stabilityai/sdxl-turbo"),
                                                       QStringLiteral("ImageToImageGenerator"))},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new rig for each case keeps one arranged failure from reaching the next.
        EngineRig rig;
        testCase.arrange(rig);
        MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
        Status<ImageEngineFailure> status = Ok{};
        prepareAndRecord(engine, ModelPreset::sdxlTurbo, &status);
        ASSERT_FALSE(status.hasValue());
        EXPECT_EQ(status.error(), testCase.expected);
        EXPECT_FALSE(engine.preparedPreset());
    }
    // The prefix left out of the payload above appears once, when the sentence is made.
    EXPECT_EQ(message(ImageEngineFailure(ImageGenerationEngineError::downloadFailed(QStringLiteral("x")))),
              QStringLiteral("The model download failed: x"));
}

TEST(ImageEditingPrepare, FailedPrepareAfterASuccessLeavesNothingToEditWith)
{
    EngineRig rig;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // Set only after the first preparation has succeeded; the engine shares this downloader, so
    // its next download sees the change.
    rig.downloader->failure = nebulith::DownloadFailure(nebulith::DownloadCancelled{});
    Status<ImageEngineFailure> status = Ok{};
    // A different preset is needed here, because preparing the loaded one again returns before the
    // download.
    prepareAndRecord(engine, ModelPreset::sdxlBase, &status);
    ASSERT_FALSE(status.hasValue());
    EXPECT_EQ(status.error(), ImageEngineFailure(ImageGenerationEngineError::of(Kind::cancelled)));
    // The earlier model is gone as well: a failed switch does not fall back to it.
    EXPECT_FALSE(engine.preparedPreset());
    EXPECT_FALSE(engine.holdsContainer());
    QTemporaryDir pictures;
    // The request names sdxlTurbo, the preset that did load at first, and is still refused.
    EXPECT_TRUE(failedWith(engine.edit(editRequest(writeSource(pictures)), {}), Kind::modelNotPrepared));
}

TEST(ImageEdit, ReturnsATaggedPngOfTheScaledSourceAndHandsThePipelineItsInputs)
{
    EngineRig rig;
    QTemporaryDir pictures;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // The strength 0.75 is exact in binary, so the logged value can be compared for equality
    // further down.
    const auto png = engine.edit(editRequest(writeSource(pictures), 0.75f, 8), {});
    ASSERT_TRUE(png.hasValue()) << message(png.error()).toStdString();

    // 200 × 130 fitted to a long edge of 256 is 256 × 166, rounded down to multiples of 64.
    const QImage image = QImage::fromData(png.value(), "PNG");
    EXPECT_EQ(image.width(), 256);
    EXPECT_EQ(image.height(), 128);
    // The tag is looked for in the raw bytes, so it has to be stored uncompressed in the PNG.
    EXPECT_TRUE(png.value().contains("trainedAlgorithmicMedia"));

    ASSERT_EQ(rig.log->parameters.size(), 1u);
    const auto &parameters = rig.log->parameters[0];
    // Height comes first, at an eighth of the picture: 128 / 8 = 16 and 256 / 8 = 32.
    EXPECT_EQ(parameters.latentSize, (std::vector<std::int64_t>{16, 32}));
    EXPECT_EQ(parameters.prompt, "make it snowy");
    EXPECT_EQ(parameters.negativePrompt, "rain");
    EXPECT_EQ(parameters.cfgWeight, 3.0f);
    // The pipeline receives all 8 steps along with the strength and shortens the schedule itself,
    // here to 0.75 × 8 = 6.
    EXPECT_EQ(parameters.steps, 8);
    EXPECT_EQ(parameters.seed, 99u);
    EXPECT_EQ(rig.log->strengths, std::vector<float>{0.75f});

    // Black enters the encoder as −1 and white as 1.
    const tensor::Array &input = rig.log->images[0];
    // Rows, columns, then colour channels, without a batch axis. The fake derives its latent shape
    // from the first two.
    EXPECT_EQ(input.shape(), (tensor::Shape{128, 256, 3}));
    EXPECT_EQ(input.dtype(), tensor::Dtype::Float32);
    EXPECT_EQ(tensor::min(input).item<float>(), -1.0f);
    EXPECT_EQ(tensor::max(input).item<float>(), 1.0f);
}

TEST(ImageEdit, StepTotalIsTheWholePartOfStrengthTimesSteps)
{
    struct Case {
        float strength;
        std::int64_t steps;
        std::int64_t total;
    };
    // 0.6 × 30 gives 18 and 1.0 × 4 gives 4. 0.5 × 3 is 1.5 and must be cut to 1, where rounding
    // would give 2.
    for (const Case &testCase : {Case{0.6f, 30, 18}, Case{1.0f, 4, 4}, Case{0.5f, 3, 1}}) {
        SCOPED_TRACE(testCase.total);
        EngineRig rig;
        QTemporaryDir pictures;
        MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
        prepareAndRecord(engine, ModelPreset::sdxlTurbo);
        std::vector<std::pair<std::int64_t, std::int64_t>> reported;
        const auto png =
            engine.edit(editRequest(writeSource(pictures), testCase.strength, testCase.steps),
                        [&](std::int64_t step, std::int64_t total) { reported.emplace_back(step, total); });
        ASSERT_TRUE(png.hasValue());
        // Reading the last report of an empty list would be undefined, so this check is fatal.
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), std::make_pair(testCase.total, testCase.total));
        // The total must be the shortened count from the first report on, or a progress display
        // would change its scale during the run.
        for (const auto &[step, total] : reported)
            EXPECT_EQ(total, testCase.total);
    }
}

TEST(ImageEdit, ScheduleWithoutStepsGivesNoImage)
{
    EngineRig rig;
    QTemporaryDir pictures;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // 0.1 × 4 is 0.4, which is cut to 0 steps. The iterator then yields no latents, so there is
    // nothing to decode, and the edit must fail instead of returning empty data.
    EXPECT_TRUE(failedWith(engine.edit(editRequest(writeSource(pictures), 0.1f, 4), {}), Kind::emptyOutput));
}

TEST(ImageEdit, UnusableRequestValuesAreRefusedBeforeAnyWork)
{
    struct Case {
        const char *name;
        std::function<void(ImageEditRequest &)> change;
        ImageEditRequestError expected;
        QString sentence;
    };
    const QString strengthSentence = QStringLiteral("The edit strength must be a number from 0 to 1.");
    const QString stepsSentence = QStringLiteral("An edit needs from 1 to 1000 steps.");
    const QString edgeSentence =
        QStringLiteral("The longest side of the edited image must be between 64 and 2048 pixels.");
    // The integer cases lie one past each limit. NaN needs its own case because every ordered
    // comparison with it is false, so a test for below 0 or above 1 alone would let it pass.
    const std::vector<Case> cases = {
        {"strength 1.5", [](ImageEditRequest &r) { r.strength = 1.5f; },
         ImageEditRequestError::invalidStrength, strengthSentence},
        {"negative strength", [](ImageEditRequest &r) { r.strength = -0.01f; },
         ImageEditRequestError::invalidStrength, strengthSentence},
        {"NaN strength", [](ImageEditRequest &r) { r.strength = std::numeric_limits<float>::quiet_NaN(); },
         ImageEditRequestError::invalidStrength, strengthSentence},
        {"infinite strength",
         [](ImageEditRequest &r) { r.strength = std::numeric_limits<float>::infinity(); },
         ImageEditRequestError::invalidStrength, strengthSentence},
        {"no steps", [](ImageEditRequest &r) { r.steps = 0; }, ImageEditRequestError::invalidSteps,
         stepsSentence},
        {"too many steps", [](ImageEditRequest &r) { r.steps = 1001; }, ImageEditRequestError::invalidSteps,
         stepsSentence},
        {"edge 63", [](ImageEditRequest &r) { r.maximumEdge = 63; },
         ImageEditRequestError::invalidMaximumEdge, edgeSentence},
        {"edge 2049", [](ImageEditRequest &r) { r.maximumEdge = 2049; },
         ImageEditRequestError::invalidMaximumEdge, edgeSentence},
    };
    EngineRig rig;
    QTemporaryDir pictures;
    const QString source = writeSource(pictures);
    MLXImageEditingEngine prepared(profileWithMemory(24), rig.options());
    prepareAndRecord(prepared, ModelPreset::sdxlTurbo);
    // Both engines share one rig, so the build count at the end covers the two together.
    MLXImageEditingEngine unprepared(profileWithMemory(24), rig.options());
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Starting from a good request each time leaves exactly one bad field per case.
        ImageEditRequest request = editRequest(source);
        testCase.change(request);
        // The unprepared engine must give the same error, which shows that the values are checked
        // before the question of a prepared model. In the other order it would answer
        // modelNotPrepared.
        for (MLXImageEditingEngine *engine : {&prepared, &unprepared}) {
            const auto result = engine->edit(request, {});
            ASSERT_FALSE(result.hasValue());
            EXPECT_EQ(result.error(), ImageEngineFailure(testCase.expected));
            EXPECT_EQ(message(result.error()), testCase.sentence);
        }
    }
    EXPECT_TRUE(rig.log->parameters.empty());
    // The one build is the preparation above; no refused request caused another.
    EXPECT_EQ(rig.log->builds, 1);
    EXPECT_TRUE(prepared.holdsContainer()) << "a refused request leaves the loaded model alone";
}

TEST(ImageEdit, BoundaryRequestValuesAreAccepted)
{
    // validate() judges the values alone, so the source need not exist. The loops try all eight
    // combinations of the lowest and highest values.
    ImageEditRequest request = editRequest(QStringLiteral("/unused.png"));
    for (float strength : {0.0f, 1.0f})
        for (std::int64_t steps : {std::int64_t{1}, std::int64_t{1000}})
            for (std::int64_t edge : {std::int64_t{64}, std::int64_t{2048}}) {
                request.strength = strength;
                request.steps = steps;
                request.maximumEdge = edge;
                EXPECT_TRUE(request.validate().hasValue()) << strength << " " << steps << " " << edge;
            }
}

TEST(ImageEdit, AgeGuardComesFirstThenThePreparedCheck)
{
    EngineRig rig;
    QTemporaryDir pictures;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    // Three things are wrong at once: no model is prepared, the prompt describes a minor and the
    // strength is out of range. The prompt's error must win.
    ImageEditRequest request = editRequest(writeSource(pictures));
    request.prompt = QStringLiteral("a 16 yo");
    request.strength = 2.0f;
    const auto refused = engine.edit(request, {});
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error(), ImageEngineFailure(PromptAgeGuardError::underageDescribed));

    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    ImageEditRequest other = editRequest(writeSource(pictures));
    // A loaded model of another preset counts as not prepared; the engine does not switch models
    // on its own.
    other.preset = ModelPreset::juggernautXLV9;
    const auto result = engine.edit(other, {});
    ASSERT_TRUE(failedWith(result, Kind::modelNotPrepared));
    EXPECT_EQ(rig.thermal->reads.load(), 0) << "editing has no thermal check";
}

TEST(ImageEdit, SourceThatCannotBeOpenedIsTheImageErrorAndReleasesTheModel)
{
    EngineRig rig;
    QTemporaryDir pictures;
    QFile garbage(pictures.filePath(QStringLiteral("broken.png")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a picture");
    garbage.close();
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // The second path is tried after the first failure has released the container. It still gives
    // the image error and not modelNotPrepared, so the preset stays prepared while no container is
    // held.
    for (const QString &path : {garbage.fileName(), pictures.filePath(QStringLiteral("missing.png"))}) {
        const auto result = engine.edit(editRequest(path), {});
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(result.error(), ImageEngineFailure(nebulith::ImageError::unableToOpen));
        EXPECT_EQ(message(result.error()), QStringLiteral("Unable to open the image file."));
        EXPECT_FALSE(engine.holdsContainer());
    }
}

TEST(ImageEdit, TwoEditsAfterOnePrepareBothSucceedAndTheSecondRebuildsTheModel)
{
    EngineRig rig;
    QTemporaryDir pictures;
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    const QString source = writeSource(pictures);
    // This edit uses the container from the preparation and gives it up, so the next one has to
    // load the model again without another prepare().
    const auto first = engine.edit(editRequest(source), {});
    const auto second = engine.edit(editRequest(source), {});
    ASSERT_TRUE(first.hasValue());
    ASSERT_TRUE(second.hasValue());
    // The fake seeds the global random state from the request, so equal seeds give equal noise.
    // Comparing whole files also requires that nothing in the PNG varies from run to run.
    EXPECT_EQ(first.value(), second.value()) << "same seed, same picture";
    // One build belongs to the preparation and one to the second edit.
    EXPECT_EQ(rig.log->builds, 2);
    EXPECT_FALSE(engine.holdsContainer());
}

TEST(ImageEdit, CancelEndsTheRunningEditAndTheNextEditRunsNormally)
{
    EngineRig rig;
    // The run stops itself after its first step and waits, so the cancel lands at a known point
    // without any timing.
    rig.log->holdAfterStep = 1;
    QTemporaryDir pictures;
    const QString source = writeSource(pictures);
    MLXImageEditingEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    auto running =
        std::async(std::launch::async, [&] { return engine.edit(editRequest(source, 1.0f, 50), {}); });
    // Until this returns the first step may not have finished, and an earlier cancel could end the
    // run with no step counted.
    rig.log->waitUntilHeld();
    engine.cancel();
    // The held step does not watch for the cancel. Without this call the worker would never return
    // and the get() below would block for good.
    rig.log->resume();
    const auto cancelled = running.get();
    ASSERT_TRUE(failedWith(cancelled, Kind::cancelled));
    // The step was counted before the hold, so 1 of the 50 means the cancel was noticed before a
    // second step began.
    EXPECT_EQ(rig.log->stepsRun.load(), 1);

    // Step numbers start at 1, so 0 matches none and the next run is not held.
    rig.log->holdAfterStep = 0;
    // The cancel applies only to the run it ended and must not linger into this one.
    EXPECT_TRUE(engine.edit(editRequest(source), {}).hasValue());
}
