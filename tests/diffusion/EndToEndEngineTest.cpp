// The engines with everything real but the model's size: tiny repositories with seeded random
// weights served by a loopback hub under the presets' own repository ids, downloaded by the
// package's download step, loaded by the default pipeline factory and run by the real networks.

#include "diffusion/MLXImageEditingEngine.h"
#include "diffusion/MLXImageGenerationEngine.h"

#include "EngineTestSupport.h"
#include "FakePipeline.h"
#include "tensor/DerivedWeights.h"
#include "tests/support/HubServer.h"
#include "tests/support/TinyRepository.h"

#include <QImage>

#include <gtest/gtest.h>

#include <future>
#include <set>

using namespace vm;
using namespace vm::test;
using Kind = ImageGenerationEngineError::Kind;
using Steps = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {

TinyArchitecture architectureOf(ModelPreset preset)
{
    return isSDXLClass(preset) ? TinyArchitecture::sdxl : TinyArchitecture::sd15;
}

// The tiny repositories of the presets these tests use, written once for the whole test binary:
// the tests only read them. Both weight variants, as the hub's repositories hold them; the
// download takes what the preset reads.
const QString &servedRepositories()
{
    static const QTemporaryDir served;
    static const bool written = [] {
        for (const ModelPreset preset : {ModelPreset::stableDiffusion15, ModelPreset::sdxlTurbo})
            writeTinyRepository(served.path() + u'/' + repositoryID(preset), architectureOf(preset),
                                WeightFiles::both, 5);
        return true;
    }();
    (void)written;
    static const QString path = served.path();
    return path;
}

// A hub serving the tiny repositories, and engine options whose only stand-ins are the free-space
// and thermal answers; the download step and the pipeline factory are the production ones (left
// empty, filled in by the options' defaults). Each rig downloads into a folder of its own.
struct EndToEndRig {
    EngineRig rig;
    std::unique_ptr<HubServer> server;

    EndToEndRig()
    {
        server = std::make_unique<HubServer>(servedRepositories());
        EXPECT_TRUE(server->start());
    }

    ImageEngineOptions options() const
    {
        ImageEngineOptions options = rig.options();
        options.hub.endpoint = server->url();
        options.downloader = nullptr;
        options.pipelineFactory = nullptr;
        return options;
    }
};

ValidatedGenerationRequest request(ModelPreset preset, float guidance, std::int64_t steps, std::uint64_t seed)
{
    ValidatedGenerationRequest request;
    request.prompt = QStringLiteral("a red castle on a mountain at sunset");
    request.negativePrompt = QStringLiteral("blurry, low quality");
    request.steps = steps;
    request.guidance = guidance;
    request.seed = seed;
    request.width = 256;
    request.height = 256;
    request.preset = preset;
    return request;
}

Steps countedSteps(std::int64_t total)
{
    Steps steps;
    for (std::int64_t step = 1; step <= total; ++step)
        steps.emplace_back(step, total);
    return steps;
}

// A decodable PNG of the size, tagged as made by a trained algorithm, and holding a picture
// rather than one flat colour (a decoder that ran on nothing gives a flat picture).
void expectTaggedPicture(const QByteArray &png, int width, int height)
{
    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), width);
    EXPECT_EQ(image.height(), height);
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 16u);
    const auto packets = xmpPackets(png);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(
        packets[0].contains("http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia"));
}

} // namespace

TEST(EndToEndGeneration, DownloadedRepositoryThenACompleteFolderReportsExactlyTheFourBounds)
{
    EndToEndRig hub;
    {
        MLXImageGenerationEngine engine(profileWithMemory(24), hub.options());
        const auto reports = prepareAndRecord(engine, ModelPreset::stableDiffusion15);
        ASSERT_GE(reports.size(), 4u);
        EXPECT_EQ(reports.front(), PrepareProgress::downloading(0.0));
        EXPECT_EQ(reports.back(), PrepareProgress::loading(1.0));
        EXPECT_GT(hub.server->requestCount(), 0);
    }

    hub.server->resetRequests();
    MLXImageGenerationEngine engine(profileWithMemory(24), hub.options());
    EXPECT_EQ(
        prepareAndRecord(engine, ModelPreset::stableDiffusion15),
        (std::vector<PrepareProgress>{PrepareProgress::downloading(0.0), PrepareProgress::downloading(1.0),
                                      PrepareProgress::loading(0.05), PrepareProgress::loading(1.0)}));
    EXPECT_EQ(prepareAndRecord(engine, ModelPreset::stableDiffusion15),
              std::vector<PrepareProgress>{PrepareProgress::loading(1.0)});
    EXPECT_EQ(hub.server->requestCount(), 0) << "a complete folder is loaded without the hub";
    EXPECT_TRUE(engine.holdsContainer());
}

// The two roads through the pipelines: SD 1.5 with guidance (a doubled batch) and SDXL without
// (Turbo). Each is its own test, so that they can run side by side.
struct Road {
    ModelPreset preset;
    float guidance;
};

