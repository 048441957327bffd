/*
 * Drives the fast image model from stored choice to saved record, with a scripted worker process
 * in place of the real one. Two libraries are involved: the Qwen model's library knows the worker,
 * and the fast model's own library knows the weights, so a render needs both to be up to date.
 * Rendering runs in the background, so tests start it, wait until the model is no longer busy and
 * then look at the state. Settings, history, dialogs and the random seed come from one shared test
 * world.
 */
#include "workspace/FastImageStudioModel.h"

#include "tests/workspace/WorkerStudioTestSupport.h"
#include "workspace/QwenStudioModel.h"

#include <QSignalSpy>

using namespace vm;
using namespace vm::test;
using State = QwenGenerationState::Kind;

namespace {

// Builds the Qwen model first and then the fast model on top of its library. Test bodies hold the
// fast model in a local variable, so it is gone before TearDown() drains the background pool and
// before the members here are destroyed.
class FastImageStudioModelTest : public ::testing::Test {
protected:
    // The Qwen model owns the library that installs the worker both models run.
    void makeQwen(std::int64_t memoryBytes = 64 * gib)
    {
        QwenStudioModel::Options options;
        options.library = world.libraryOptions();
        qwen = std::make_unique<QwenStudioModel>(world.services(memoryBytes), options);
    }

    // The memory size reaches the Qwen model only when it is first built here; an existing one
    // keeps its own.
    std::unique_ptr<FastImageStudioModel> makeModel(std::int64_t memoryBytes = 64 * gib)
    {
        if (!qwen)
            makeQwen(memoryBytes);
        FastImageStudioModel::Options options;
        options.library.catalogue = world.fastCatalogue;
        // A short grace period keeps the tests that cancel a sleeping worker quick.
        options.engine.cancelGracePeriod = std::chrono::milliseconds(500);
        return std::make_unique<FastImageStudioModel>(qwen->library(), world.services(memoryBytes), options);
    }

    // The worker ready and both models' weights installed.
    std::unique_ptr<FastImageStudioModel> readyModel(std::int64_t memoryBytes = 64 * gib)
    {
        // Files are put in place before the models are built, so the fast model's library can find
        // the weights without a further refresh.
        world.installWorker();
        world.installFastModel(FastImageModel::zImageTurbo);
        world.installFastModel(FastImageModel::flux2Klein4B);
        auto model = makeModel(memoryBytes);
        qwen->library().refreshEngine();
        // The engine check finishes later, so generating straight after refreshEngine() could find
        // the worker not ready.
        EXPECT_TRUE(
            waitFor([&] { return qwen->library().engineStatus().is(QwenEngineStatus::Kind::ready); }));
        model->setPrompt(QStringLiteral("a red fox in snow"));
        return model;
    }

    // Rest covers completed, failed and idle alike, so callers have to check afterwards which one
    // it is.
    static bool waitForRest(const WorkerStudioModel &model)
    {
        return waitFor([&] { return !model.state().isBusy(); });
    }

    void TearDown() override { backgroundPool()->waitForDone(); }

