/*
 * Drives the image engine through prepare, generate, cancel and unload, with a rig of fakes
 * standing in for the downloader, the free-space query, the thermal sensor and the model pipeline.
 * A test sets up the rig, builds the engine from rig.options(), usually prepares a preset, then
 * generates and reads the shared log to see what was loaded, run or still alive. The tests fix the
 * order of the gates in generate(): prepared preset, prompt age guard, thermal state, then the
 * run. A run gives up the loaded model when it ends but keeps the preset, so the next one
 * rebuilds. Tests that interrupt work set a hold first, wait until the worker thread reaches it,
 * act, then release it.
 */
#include "diffusion/MLXImageGenerationEngine.h"

#include "EngineTestSupport.h"
#include "FakePipeline.h"

#include "core/ModelRuntimePlan.h"
#include "tensor/Memory.h"

#include <QImage>
#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vm;
using namespace vm::test;
using Kind = ImageGenerationEngineError::Kind;

namespace {

// Builds a valid request that tests vary by preset, steps, seed or prompt. The sides differ on
// purpose to the checks: with 320 by 256, a swap of width and height shows up in the latent size
// and in the decoded PNG. The guidance 6.5 is exact in binary, so it can be compared with plain
// equality.
ValidatedGenerationRequest request(ModelPreset preset, std::int64_t steps = 4, std::uint64_t seed = 42)
{
    ValidatedGenerationRequest request;
    request.prompt = QStringLiteral("a lighthouse at dusk, oil painting");
    request.negativePrompt = QStringLiteral("blurry");
    request.steps = steps;
    request.guidance = 6.5f;
    request.seed = seed;
    request.width = 320;
    request.height = 256;
    request.preset = preset;
    return request;
}

} // namespace

// A run releases the model, so a preset that is still the prepared one has nothing in memory to
// reuse. The second prepare therefore goes through its four progress reports again and raises the
// build count from 1 to 2.
TEST(TextToImagePrepare, AfterAGenerationTheSamePresetIsPreparedInFull)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::stableDiffusion15);
    ASSERT_TRUE(engine.generate(request(ModelPreset::stableDiffusion15), {}).hasValue());
    EXPECT_EQ(prepareAndRecord(engine, ModelPreset::stableDiffusion15).size(), 4u);
    EXPECT_EQ(rig.log->builds, 2);
}

// The expected values come from the same ModelRuntimePlan the engine is meant to follow, not from
// fixed numbers. A change to the plan's limits keeps this test passing, while an engine that stops
// applying them fails it.
TEST(TextToImagePrepare, RuntimePlanSetsTheArrayLimitsAndHowTheModelIsLoaded)
{
    struct Case {
        std::int64_t memoryGiB;
        ModelPreset preset;
    };
    // The cases vary both memory size and preset, since the plan depends on the two together:
    // sdxlBase, for instance, is tried with 16 and with 48.
    for (const Case &testCase : {Case{8, ModelPreset::sdxlTurbo}, Case{16, ModelPreset::stableDiffusion15},
                                 Case{16, ModelPreset::sdxlBase}, Case{48, ModelPreset::sdxlBase}}) {
        SCOPED_TRACE(testCase.memoryGiB);
        EngineRig rig;
        const MacHardwareProfile profile = profileWithMemory(testCase.memoryGiB);
        const ModelRuntimePlan plan = ModelRuntimePlan::forPreset(testCase.preset, profile);
        MLXImageGenerationEngine engine(profile, rig.options());
        prepareAndRecord(engine, testCase.preset);
        // The limits are read through free functions rather than from the engine, so they must be
        // checked before the next case prepares another model and sets its own.
        EXPECT_EQ(tensor::cacheLimit(), plan.cacheLimitBytes);
        EXPECT_EQ(tensor::memoryLimit(), plan.memoryLimitBytes);
        ASSERT_EQ(rig.log->loads.size(), 1u);
        EXPECT_EQ(rig.log->loads[0],
                  (nebulith::LoadConfiguration{true, plan.quantizeWeights,
                                               holdsOneWeightCopy(testCase.preset, profile)}));

        // The container conserves memory exactly when the plan says so: the pipeline is gone
        // by the time the decoder runs.
        ASSERT_TRUE(engine.generate(request(testCase.preset), {}).hasValue());
        // One generation decodes once, so there must be exactly one entry before index 0 is read.
        // A plan that conserves memory expects false there, any other plan true.
        ASSERT_EQ(rig.log->pipelineAliveAtDecode.size(), 1u);
        EXPECT_EQ(rig.log->pipelineAliveAtDecode[0], !plan.conserveMemory);
    }
}

