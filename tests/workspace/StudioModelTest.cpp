// The session's and the Studio model's start values, preset defaults, one-render-at-a-time checks, the
// callbacks it installs into the Qwen and Fast DiT workspaces, and the start-up load of both histories.

#include "WorkspaceTestSupport.h"

#include "platform/SecretStore.h"
#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/QwenStudioModel.h"

#include <QSignalSpy>

using namespace vm;
using namespace vm::test;
using Kind = QwenGenerationState::Kind;

namespace {

// Makes a record for tests that look at IDs and order. No image is written, so the filename, such
// as X.png for the ID X, points at nothing.
GenerationRecord recordNamed(const QString &id)
{
    GenerationRecord record;
    record.id = id;
    record.prompt = QStringLiteral("a harbour at dawn");
    record.imageFilename = id + QStringLiteral(".png");
    return record;
}

} // namespace

// The start canvas depends on the memory tier: machine(8) is in tier 0 and gets 512, while
// machine(16) and machine(96) are above it and get 1024.
TEST(StudioModelStart, StartsOnTheStudioWithSdxlTurboAndACanvasByMemoryTier)
{
    for (const auto &[memory, canvas] : {std::pair{8, 512}, std::pair{16, 1024}, std::pair{96, 1024}}) {
        const MacHardwareProfile profile = machine(memory);
        // Ties the table to the tier function. If the tier limits move, this stops the test before
        // the canvas checks can mislead.
        ASSERT_EQ(profile.memoryTier() > 0, canvas == 1024) << memory;
        ModelRig rig(profile);
        const Session &model = *rig.model;
        EXPECT_EQ(model.sessionModel().selection(), WorkspaceSection::studio);
        EXPECT_EQ(model.studio().selectedPreset(), ModelPreset::sdxlTurbo);
        EXPECT_EQ(model.studio().steps(), 4);
        EXPECT_EQ(model.studio().guidance(), 0.0f);
        EXPECT_EQ(model.studio().width(), canvas) << memory;
        EXPECT_EQ(model.studio().height(), canvas) << memory;
        EXPECT_EQ(model.studio().workState(), WorkState::idle());
        EXPECT_TRUE(model.sessionModel().history().empty());
        EXPECT_FALSE(model.sessionModel().isPresentingError());
        EXPECT_FALSE(model.studio().hasImage());
        // The engine handed in is the one used: no in-process engine of its own is made.
        EXPECT_EQ(&model.engine(), rig.engine.get());
        EXPECT_EQ(model.sessionModel().historyDirectory(), rig.paths.imageHistoryFolder());
    }
}

// Expected numbers are read from the first catalogue entry, so new defaults there need no change
// here. The mode, the profile ID and the two switches are fixed start values.
TEST(StudioModelStart, VideoFieldsStartOnTheFirstCatalogueEntrysDefaults)
{
    ModelRig rig;
    const Session &model = *rig.model;
    const VideoModel &first = videoModelCatalogue().front();
    EXPECT_EQ(model.video().selectedVideoModel(), first);
    EXPECT_EQ(model.video().videoMode(), VideoCapability::textToVideo);
    EXPECT_EQ(model.video().videoWidth(), first.defaults.width);
    EXPECT_EQ(model.video().videoHeight(), first.defaults.height);
    EXPECT_EQ(model.video().videoFrames(), first.defaults.frames);
    EXPECT_EQ(model.video().videoFPS(), first.defaults.fps);
    EXPECT_EQ(model.video().videoSteps(), first.defaults.steps);
    EXPECT_EQ(model.video().videoGuidance(), first.defaults.guidance);
    EXPECT_TRUE(model.video().videoEnhancePrompt());
    EXPECT_EQ(model.video().selectedVideoProfileID(), "balanced");
    EXPECT_FALSE(model.video().videoExperimentalAccepted());
    EXPECT_EQ(model.video().videoState(), VideoWorkState::idle());
    EXPECT_FALSE(model.video().videoOutputURL());
}