class EndToEndRoad : public testing::TestWithParam<Road> {};

TEST_P(EndToEndRoad, RunsReportEveryStepGiveTaggedPicturesAndRepeatForTheSameSeed)
{
    const Road road = GetParam();
    EndToEndRig hub;
    MLXImageGenerationEngine engine(profileWithMemory(24), hub.options());
    prepareAndRecord(engine, road.preset);

    StepRecorder steps;
    const std::size_t derived = tensor::derivedWeightsHeld();
    const auto first = engine.generate(request(road.preset, road.guidance, 4, 2024), steps.handler());
    ASSERT_TRUE(first.hasValue()) << message(first.error()).toStdString();
    EXPECT_EQ(steps.steps, countedSteps(4));
    expectTaggedPicture(first.value(), 256, 256);
    EXPECT_FALSE(engine.holdsContainer()) << "the model is released after the run";
    // With the model go the copies derived from its weights at load (reordered for the kernels,
    // folded upsampling kernels): kept until the next run, they would sit beside that run's own.
    if (derived > 0) {
        EXPECT_LT(tensor::derivedWeightsHeld(), derived);
    }

    // The second run rebuilds the model from the stored preparation.
    const auto second = engine.generate(request(road.preset, road.guidance, 4, 2024), {});
    ASSERT_TRUE(second.hasValue()) << message(second.error()).toStdString();
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(engine.preparedPreset(), road.preset);
}

INSTANTIATE_TEST_SUITE_P(Presets, EndToEndRoad,
                         testing::Values(Road{ModelPreset::stableDiffusion15, 7.5f},
                                         Road{ModelPreset::sdxlTurbo, 0.0f}),
                         [](const testing::TestParamInfo<Road> &info) {
                             return rawValue(info.param.preset).toStdString();
                         });

TEST(EndToEndGeneration, UnloadDuringARunEndsItAtTheNextStepAndForgetsThePreparation)
{
    EndToEndRig hub;
    MLXImageGenerationEngine engine(profileWithMemory(24), hub.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);

    // The second step's report holds the run until unload() has returned, so the run has exactly
    // one more step to notice it.
    std::promise<void> reachedSecondStep, unloaded;
    std::shared_future<void> unloadedSignal = unloaded.get_future().share();
    StepRecorder steps;
    auto record = steps.handler();
    auto running = std::async(std::launch::async, [&] {
        return engine.generate(request(ModelPreset::sdxlTurbo, 0.0f, 20, 3),
                               [&](std::int64_t step, std::int64_t total) {
                                   record(step, total);
                                   if (step == 2) {
                                       reachedSecondStep.set_value();
                                       unloadedSignal.wait();
                                   }
                               });
    });
    reachedSecondStep.get_future().wait();
    engine.unload();
    unloaded.set_value();

    const auto result = running.get();
    ASSERT_FALSE(result.hasValue());
    EXPECT_TRUE(isEngineError(result.error(), Kind::cancelled)) << message(result.error()).toStdString();
    EXPECT_EQ(steps.steps, (Steps{{1, 20}, {2, 20}}));
    EXPECT_FALSE(engine.holdsContainer());
    EXPECT_FALSE(engine.preparedPreset());
    const auto later = engine.generate(request(ModelPreset::sdxlTurbo, 0.0f, 4, 3), {});
    ASSERT_FALSE(later.hasValue());
    EXPECT_TRUE(isEngineError(later.error(), Kind::modelNotPrepared));
}

TEST(EndToEndEditing, TinySDXLRepositoryEditsASourcePictureIntoATaggedPng)
{
    EndToEndRig hub;
    QImage source(320, 200, QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, qRgb(x * 255 / source.width(), y * 255 / source.height(), 128));
    const QString sourcePath = hub.rig.root.filePath(QStringLiteral("source.png"));
    ASSERT_TRUE(source.save(sourcePath));

    MLXImageEditingEngine engine(profileWithMemory(24), hub.options());
    prepareAndRecord(engine, ModelPreset::sdxlTurbo);

    ImageEditRequest edit;
    edit.sourceURL = QUrl::fromLocalFile(sourcePath);
    edit.prompt = QStringLiteral("snow on the trees");
    edit.negativePrompt = QStringLiteral("rain");
    edit.strength = 0.5f;
    edit.steps = 8;
    edit.guidance = 0.0f;
    edit.seed = 77;
    edit.maximumEdge = 256;
    edit.preset = ModelPreset::sdxlTurbo;

    StepRecorder steps;
    const auto edited = engine.edit(edit, steps.handler());
    ASSERT_TRUE(edited.hasValue()) << message(edited.error()).toStdString();
    EXPECT_EQ(steps.steps, countedSteps(4));
    // 320 × 200 fitted to a long edge of 256 is 256 × 160, whose sides round down to 256 × 128.
    expectTaggedPicture(edited.value(), 256, 128);
    EXPECT_FALSE(engine.holdsContainer());
}