TEST(TextToImagePrepare, MissingFilesNeedFreeSpaceOnTheDownloadVolume)
{
    // The free space is optional because the query can fail to give a number. The dreamShaper8
    // case with nullopt shows the rule: an unknown amount counts as 0 GB and the preparation is
    // refused.
    struct Case {
        ModelPreset preset;
        std::optional<std::int64_t> available;
        QString expected; // empty: the preparation goes on
    };
    // The download's need and the copies of the weights the first load keeps beside it: 6.7 GB
    // for SDXL-class models, 2 GB for the others.
    const std::vector<Case> cases = {
        {ModelPreset::sdxlTurbo, 9047483648 + 6700000000 - 1,
         QStringLiteral("This model needs about 15 GB of free space; 14 GB is available.")},
        {ModelPreset::sdxlTurbo, 9047483648 + 6700000000, {}},
        {ModelPreset::sdxlTurbo, 9047483648,
         QStringLiteral("This model needs about 15 GB of free space; 8 GB is available.")},
        {ModelPreset::sdxlBase, 9247483648 + 6700000000 - 1,
         QStringLiteral("This model needs about 15 GB of free space; 14 GB is available.")},
        {ModelPreset::stableDiffusion14, 3LL << 30,
         QStringLiteral("This model needs about 6 GB of free space; 3 GB is available.")},
        {ModelPreset::realisticVision51, (5LL << 30) + 5,
         QStringLiteral("This model needs about 8 GB of free space; 5 GB is available.")},
        {ModelPreset::dreamShaper8, std::nullopt,
         QStringLiteral("This model needs about 7 GB of free space; 0 GB is available.")},
        {ModelPreset::dreamShaper8, 4847483648 + 2000000000, {}},
    };
    // The sentences count in units of 2^30 bytes, rounding the need up and the available space
    // down. For sdxlTurbo the need is 9047483648 + 6700000000 = 15747483648 bytes, about 14.67
    // units: shown as 15 needed, and with one byte less available as 14. The exact amount is
    // accepted, so the comparison lets equality through.
    for (const Case &testCase : cases) {
        SCOPED_TRACE(rawValue(testCase.preset).toStdString());
        EngineRig rig;
        rig.downloader->complete = false;
        // This replaces the rig's pointer, so it has to come before rig.options() hands the fakes
        // to the engine. Later, the engine would still be asking the earlier object.
        rig.freeSpace = std::make_shared<FakeFreeSpace>(testCase.available);
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
        Status<ImageEngineFailure> status = Ok{};
        const auto reports = prepareAndRecord(engine, testCase.preset, &status);
        // One query per preparation, made for the model's own folder under the download root, so
        // the answer concerns the volume the files will be written to.
        ASSERT_EQ(rig.freeSpace->folders.size(), 1u);
        EXPECT_EQ(rig.freeSpace->folders[0],
                  rig.options().hub.downloadRoot + u'/' + repositoryID(testCase.preset));
        if (testCase.expected.isEmpty()) {
            EXPECT_TRUE(status.hasValue());
            continue;
        }
        ASSERT_FALSE(status.hasValue());
        EXPECT_EQ(message(status.error()), testCase.expected);
        // The refusal comes before any progress report and before the downloader is started, so a
        // caller's progress display never begins for a download that cannot fit.
        EXPECT_TRUE(reports.empty());
        EXPECT_EQ(rig.downloader->downloads.load(), 0);
        EXPECT_FALSE(engine.preparedPreset());
    }
}