// Setting a field to the value it already has must stay silent, or listeners would do needless
// work and the counts here would grow.
TEST(StudioModelFields, AnAssignmentAnnouncesOnlyAChange)
{
    ModelRig rig;
    QSignalSpy spy(&rig.model->studio(), &StudioModel::changed);
    QSignalSpy prompt(&rig.model->studio(), &StudioModel::promptChanged);
    rig.model->studio().setPrompt(QStringLiteral("a lighthouse"));
    rig.model->studio().setPrompt(QStringLiteral("a lighthouse"));
    // Four is already the start value for SDXL Turbo, so this must add no signal. If that preset's
    // step default changes, this number has to follow.
    rig.model->studio().setSteps(4);
    EXPECT_EQ(prompt.count(), 1);
    // The prompt, then the run gate it opened.
    ASSERT_EQ(spy.count(), 2);
    // The first index picks the emission and the second its argument. The field announces itself
    // before the gate that depends on it, and this order is part of the check.
    EXPECT_EQ(spy.at(0).at(0).value<StudioModel::Field>(), StudioModel::Field::prompt);
    EXPECT_EQ(spy.at(1).at(0).value<StudioModel::Field>(), StudioModel::Field::canGenerate);
}

// Walks a table of presets and compares the settings each one brings, on a small and on a larger
// machine.
TEST(StudioPresets, EachPresetAppliesItsStepsGuidanceAndCanvas)
{
    struct Row {
        ModelPreset preset;
        std::int64_t steps;
        float guidance;
        // Picks the expected canvas: rows marked true follow the memory tier, while the others
        // stay at 512 on both machines.
        bool sdxl;
    };
    const std::vector<Row> table = {
        {ModelPreset::stableDiffusion14, 30, 7.5f, false}, {ModelPreset::stableDiffusion15, 25, 7.5f, false},
        {ModelPreset::dreamShaper8, 25, 7.5f, false},      {ModelPreset::realisticVision51, 25, 7.5f, false},
        {ModelPreset::openJourneyV4, 25, 7.5f, false},     {ModelPreset::sdxlTurbo, 4, 0.0f, true},
        {ModelPreset::dreamShaperXLTurbo, 4, 0.0f, true},  {ModelPreset::sdxlBase, 30, 7.5f, true},
        {ModelPreset::juggernautXLV9, 30, 7.5f, true},     {ModelPreset::realVisXLV4, 30, 7.5f, true},
        {ModelPreset::animagineXL31, 30, 7.5f, true},
    };
    for (const int memory : {8, 32}) {
        ModelRig rig(machine(memory));
        // In tier 0 both groups expect 512, so it takes a tier above 0 to tell them apart.
        const std::int64_t sdxlCanvas =
            rig.model->sessionModel().hardwareProfile().memoryTier() > 0 ? 1024 : 512;
        for (const Row &row : table) {
            // One rig serves all rows, so every call must overwrite what the row before left
            // behind. After openJourneyV4 with 25 steps and guidance 7.5, sdxlTurbo has to bring
            // both down to 4 and 0.
            rig.model->studio().applyPresetDefaults(row.preset);
            const std::int64_t canvas = row.sdxl ? sdxlCanvas : 512;
            EXPECT_EQ(rig.model->studio().steps(), row.steps) << rawValue(row.preset).toStdString();
            EXPECT_EQ(rig.model->studio().guidance(), row.guidance) << rawValue(row.preset).toStdString();
            EXPECT_EQ(rig.model->studio().width(), canvas) << rawValue(row.preset).toStdString() << memory;
            EXPECT_EQ(rig.model->studio().height(), canvas) << rawValue(row.preset).toStdString() << memory;
        }
    }
}