    // Declared before the Qwen model and therefore destroyed after it, since that model works with
    // the world's services.
    StudioWorld world;
    std::unique_ptr<QwenStudioModel> qwen;
};

TEST_F(FastImageStudioModelTest, StartsOnTheStoredModelWithItsStepsAndWritesNothing)
{
    // Stored names are matched with their exact case: "FLUX2Klein4B" is unknown, so the model
    // falls back to Z-Image Turbo with 8 steps, just as with nothing stored.
    const struct {
        QVariant stored;
        FastImageModel model;
        std::int64_t steps;
    } cases[] = {
        {{}, FastImageModel::zImageTurbo, 8},
        {QStringLiteral("flux2Klein4B"), FastImageModel::flux2Klein4B, 4},
        {QStringLiteral("zImageTurbo"), FastImageModel::zImageTurbo, 8},
        {QStringLiteral("FLUX2Klein4B"), FastImageModel::zImageTurbo, 8},
    };
    for (const auto &entry : cases) {
        if (entry.stored.isValid())
            world.settings->setValue(fastSelectedModelKey, entry.stored);
        else
            world.settings->remove(fastSelectedModelKey);
        auto model = makeModel();
        EXPECT_EQ(model->selectedModel(), entry.model) << entry.stored.toString().toStdString();
        EXPECT_EQ(model->steps(), entry.steps);
        EXPECT_EQ(model->canvasPreset(), FastImageCanvas::square);
        EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
        EXPECT_EQ(model->prompt(), QString());
        EXPECT_EQ(model->seedText(), QString());
        // Even the unknown name is left as it was, and an absent key stays absent: starting up
        // does not repair the setting.
        EXPECT_EQ(world.settings->value(fastSelectedModelKey), entry.stored);
    }
}

TEST_F(FastImageStudioModelTest, ChoosingAModelRemembersItAndResetsTheSteps)
{
    auto model = makeModel();
    QSignalSpy modelChanged(model.get(), &FastImageStudioModel::selectedModelChanged);
    model->setSteps(20);
    model->setSelectedModel(FastImageModel::flux2Klein4B);
    EXPECT_EQ(model->steps(), 4);
    EXPECT_EQ(world.settings->string(fastSelectedModelKey), QStringLiteral("flux2Klein4B"));

    model->setSteps(20);
    // Removing the key shows whether choosing the same model again writes it, which it must, along
    // with resetting the steps.
    world.settings->remove(fastSelectedModelKey);
    model->setSelectedModel(FastImageModel::flux2Klein4B); // the same model again
    EXPECT_EQ(model->steps(), 4);
    EXPECT_EQ(world.settings->string(fastSelectedModelKey), QStringLiteral("flux2Klein4B"));
    // Two choices of the same model give one signal, although the second one also stored the name
    // and reset the steps.
    EXPECT_EQ(modelChanged.count(), 1);

    model->setSelectedModel(FastImageModel::zImageTurbo);
    EXPECT_EQ(model->steps(), 8);
}

TEST_F(FastImageStudioModelTest, RunGateNeedsTheWorkerTheWeightsMemoryAndAPrompt)
{
    auto model = makeModel();
    model->setPrompt(QStringLiteral("a red fox in snow"));
    EXPECT_FALSE(model->canGenerate());

    world.installFastModel(FastImageModel::zImageTurbo);
    // This refreshes the weights alone; the worker is found through the Qwen model's library
    // below.
    model->library().refresh();
    EXPECT_FALSE(model->isInstalled()); // the worker is still missing
    world.installWorker();
    qwen->library().refreshEngine();
    ASSERT_TRUE(waitFor([&] { return model->isInstalled(); }));
    EXPECT_TRUE(model->canGenerate());

    model->setSelectedModel(FastImageModel::flux2Klein4B); // not installed
    EXPECT_FALSE(model->canGenerate());
    model->setSelectedModel(FastImageModel::zImageTurbo);

    bool otherBusy = true;
    // The callback is asked at the time of the check, so changing the captured flag is enough to
    // open the gate again.
    model->setOtherGenerationIsBusy([&] { return otherBusy; });
    EXPECT_FALSE(model->canGenerate());
    otherBusy = false;

    // A line break and spaces count as no prompt.
    model->setPrompt(QStringLiteral("\n  "));
    EXPECT_FALSE(model->canGenerate());
    // A prompt that has text can still be refused for what it says.
    model->setPrompt(QStringLiteral("a 12-year-old boy"));
    EXPECT_FALSE(model->canGenerate());
    model->setPrompt(QStringLiteral("a red fox in snow"));
    EXPECT_TRUE(model->canGenerate());
}

TEST_F(FastImageStudioModelTest, RunGateRefusesWhatExceedsMemory)
{
    // Makes the diffusion file 11.25 GiB. It has to be set before readyModel(), which hands the
    // catalogue to the model.
    world.fastCatalogue.diffusionFiles[0].expectedBytes = 11 * gib + gib / 4;
    // The sums are 13.75 GiB for the square canvas and 13.3125 GiB for the draft, so the limit on
    // a 16 GiB machine lies between them, below the full memory.
    auto model = readyModel(16 * gib);
    // Need 1 + 11.25 + 1.5 on 16 GiB exceeds; 0.5625 + 11.25 + 1.5 with the draft canvas is tight.
    EXPECT_EQ(model->memoryFit(), MemoryFitRating::exceeds);
    EXPECT_FALSE(model->canGenerate());
    model->setCanvasPreset(FastImageCanvas::draft);
    EXPECT_EQ(model->memoryFit(), MemoryFitRating::tight);
    EXPECT_TRUE(model->canGenerate());
}

TEST_F(FastImageStudioModelTest, RenderSavesARecordWithoutQwenMetadata)
{
    auto model = readyModel();
    model->setSelectedModel(FastImageModel::flux2Klein4B);
    model->setCanvasPreset(FastImageCanvas::portrait);
    model->setSeedText(QStringLiteral("9"));
    std::vector<GenerationRecord> saved;
    model->setOnRecordSaved([&](const GenerationRecord &record) { saved.push_back(record); });
    // Attached before generate() so that the first state, preparing, is caught.
    StateLog log(*model);

    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state(), QwenGenerationState::of(State::completed))
        << model->errorMessage().toStdString();
    // The log keeps repeated kinds, so the three generating entries are separate updates within
    // one phase.
    EXPECT_EQ(log.states, (std::vector<State>{State::preparing, State::encodingPrompt, State::generating,
                                              State::generating, State::generating, State::decoding,
                                              State::saving, State::completed}));
    EXPECT_EQ(model->stepDurations(), (std::vector<double>{1.0, 1.0, 1.0}));