TEST(TextToImagePrepare, DownloadAndLoadFailuresBecomeTheEnginesSentences)
{
    // Pairs a failure planted in a fake with the error prepare() must return. An empty sentence
    // skips the text check, as in the hub case, where the expected error is itself built from the
    // hub error's own message.
    struct Case {
        const char *name;
        std::function<void(EngineRig &)> arrange;
        ImageEngineFailure expected;
        QString sentence;
    };
    const std::vector<Case> cases = {
        {"hub error",
         [](EngineRig &rig) {
             rig.downloader->failure = nebulith::DownloadFailure(
                 HubError{HubError::Kind::httpStatus, 503, QStringLiteral("model_index.json"), {}});
         },
         ImageGenerationEngineError::downloadFailed(
             QStringLiteral("stabilityai/sdxl-turbo: ") +
             vm::message(HubError{HubError::Kind::httpStatus, 503, QStringLiteral("model_index.json"), {}})),
         {}},
        {"incomplete repository",
         [](EngineRig &rig) {
             // The repository name appears twice in the expected sentence: the engine puts it in
             // front of every download failure, and this error's own text names it again.
             rig.downloader->failure = nebulith::DownloadFailure(nebulith::DownloadError{
                 nebulith::DownloadError::Kind::incompleteRepository, "stabilityai/sdxl-turbo", {}});
         },
         ImageGenerationEngineError::downloadFailed(
             QStringLiteral("stabilityai/sdxl-turbo: The download for stabilityai/sdxl-turbo is incomplete. "
                            "Try Prepare again to "
                            "resume it.")),
         QStringLiteral(
             "The model download failed: stabilityai/sdxl-turbo: The download for stabilityai/sdxl-turbo "
             "is incomplete. Try Prepare again to resume it.")},
        {"cancelled download",
         [](EngineRig &rig) {
             // A cancelled download is not reported as a failed one. It maps to the engine's
             // cancelled kind, without the repository name or the download prefix.
             rig.downloader->failure = nebulith::DownloadFailure(nebulith::DownloadCancelled{});
         },
         ImageGenerationEngineError::of(Kind::cancelled), QStringLiteral("Generation was cancelled.")},
        {"load failure",
         [](EngineRig &rig) {
             // During prepare() the loader's text is wrapped in modelLoadFailed. The same kind of
             // error raised while generate() rebuilds the model is passed on unwrapped, which a
             // later test checks.
             rig.log->loadFailure = nebulith::PipelineError{QStringLiteral("unet/config.json is damaged")};
         },
         ImageGenerationEngineError::modelLoadFailed(QStringLiteral("unet/config.json is damaged")),
         QStringLiteral("The model could not be loaded: unet/config.json is damaged")},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EngineRig rig;
        testCase.arrange(rig);
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
        Status<ImageEngineFailure> status = Ok{};
        const auto reports = prepareAndRecord(engine, ModelPreset::sdxlTurbo, &status);
        ASSERT_FALSE(status.hasValue());
        EXPECT_EQ(status.error(), testCase.expected);
        if (!testCase.sentence.isEmpty()) {
            EXPECT_EQ(message(status.error()), testCase.sentence);
        }
        EXPECT_FALSE(engine.preparedPreset());
        EXPECT_FALSE(engine.holdsContainer());
        // A failed preparation may have reported some progress, but must not end on a finished
        // load. The empty check comes first because back() on an empty vector is undefined
        // behaviour.
        EXPECT_TRUE(reports.empty() || reports.back() != PrepareProgress::loading(1.0));
    }
}