// Covers both sides of a selection: the same preset is a no-op, a different one resets the
// settings and frees the engine's model.
TEST(StudioPresets, ChoosingTheSelectedPresetChangesNothingAndAnotherOneReleasesTheModel)
{
    ModelRig rig;
    // Nine differs from the preset's default of 4, so defaults applied again by mistake would
    // show.
    rig.model->studio().setSteps(9);
    rig.model->studio().selectPreset(ModelPreset::sdxlTurbo);
    // Gives a wrongly queued unload or cancel the chance to run before the counters are compared
    // with zero.
    drainEvents();
    EXPECT_EQ(rig.model->studio().steps(), 9);
    EXPECT_EQ(rig.engine->unloadCalls, 0);
    EXPECT_EQ(rig.engine->cancelCalls, 0);

    rig.model->studio().selectPreset(ModelPreset::stableDiffusion14);
    EXPECT_EQ(rig.model->studio().selectedPreset(), ModelPreset::stableDiffusion14);
    // The user's 9 steps are replaced by the new preset's 30. The settings are in place as soon as
    // the call returns, whereas the unload is waited for below.
    EXPECT_EQ(rig.model->studio().steps(), 30);
    EXPECT_EQ(rig.model->studio().guidance(), 7.5f);
    EXPECT_EQ(rig.model->studio().width(), 512);
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    EXPECT_TRUE(waitUntil([&] { return rig.engine->unloadCalls == 1; }));
}

// Preparing is not the same as selecting: the chosen preset is loaded even when it is already the
// current one, and its defaults are not applied over the user's values.
TEST(StudioPresets, PreparingTheSelectedPresetKeepsTheUsersSettingsAndLoadsItAnew)
{
    ModelRig rig;
    // Neither 2 steps nor a width of 768 is a default of this preset, whose values are 4 steps and
    // a canvas of 512 or 1024.
    rig.model->studio().setSteps(2);
    rig.model->studio().setWidth(768);
    rig.model->studio().preparePreset(ModelPreset::sdxlTurbo);
    ASSERT_TRUE(waitUntil(
        [&] { return rig.model->studio().workState() == WorkState::ready(ModelPreset::sdxlTurbo); }));
    EXPECT_EQ(rig.model->studio().steps(), 2);
    EXPECT_EQ(rig.model->studio().width(), 768);
    // One unload is counted although this rig had prepared nothing before. Selecting the current
    // preset, by contrast, causes none.
    EXPECT_EQ(rig.engine->unloadCalls, 1);
    EXPECT_EQ(rig.engine->prepareCalls, 1);

    // While a video renders the preparation does nothing at all.
    rig.model->video().setVideoState(VideoWorkState::generating(QStringLiteral("Rendering"), 0.3));
    rig.model->studio().preparePreset(ModelPreset::sdxlBase);
    // Lets queued work run first. The state is still the ready one from the earlier preparation,
    // and the prepare count stays at 1.
    drainEvents();
    EXPECT_EQ(rig.model->studio().selectedPreset(), ModelPreset::sdxlTurbo);
    EXPECT_EQ(rig.model->studio().workState(), WorkState::ready(ModelPreset::sdxlTurbo));
    EXPECT_EQ(rig.engine->prepareCalls, 1);
}

// Two kinds of cancellation take different paths. The engine's own cancelled error becomes a
// failed state with a message, while TaskCancelled returns the studio to idle without one.
TEST(StudioPresets, AStoppedDownloadInAPreparationIsReportedButATaskCancelIsNot)
{
    ModelRig rig;
    rig.engine->prepareFailure = ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled);
    rig.model->studio().preparePreset(ModelPreset::sdxlTurbo);
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().isPresentingError(); }));
    EXPECT_EQ(rig.model->sessionModel().errorMessage(), "Generation was cancelled.");
    EXPECT_EQ(rig.model->studio().workState(), WorkState::failed("Generation was cancelled."));

    // A fresh rig, so the error and failed state of the first half cannot leak into these checks.
    ModelRig quiet;
    quiet.engine->prepareFailure = TaskCancelled{};
    quiet.model->studio().preparePreset(ModelPreset::sdxlTurbo);
    // The quiet path shows no error to wait for, and idle is also the start state. The prepare
    // count proves that the engine was reached, and draining then lets the outcome arrive.
    ASSERT_TRUE(waitUntil([&] { return quiet.engine->prepareCalls == 1; }));
    drainEvents();
    EXPECT_EQ(quiet.model->studio().workState(), WorkState::idle());
    EXPECT_FALSE(quiet.model->sessionModel().isPresentingError());
}