    ASSERT_EQ(saved.size(), 1u);
    const GenerationRecord &record = saved.front();
    // Image and metadata share the record's id, and nothing else may be left in the folder.
    EXPECT_EQ(world.historyFiles(), (QStringList{record.id + ".json", record.id + ".png"}));
    EXPECT_EQ(record.prompt, QStringLiteral("a red fox in snow"));
    EXPECT_EQ(record.negativePrompt, QString());
    EXPECT_EQ(record.seed, 9u);
    // Not set by the test: choosing the model replaced the 8 steps of Z-Image Turbo with 4.
    EXPECT_EQ(record.steps, 4);
    EXPECT_EQ(record.guidance, 1.0F);
    EXPECT_EQ(record.width, 896);
    EXPECT_EQ(record.height, 1152);
    EXPECT_EQ(record.modelRepositoryID, QStringLiteral("black-forest-labs/FLUX.2-klein-4B"));
    EXPECT_FALSE(record.qwenMetadata);
    ASSERT_TRUE(model->currentResult());
    EXPECT_EQ(model->currentResult()->width, 896);
    EXPECT_EQ(model->currentImageData(), std::optional<QByteArray>(model->currentResult()->imageData));
    // The file on disk, the result on screen and the data offered for export have to be the same
    // bytes.
    EXPECT_EQ(readFileBytes(world.paths.imageHistoryFolder() + '/' + record.imageFilename),
              *model->currentImageData());
    // No render verification on this road.
    EXPECT_FALSE(world.settings->contains(renderVerificationKey));
}

TEST_F(FastImageStudioModelTest, UnreadableSeedTextRendersWithARandomSeed)
{
    auto model = readyModel();
    model->setSeedText(QStringLiteral("abc"));
    // Set after the model was built, so the seed source has to be read when the render starts.
    world.randomSeed = 4242;
    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_TRUE(model->currentResult());
    EXPECT_EQ(model->currentResult()->seed, 4242u);
    // Reads the history back through the store, which proves that the saved record can be loaded
    // again.
    const auto records = world.historyStore->loadRecords();
    ASSERT_TRUE(records.hasValue());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().modelRepositoryID, QStringLiteral("Tongyi-MAI/Z-Image-Turbo"));
}

// The refusal states this road's own limits, not the Studio's (1 to 100 steps).
TEST_F(FastImageStudioModelTest, TooManyStepsFailWithTheInvalidStepsSentence)
{
    auto model = readyModel();
    // One above the limit. The setter accepts it, and the refusal comes from generate().
    model->setSteps(51);
    const QString ready = world.root() + "/worker-started";
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::failed(QStringLiteral("Steps must be between 1 and 50.")));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("Steps must be between 1 and 50."));
    EXPECT_TRUE(model->isPresentingError());
    // The worker writes this file when it starts, so its absence shows that the refusal came
    // before a process was launched.
    EXPECT_FALSE(QFile::exists(ready));
}