// Unloading in the middle of a load must win: the load that completes afterwards may not install
// its model or record the preset as prepared.
TEST(TextToImagePrepare, UnloadDuringTheLoadLeavesTheEngineEmpty)
{
    EngineRig rig;
    // The hold must be set before prepare() starts on the other thread. Otherwise the load could
    // finish before unload() is called, and the test would no longer cover the overlap.
    rig.log->holdLoads = true;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    std::vector<PrepareProgress> reports;
    std::mutex reportsLock;
    // The future is declared after the engine, the reports and the mutex. It is thus destroyed
    // first, and the destructor of a future from std::async waits for the task, so the lambda's
    // references stay valid on an early exit.
    auto running = std::async(std::launch::async, [&] {
        return engine.prepare(ModelPreset::sdxlTurbo, [&](const PrepareProgress &progress) {
            std::lock_guard guard(reportsLock);
            reports.push_back(progress);
        });
    });
    // Blocks while the count is still 0, so unload() runs only once the load is really under way.
    // The load is released after that, which fixes the order of events without sleeping.
    rig.log->loadsWaiting.wait(0);
    engine.unload();
    rig.log->releaseLoads();
    const auto status = running.get();
    ASSERT_FALSE(status.hasValue());
    EXPECT_EQ(status.error(), ImageEngineFailure(ImageGenerationEngineError::of(Kind::cancelled)));
    EXPECT_FALSE(engine.preparedPreset());
    EXPECT_FALSE(engine.holdsContainer());
    // running.get() has already joined the worker's result, so the vector can be read without the
    // mutex. The last report is still 0.05: nothing was reported after the unload.
    EXPECT_EQ(reports.back(), PrepareProgress::loading(0.05));
    EXPECT_TRUE(failedWith(engine.generate(request(ModelPreset::sdxlTurbo), {}), Kind::modelNotPrepared));
}

// Stopping through the caller's token gives TaskCancelled, whereas unload() during a load gives
// the engine's own cancelled kind. Callers can tell their own cancellation from one made by
// somebody else on the engine.
TEST(TextToImagePrepare, CallersCancellationDuringTheLoadEndsWithTheTaskCancellation)
{
    EngineRig rig;
    rig.log->holdLoads = true;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    std::stop_source task;
    auto running = std::async(std::launch::async,
                              [&] { return engine.prepare(ModelPreset::sdxlTurbo, {}, task.get_token()); });
    rig.log->loadsWaiting.wait(0);
    task.request_stop();
    rig.log->releaseLoads();
    const auto status = running.get();
    ASSERT_FALSE(status.hasValue());
    EXPECT_EQ(status.error(), ImageEngineFailure(TaskCancelled{}));
    EXPECT_FALSE(engine.preparedPreset());
}

TEST(TextToImageGenerate, AnotherPresetThanThePreparedOneIsNotPreparedAndTheThermalStateIsNotRead)
{
    EngineRig rig;
    // The critical state makes the order of the checks visible. Were the temperature looked at
    // first, the calls below would fail with thermalPressure instead of modelNotPrepared.
    rig.thermal->m_state = ThermalState::critical;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    EXPECT_TRUE(failedWith(engine.generate(request(ModelPreset::sdxlTurbo), {}), Kind::modelNotPrepared));
    prepareAndRecord(engine, ModelPreset::stableDiffusion15);
    const auto result = engine.generate(request(ModelPreset::sdxlBase), {});
    ASSERT_TRUE(failedWith(result, Kind::modelNotPrepared));
    EXPECT_EQ(message(result.error()), QStringLiteral("Prepare a model before generating."));
    EXPECT_EQ(rig.thermal->reads.load(), 0);
    // No parameters in the log means no generation reached the pipeline, neither with nothing
    // prepared nor with a different preset prepared.
    EXPECT_TRUE(rig.log->parameters.empty());
}