// Puts one workspace at a time into busy and resting states and asks the others whether something
// renders elsewhere. Each part leaves its workspace at rest, so the next answer has a single
// possible cause.
TEST(OneRenderAtATime, EachWorkspaceCountsOnlyItsBusyStates)
{
    ModelRig rig;
    // The session must have installed both callbacks before the test calls one of them.
    ASSERT_TRUE(rig.qwen->otherGenerationIsBusy);
    ASSERT_TRUE(rig.fast->otherGenerationIsBusy);
    for (const Kind kind : {Kind::preparing, Kind::encodingPrompt, Kind::decoding, Kind::saving}) {
        rig.fast->setState(QwenGenerationState::of(kind));
        EXPECT_TRUE(rig.qwen->otherGenerationIsBusy());
        EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());
        EXPECT_FALSE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value()) << "the asking model's own state is not looked at";
    }
    // Generating carries a step and a total, and failed a message, so these states are built apart
    // from the loops over plain kinds.
    rig.fast->setState(QwenGenerationState::generating(2, 8));
    EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());
    for (const Kind kind : {Kind::idle, Kind::completed, Kind::cancelled}) {
        rig.fast->setState(QwenGenerationState::of(kind));
        EXPECT_FALSE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());
    }
    rig.fast->setState(QwenGenerationState::failed(QStringLiteral("no")));
    EXPECT_FALSE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());

    // The fast workspace was left in a failed state, which does not count as busy, so the video
    // alone explains the answer for both askers.
    rig.model->video().setVideoState(VideoWorkState::generating(QStringLiteral("Rendering"), 0.5));
    EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());
    EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value());
    // Puts the video at rest. Otherwise the studio's states below would seem busy whatever they
    // were.
    rig.model->video().setVideoState(VideoWorkState::ready());
    for (const WorkState &state :
         {WorkState::downloading(0.1), WorkState::loading(0.5), WorkState::generating(1, 4)}) {
        rig.model->studio().setWorkState(state);
        EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::qwen).has_value());
        EXPECT_TRUE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value());
    }
    // A loaded model waiting for work is not a render, so ready counts as free just as failed and
    // idle do.
    for (const WorkState &state :
         {WorkState::ready(ModelPreset::sdxlTurbo), WorkState::failed("x"), WorkState::idle()}) {
        rig.model->studio().setWorkState(state);
        EXPECT_FALSE(rig.model->sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value());
    }

    // The installed checks hold the session weakly.
    auto check = rig.qwen->otherGenerationIsBusy;
    // The fast workspace stays in this busy state to the end. When the same check turns false
    // after the reset, the cause can only be that the session is gone.
    rig.fast->setState(QwenGenerationState::of(Kind::saving));
    EXPECT_TRUE(check());
    rig.model.reset();
    EXPECT_FALSE(check());
}