TEST_F(FastImageStudioModelTest, CancelEndsIdleAndWritesNothing)
{
    auto model = readyModel();
    int savedCount = 0;
    model->setOnRecordSaved([&](const GenerationRecord &) { ++savedCount; });

    // Before the worker starts.
    const QString ready = world.root() + "/worker-started";
    {
        WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1"})").arg(ready));
        model->generate();
        // Called with no wait in between, so the run is still on its way to launching the worker.
        model->cancel();
        ASSERT_TRUE(waitForRest(*model));
        // A cancel by the user ends in idle and not in failed, so no error is shown.
        EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
        EXPECT_FALSE(QFile::exists(ready));
    }
    // While it runs.
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1", "sleepMs": 20000})").arg(ready));
    model->generate();
    // Waiting for the file makes sure that the process is running; its 20 second sleep then keeps
    // it alive until the cancel.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }));
    model->cancel();
    ASSERT_TRUE(waitForRest(*model));
    EXPECT_EQ(model->state(), QwenGenerationState::of(State::idle));
    EXPECT_FALSE(model->isPresentingError());
    EXPECT_TRUE(world.historyFiles().isEmpty());
    EXPECT_EQ(savedCount, 0);
}

TEST_F(FastImageStudioModelTest, WorkerFailureShowsTheEnginesSentence)
{
    auto model = readyModel();
    WorkerScenario worker(QStringLiteral(R"({"signal": 9, "output": ["Killed"]})"));
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_EQ(model->state().kind, State::failed);
    // The message is built from the worker's last output, here "Killed", so the user sees the same
    // sentence the engine gives for a crash.
    EXPECT_EQ(model->state().message, QwenImageEngineError::workerCrashed("Killed").message());
    EXPECT_TRUE(model->isPresentingError());
    EXPECT_TRUE(world.historyFiles().isEmpty());
}

TEST_F(FastImageStudioModelTest, ExportProposesTheNameOfTheModelChosenAtExport)
{
    auto model = readyModel();
    WorkerScenario worker(renderingWorker);
    model->generate();
    ASSERT_TRUE(waitForRest(*model));
    ASSERT_TRUE(model->hasImage());

    const QString destination = world.root() + "/out.png";
    // The answer stays set, so both exports below write to this one path.
    world.dialogs->saveAnswer = destination;
    model->exportImage();
    EXPECT_EQ(world.dialogs->lastProposedName, QStringLiteral("Z-Image Turbo.png"));
    EXPECT_EQ(readFileBytes(destination), *model->currentImageData());

    // The picture is still the one Z-Image Turbo rendered; the proposed name follows the current
    // choice and not the result.
    model->setSelectedModel(FastImageModel::flux2Klein4B);
    model->exportImage();
    EXPECT_EQ(world.dialogs->lastProposedName, QStringLiteral("FLUX.2 klein 4B.png"));
}

TEST_F(FastImageStudioModelTest, DestroyingTheModelMidRenderIsSafe)
{
    auto model = readyModel();
    const QString ready = world.root() + "/worker-started";
    // Prints one step and then sleeps, so the model is destroyed in the middle of a render with
    // progress possibly on its way.
    WorkerScenario worker(QStringLiteral(R"({"readyFile": "%1", "sleepMs": 20000,
        "output": ["|=> 1/8 - 1.0s/it"]})")
                              .arg(ready));
    model->generate();
    ASSERT_TRUE(waitFor([&] { return QFile::exists(ready); }));
    model.reset();
    // Lets the background work that outlives the model come to its end first.
    backgroundPool()->waitForDone();
    // Runs the event loop for a moment, so that calls still queued for the destroyed model would
    // be delivered now and show up as a crash here.
    QTest::qWait(20);
    EXPECT_TRUE(world.historyFiles().isEmpty());
}

} // namespace