// Nominal and fair let a run start, serious and critical refuse it.
TEST(TextToImageGenerate, ThermalStateGatesTheRun)
{
    struct Case {
        ThermalState state;
        bool runs;
    };
    for (const Case &testCase : {Case{ThermalState::nominal, true}, Case{ThermalState::fair, true},
                                 Case{ThermalState::serious, false}, Case{ThermalState::critical, false}}) {
        SCOPED_TRACE(int(testCase.state));
        EngineRig rig;
        rig.thermal->m_state = testCase.state;
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
        prepareAndRecord(engine, ModelPreset::sdxlTurbo);
        const auto result = engine.generate(request(ModelPreset::sdxlTurbo), {});
        // Exactly one read, although prepare() ran as well: preparing does not consult the
        // temperature, and generate() asks once whether it then runs or refuses.
        EXPECT_EQ(rig.thermal->reads.load(), 1);
        if (testCase.runs) {
            EXPECT_TRUE(result.hasValue());
            continue;
        }
        ASSERT_TRUE(failedWith(result, Kind::thermalPressure));
        EXPECT_EQ(
            message(result.error()),
            QStringLiteral("Your computer is too warm to start generation. Let it cool, then try again."));
        EXPECT_TRUE(rig.log->parameters.empty()) << "no work may start under thermal pressure";
        EXPECT_TRUE(engine.holdsContainer()) << "a refused run keeps the loaded model";
    }
}

TEST(TextToImageGenerate, AgeGuardRefusesAfterThePreparedCheckAndBeforeTheThermalState)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    auto refused = request(ModelPreset::sdxlTurbo);
    refused.prompt = QStringLiteral("a 16 yo");
    // The same refused prompt is sent twice. With nothing prepared the answer is modelNotPrepared;
    // only after the preparation does the age guard's error appear, which proves which check comes
    // first.
    EXPECT_TRUE(failedWith(engine.generate(refused, {}), Kind::modelNotPrepared));

    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    const auto result = engine.generate(refused, {});
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(), ImageEngineFailure(PromptAgeGuardError::underageDescribed));
    // Zero reads place the age guard ahead of the thermal check, and the empty parameter log shows
    // the prompt never got to the pipeline.
    EXPECT_EQ(rig.thermal->reads.load(), 0);
    EXPECT_TRUE(rig.log->parameters.empty());
}

TEST(TextToImageGenerate, FourStepsAreReportedInOrderWithTheRequestsSettings)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    StepRecorder steps;
    const auto result = engine.generate(request(ModelPreset::sdxlTurbo, 4, 7), steps.handler());
    ASSERT_TRUE(result.hasValue());
    // The pairs are step and total. Counting starts at 1 and the last step equals the total, so a
    // progress bar reaches its end without adjustment.
    EXPECT_EQ(steps.steps,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));

    ASSERT_EQ(rig.log->parameters.size(), 1u);
    const auto &parameters = rig.log->parameters[0];
    EXPECT_EQ(parameters.cfgWeight, 6.5f);
    EXPECT_EQ(parameters.steps, 4);
    // Height comes first and both sides are divided by 8: 256 / 8 = 32 and 320 / 8 = 40.
    EXPECT_EQ(parameters.latentSize, (std::vector<std::int64_t>{32, 40}));
    EXPECT_EQ(parameters.seed, 7u);
    EXPECT_EQ(parameters.prompt, "a lighthouse at dusk, oil painting");
    EXPECT_EQ(parameters.negativePrompt, "blurry");
    EXPECT_EQ(parameters.imageCount, 1);
    EXPECT_EQ(parameters.decodingBatchSize, 1);
}