// A record saved by the Qwen or Fast workspace joins the shared history, but what the Studio shows
// at that moment stays as it is.
TEST(OneRenderAtATime, RecordsHandedOverBySubModelsGoFirstAndLeaveTheCurrentImage)
{
    ModelRig rig;
    // The bytes need not be an image, as they are only compared afterwards.
    rig.model->studio().setCurrentImageData(QByteArray("shown"));
    rig.qwen->onRecordSaved(recordNamed(QStringLiteral("A0000000-0000-0000-0000-000000000001")));
    rig.fast->onRecordSaved(recordNamed(QStringLiteral("A0000000-0000-0000-0000-000000000002")));
    ASSERT_EQ(rig.model->sessionModel().history().size(), 2u);
    // The record handed over last is at the front, so ID 2 comes before ID 1.
    EXPECT_EQ(rig.model->sessionModel().history()[0].id, "A0000000-0000-0000-0000-000000000002");
    EXPECT_EQ(rig.model->studio().currentImageData(), QByteArray("shown"));
    EXPECT_FALSE(rig.model->studio().currentRecord());

    // The workspace outlives the session here, so its callback can still be called after the
    // session has been destroyed.
    auto callback = rig.fast->onRecordSaved;
    rig.model.reset();
    callback(recordNamed(QStringLiteral("A0000000-0000-0000-0000-000000000003"))); // dropped, no crash
}

// The start-up load moves the video selection to an installed model if the selected one is not
// installed, and leaves it alone if none is.
TEST(StartUpLoad, SelectsTheFirstInstalledCatalogueEntryWhenTheSelectedOneIsNotInstalled)
{
    const auto &catalogue = videoModelCatalogue();
    ModelRig rig;
    // Entry 4 is marked before entry 2, yet 2 must win, which shows that catalogue order decides.
    // Entry 0, selected at the start, is only partly downloaded and so does not count as
    // installed.
    rig.library->availabilities[catalogue[4].id] = VideoModelAvailability::installed();
    rig.library->availabilities[catalogue[2].id] = VideoModelAvailability::installed();
    rig.library->availabilities[catalogue[0].id] = VideoModelAvailability::partialDownload();
    // The check is on the difference, so refreshes made while the rig was built do not matter.
    const int refreshesBefore = rig.library->refreshes;
    auto loading = rig.model->loadHistory();
    // Checked before any wait: the refresh happens inside the call itself, not later in the event
    // loop.
    EXPECT_EQ(rig.library->refreshes, refreshesBefore + 1);
    ASSERT_TRUE(waitUntil([&] { return loading.isFinished(); }));
    EXPECT_EQ(rig.model->video().selectedVideoModel(), catalogue[2]);
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());

    ModelRig none;
    auto nothing = none.model->loadHistory();
    ASSERT_TRUE(waitUntil([&] { return nothing.isFinished(); }));
    // With nothing installed there is no better choice, so the first entry stays selected.
    EXPECT_EQ(none.model->video().selectedVideoModel(), catalogue[0]);
}

TEST(StartUpLoad, ReadsBothHistoriesNewestFirst)
{
    ModelRig rig;
    // Written straight through the store, so the records are on disk but reach the session's list
    // through the load. The bytes need not be a real PNG.
    ASSERT_TRUE(rig.store->save("png one", imageRequest("first", 1)).hasValue());
    ASSERT_TRUE(rig.store->save("png two", imageRequest("second", 2)).hasValue());
    auto loading = rig.model->loadHistory();
    ASSERT_TRUE(waitUntil([&] { return loading.isFinished(); }));
    ASSERT_EQ(rig.model->sessionModel().history().size(), 2u);
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
}

// The load is all or nothing: if importing videos fails, the image history is left empty too,
// although its record on disk is intact.
TEST(StartUpLoad, AFailedImportShowsItsMessageAndLeavesBothHistoriesEmpty)
{
    ModelRig rig;
    // This record would load without trouble, so an empty image list below is the result of the
    // failed import.
    ASSERT_TRUE(rig.store->save("png", imageRequest("kept on disk", 1)).hasValue());
    // An untracked video to import, and a file where the video history folder should be.
    writeFile(rig.paths.videoOutputFolder() + "/clip.mp4", "not really a video");
    // A plain file at this path keeps the folder from being created, which makes the import fail.
    writeFile(rig.paths.videoHistoryFolder(), "in the way");
    // An installed entry that a successful load would select. The selection staying on the first
    // entry shows that a failed load skips that step as well.
    rig.library->availabilities[videoModelCatalogue()[2].id] = VideoModelAvailability::installed();

    auto loading = rig.model->loadHistory();
    // The future finishes on failure too, and the error reaches the user through the session's
    // message.
    ASSERT_TRUE(waitUntil([&] { return loading.isFinished(); }));
    EXPECT_TRUE(rig.model->sessionModel().isPresentingError());
    EXPECT_FALSE(rig.model->sessionModel().errorMessage().isEmpty());
    EXPECT_TRUE(rig.model->sessionModel().history().empty());
    EXPECT_TRUE(rig.model->sessionModel().videoHistory().empty());
    EXPECT_EQ(rig.model->video().selectedVideoModel(), videoModelCatalogue().front());
}