TEST(TextToImageGenerate, PngHasTheRequestedSizeAndCarriesTheProvenanceMark)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    const auto png = engine.generate(request(ModelPreset::sdxlTurbo), {});
    ASSERT_TRUE(png.hasValue());
    // Data that cannot be decoded gives a null QImage whose width and height are 0, so a broken
    // PNG fails at the size checks.
    const QImage image = QImage::fromData(png.value(), "PNG");
    EXPECT_EQ(image.width(), 320);
    EXPECT_EQ(image.height(), 256);
    const auto packets = xmpPackets(png.value());
    // Exactly one XMP packet is required, so a mark that is missing and a mark written twice both
    // fail here, before the first packet is read.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(
        packets[0].contains("http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"));
}

// Equality is checked on the encoded bytes, not on pixels, so anything that varies between runs,
// such as a time stamp in the metadata, would break it. The model is also rebuilt between the
// runs, which must not affect the result.
TEST(TextToImageGenerate, SameSeedGivesIdenticalPngBytesAndAnotherSeedDoesNot)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    const auto first = engine.generate(request(ModelPreset::sdxlTurbo, 4, 1234), {});
    const auto second = engine.generate(request(ModelPreset::sdxlTurbo, 4, 1234), {});
    const auto other = engine.generate(request(ModelPreset::sdxlTurbo, 4, 1235), {});
    ASSERT_TRUE(first.hasValue());
    ASSERT_TRUE(second.hasValue());
    ASSERT_TRUE(other.hasValue());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_NE(first.value(), other.value());
}

TEST(TextToImageGenerate, EveryRunReleasesTheModelAndTheNextOneRebuildsIt)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::stableDiffusion15);
    EXPECT_EQ(rig.log->builds, 1);
    ASSERT_TRUE(engine.generate(request(ModelPreset::stableDiffusion15), {}).hasValue());
    EXPECT_FALSE(engine.holdsContainer());
    // The live count goes further than holdsContainer(): the engine could drop its container while
    // something else still kept the pipeline, and its memory, alive.
    EXPECT_EQ(rig.log->alivePipelines.load(), 0);
    ASSERT_TRUE(engine.generate(request(ModelPreset::stableDiffusion15), {}).hasValue());
    EXPECT_EQ(rig.log->builds, 2);
    EXPECT_EQ(rig.log->loads.back(), rig.log->loads.front()) << "rebuilt from the stored load settings";
    // Releasing the model does not undo the preparation. The preset stays recorded, which is what
    // lets the second run rebuild without another prepare().
    EXPECT_EQ(engine.preparedPreset(), ModelPreset::stableDiffusion15);
}

TEST(TextToImageGenerate, FailedRunsAlsoReleaseTheModel)
{
    // The expectation is a function because the two failures differ in type: one is an engine
    // error with a kind, the other a pipeline error compared as a whole.
    struct Case {
        const char *name;
        std::function<void(PipelineLog &)> arrange;
        std::function<bool(const ImageEngineFailure &)> expected;
    };
    const std::vector<Case> cases = {
        {"no step", [](PipelineLog &log) { log.emptyIterator = true; },
         [](const ImageEngineFailure &failure) {
             return isEngineError(failure, Kind::emptyOutput) &&
                    message(failure) == QStringLiteral("The model finished without producing an image.");
         }},
        {"array layer error", [](PipelineLog &log) { log.throwInStep = true; },
         [](const ImageEngineFailure &failure) {
             return failure == ImageEngineFailure(nebulith::PipelineError{
                                   QStringLiteral("The model stopped because of an internal error.")});
         }},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EngineRig rig;
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
        prepareAndRecord(engine, ModelPreset::sdxlTurbo);
        // The failure is planted after the preparation, so that prepare() succeeds and only the
        // run is affected. The engine shares this log with the rig, so the change reaches an
        // engine that is already built.
        testCase.arrange(*rig.log);
        const auto result = engine.generate(request(ModelPreset::sdxlTurbo), {});
        ASSERT_FALSE(result.hasValue());
        EXPECT_TRUE(testCase.expected(result.error())) << message(result.error()).toStdString();
        EXPECT_FALSE(engine.holdsContainer());
        EXPECT_EQ(rig.log->alivePipelines.load(), 0);
    }
}