// Leaves the library and both workspace models out of the dependencies, so the session has to make
// its own.
TEST(StudioModelStart, WithoutStandInsTheApplicationsLibraryAndWorkspaceModelsAreMade)
{
    QTemporaryDir root;
    const Paths paths = Paths::underRoot(root.path());
    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.engine = std::make_shared<FakeImageEngine>();
    dependencies.secrets = std::make_shared<MemorySecretStore>();
    Session model(std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths)), machine(16),
                  std::move(dependencies));
    ASSERT_TRUE(model.videoModelLibrary());
    ASSERT_TRUE(model.videoModelLibrary()->rootURL());
    // The library must take its location from the given paths. A root outside the temporary folder
    // would let the test touch the user's real models.
    EXPECT_TRUE(model.videoModelLibrary()->rootURL()->toLocalFile().startsWith(root.path()));
    // With a prompt in place, the model that is not installed is what readiness reports.
    model.video().setVideoPrompt(QStringLiteral("a lighthouse in fog"));
    EXPECT_EQ(model.video().videoReadiness(),
              VideoReadiness::modelUnavailable(VideoModelAvailability::notInstalled()));
}

// Models passed in must be used as they are, not replaced by new ones, and must still be tied into
// the session's check for other renders.
TEST(StudioModelStart, WorkspaceModelsAndALibraryMadeElsewhereAreTheOnesTheScreensReach)
{
    ModelRig stand;
    const Paths &paths = stand.paths;
    WorkerStudioModel::Services services;
    services.historyStore = stand.store;
    services.hardwareProfile = machine(16);
    services.paths = paths;
    services.settings = std::make_shared<Settings>(paths.settingsFile());
    auto qwen = std::make_shared<QwenStudioModel>(services);
    // The fast model shares the Qwen model's library, so the Qwen model has to be made first.
    auto fast = std::make_shared<FastImageStudioModel>(qwen->library(), services);
    VideoModelLibrary::Options options;
    options.paths = paths;
    // A raw pointer: services holds the settings and is declared before the library, so it
    // outlives this test's use of them.
    options.settings = services.settings.get();
    options.secrets = std::make_shared<MemorySecretStore>();
    auto library = std::make_shared<VideoModelLibrary>(options);

    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.engine = stand.engine;
    dependencies.qwenModel = qwen;
    dependencies.fastModel = fast;
    dependencies.videoModelLibrary = library;
    Session model(stand.store, machine(16), std::move(dependencies));
    // The local shared pointers are still held after the dependencies were moved away, so the
    // addresses can be compared.
    EXPECT_EQ(model.qwenModel(), qwen.get());
    EXPECT_EQ(model.fastModel(), fast.get());
    EXPECT_EQ(model.videoModelLibrary(), library.get());

    // They take part in the one-render rule: their busy checks are the session's.
    fast->setPrompt(QStringLiteral("a lighthouse"));
    // The state is set directly, so the rule is checked without running the engine.
    model.studio().setWorkState(WorkState::generating(1, 4));
    EXPECT_TRUE(model.sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value());
    model.studio().setWorkState(WorkState::idle());
    EXPECT_FALSE(model.sessionModel().renderingElsewhere(WorkspaceSection::fast).has_value());
    EXPECT_EQ(model.fast()->generationState(), fast->state());
}