TEST(TextToImageGenerate, RebuildFailureDuringGenerateIsTheLoadersErrorUnchanged)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // This successful run is needed to empty the engine. Without it the second generate() would
    // use the model loaded by prepare() and never meet the planted load failure.
    ASSERT_TRUE(engine.generate(request(ModelPreset::sdxlTurbo), {}).hasValue());
    rig.log->loadFailure = nebulith::PipelineError{QStringLiteral("vae weights are gone")};
    const auto result = engine.generate(request(ModelPreset::sdxlTurbo), {});
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error(),
              ImageEngineFailure(nebulith::PipelineError{QStringLiteral("vae weights are gone")}));
}

TEST(TextToImageGenerate, UnloadDuringARunEndsItCancelledAndForgetsThePreset)
{
    EngineRig rig;
    // The worker stops after step 2 of 50, leaving 48 steps that an unload which failed to stop
    // the run would still carry out.
    rig.log->holdAfterStep = 2;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    StepRecorder steps;
    auto running = std::async(std::launch::async, [&] {
        return engine.generate(request(ModelPreset::sdxlTurbo, 50), steps.handler());
    });
    rig.log->waitUntilHeld();
    engine.unload();
    rig.log->resume();
    const auto result = running.get();
    ASSERT_TRUE(failedWith(result, Kind::cancelled));
    EXPECT_EQ(message(result.error()), QStringLiteral("Generation was cancelled."));
    // The count stays at 2, so the stop request is seen before a third step begins.
    EXPECT_EQ(rig.log->stepsRun.load(), 2);
    // The hold after step 2 is still set, yet this call cannot block on it: with the preset
    // forgotten, it is refused before any step runs.
    EXPECT_TRUE(failedWith(engine.generate(request(ModelPreset::sdxlTurbo), {}), Kind::modelNotPrepared));
    EXPECT_EQ(rig.log->alivePipelines.load(), 0);
}

// The thermal state is read between the prepared check and the start of the run; an unload()
// there used to be lost, and the run rebuilt the model it had just been told to forget.
TEST(TextToImageGenerate, AnUnloadBetweenThePreparedCheckAndTheRunIsNotLost)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    // The hook calls unload() from inside generate(), on the same thread. The engine must
    // therefore not hold, during the thermal read, a non-recursive lock that unload() also needs.
    rig.thermal->onRead = [&] { engine.unload(); };
    const auto result = engine.generate(request(ModelPreset::sdxlTurbo), {});
    // The outcome is modelNotPrepared rather than cancelled, because the preset was gone before
    // the run had started.
    ASSERT_TRUE(failedWith(result, Kind::modelNotPrepared));
    EXPECT_TRUE(rig.log->parameters.empty()) << "no work may start after the unload";
    EXPECT_FALSE(engine.holdsContainer());
    EXPECT_EQ(engine.preparedPreset(), std::nullopt);
    EXPECT_EQ(rig.log->alivePipelines.load(), 0);
}

TEST(TextToImageGenerate, CancelStopsTheRunButKeepsThePreparation)
{
    EngineRig rig;
    rig.log->holdAfterStep = 1;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    auto running = std::async(std::launch::async,
                              [&] { return engine.generate(request(ModelPreset::sdxlTurbo, 50), {}); });
    rig.log->waitUntilHeld();
    // Unlike unload(), cancel() leaves the preset prepared, so the generate() at the end of this
    // test succeeds without a new prepare().
    engine.cancel();
    rig.log->resume();
    EXPECT_TRUE(failedWith(running.get(), Kind::cancelled));
    EXPECT_EQ(rig.log->stepsRun.load(), 1);

    // A cancel sent before a run does not reach it: every run makes its own flag.
    engine.cancel();
    // Switches the hold off, since the next run is made on the test's own thread and should not
    // depend on another thread to resume it.
    rig.log->holdAfterStep = 0;
    EXPECT_TRUE(engine.generate(request(ModelPreset::sdxlTurbo), {}).hasValue());
}

TEST(TextToImageGenerate, CallersStopTokenEndsTheRunCancelled)
{
    EngineRig rig;
    MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);
    std::stop_source task;
    int reported = 0;
    // The token is stopped from within the callback for step 2 of 6, and no callback for step 3
    // follows. A stopped token ends generate() with the engine's cancelled kind, whereas in
    // prepare() it gives TaskCancelled.
    const auto result = engine.generate(
        request(ModelPreset::sdxlTurbo, 6),
        [&](std::int64_t step, std::int64_t) {
            reported = int(step);
            if (step == 2)
                task.request_stop();
        },
        task.get_token());
    EXPECT_TRUE(failedWith(result, Kind::cancelled));
    EXPECT_EQ(reported, 2);
}

// Whatever a layer throws, the engine's caller gets the engine's error with a sentence written
// for the user; the exception's own words (which name sockets, files and addresses) only go to
// the log.
TEST(TextToImageEngine, ExceptionsBecomeTheEnginesSentencesWithoutTheirOwnWords)
{
    // duringPrepare chooses which call must fail, and thrownWords is a fragment of the exception's
    // own text that may not show up in the sentence.
    struct Case {
        const char *name;
        std::function<void(EngineRig &)> arrange;
        bool duringPrepare;
        QString sentence;
        const char *thrownWords;
    };
    const std::vector<Case> cases = {
        {"a throwing network",
         [](EngineRig &rig) {
             // The files have to count as missing, or the downloader would have no reason to reach
             // the network and throw.
             rig.downloader->complete = false;
             rig.downloader->throwing = true;
         },
         true,
         QStringLiteral("The model download failed: stabilityai/sdxl-turbo: The download stopped because of "
                        "an internal error."),
         "socket"},
        {"a throwing loader", [](EngineRig &rig) { rig.log->throwOnLoad = true; }, true,
         QStringLiteral("The model could not be loaded: The model files could not be read into memory."),
         "safetensors"},
        {"a throwing step", [](EngineRig &rig) { rig.log->throwInStep = true; }, false,
         QStringLiteral("The model stopped because of an internal error."), "matmul"},
        {"memory running out in a step", [](EngineRig &rig) { rig.log->outOfMemoryInStep = true; }, false,
         QStringLiteral("There is not enough memory to run the model."), "bad_alloc"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EngineRig rig;
        MLXImageGenerationEngine engine(profileWithMemory(24), rig.options());
        // Step failures need a model that is already prepared, so the preparation comes before the
        // fault is planted. For download and load failures the preparation is itself the call
        // under test and is made afterwards.
        if (!testCase.duringPrepare)
            prepareAndRecord(engine, ModelPreset::sdxlTurbo);
        testCase.arrange(rig);
        QString sentence;
        if (testCase.duringPrepare) {
            Status<ImageEngineFailure> prepared = Ok{};
            prepareAndRecord(engine, ModelPreset::sdxlTurbo, &prepared);
            ASSERT_FALSE(prepared.hasValue());
            sentence = message(prepared.error());
            EXPECT_FALSE(engine.preparedPreset());
        } else {
            const auto result = engine.generate(request(ModelPreset::sdxlTurbo), {});
            ASSERT_FALSE(result.hasValue());
            sentence = message(result.error());
            // A throwing step must not leave the model behind: the release has to happen on the
            // exception's path too, which matters most when memory has just run out.
            EXPECT_FALSE(engine.holdsContainer());
        }
        EXPECT_EQ(sentence, testCase.sentence);
        EXPECT_FALSE(sentence.contains(QLatin1String(testCase.thrownWords)));
    }
}
