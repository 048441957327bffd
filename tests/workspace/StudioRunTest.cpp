// The Studio run with a scripted engine: validation, preparation only when needed, step
// timings, saving into the history, cancellation, and one run at a time.

#include "WorkspaceTestSupport.h"

#include "platform/Json.h"

#include <QFileInfo>

#include <condition_variable>
#include <mutex>

using namespace vm;
using namespace vm::test;

namespace {

// Compares with the preset selected at the moment of the call, so ready with some other preset
// does not count.
bool isReady(const Session &model)
{
    return model.studio().workState() == WorkState::ready(model.studio().selectedPreset());
}

} // namespace

TEST(StudioRun, FromIdlePreparesThenReportsEachStepAndSavesTheImageFirstInTheHistory)
{
    ModelRig rig;
    // The blanks and the newline around the text let the check of the saved record show that the
    // prompt is trimmed.
    rig.model->studio().setPrompt(QStringLiteral("  a quiet harbour at dawn \n"));
    // The scripted engine puts the seed into its image bytes, so a fixed seed makes both the image
    // and the record predictable.
    rig.model->studio().setSeedText(QStringLiteral("42"));
    rig.model->studio().setSteps(3);
    rig.model->studio().setWidth(512);
    rig.model->studio().setHeight(512);
    rig.model->studio().generate();
    // Ready by itself does not show that a picture arrived, so the wait asks for both.
    ASSERT_TRUE(waitUntil([&] { return isReady(*rig.model) && rig.model->studio().hasImage(); }));

    EXPECT_EQ(rig.engine->prepareCalls, 1);
    EXPECT_EQ(rig.engine->generateCalls, 1);
    // The clock moves a second on each reading: the start, the time before the engine was
    // called, then one reading per step on the engine's side.
    EXPECT_EQ(rig.model->studio().stepDurations(), (std::vector<double>{1.0, 1.0, 1.0}));
    // The start time is the first reading of the clock, hence exactly its origin.
    EXPECT_EQ(rig.model->studio().generationStartedAt(), rig.clock.origin);
    EXPECT_EQ(rig.model->studio().currentImageData(), QByteArray("PNG of seed 42"));
    // Fatal on failure, because front() on an empty history is undefined.
    ASSERT_EQ(rig.model->sessionModel().history().size(), 1u);
    // This refers into the history, so it is last used before the second run below, which adds a
    // record and may leave it dangling.
    const GenerationRecord &record = rig.model->sessionModel().history().front();
    EXPECT_EQ(rig.model->studio().currentRecord(), record);
    EXPECT_EQ(record.prompt, "a quiet harbour at dawn");
    EXPECT_EQ(record.seed, 42u);
    EXPECT_EQ(record.steps, 3);
    EXPECT_EQ(record.modelRepositoryID, "stabilityai/sdxl-turbo");
    // A saved run leaves two files in the history folder: the image under the name kept in the
    // record, and the record as JSON under its id.
    EXPECT_TRUE(QFileInfo::exists(rig.historyFolder() + "/" + record.imageFilename));
    EXPECT_TRUE(QFileInfo::exists(rig.historyFolder() + "/" + record.id + ".json"));

    // From ready with the selected preset the next run goes straight to generating.
    rig.engine->holdBeforeStep(2);
    rig.model->studio().generate();
    // Read without a wait: generate() sets the state before it returns. The 3 is the step count
    // set at the top, the 0 means no step is done yet.
    EXPECT_EQ(rig.model->studio().workState(), WorkState::generating(0, 3));
    // Reaching the hold shows that the second run got as far as the engine; the hold also keeps it
    // from ending before it is released.
    ASSERT_TRUE(waitUntil([&] { return rig.engine->waiting.load(); }));
    rig.engine->release();
    ASSERT_TRUE(
        waitUntil([&] { return isReady(*rig.model) && rig.model->sessionModel().history().size() == 2; }));
    // Still the one preparation from the first run, so the second reused the loaded preset.
    EXPECT_EQ(rig.engine->prepareCalls, 1);
}

TEST(StudioRun, AnInvalidRequestFailsWithItsSentenceBeforeAnythingIsPrepared)
{
    // Each case breaks one field and leaves the others valid, so the expected sentence can come
    // from that field alone.
    struct Case {
        const char *name;
        QString prompt;
        std::int64_t steps;
        QString seed;
        QString sentence;
    };
    const std::vector<Case> cases = {
        {"no prompt", " \n ", 4, "", "Enter a prompt before generating."},
        {"no steps", "a harbour", 0, "", "Steps must be between 1 and 100."},
        {"a bad seed", "a harbour", 4, "-3",
         "Seed must be a positive whole number, or left blank for a random seed."},
    };
    for (const Case &c : cases) {
        // A new rig for each case, so the failed state, the alert and the call counts of one case
        // cannot satisfy the checks of the next.
        ModelRig rig;
        rig.model->studio().setPrompt(c.prompt);
        rig.model->studio().setSteps(c.steps);
        rig.model->studio().setSeedText(c.seed);
        rig.model->studio().generate();
        // Runs whatever generate() may have queued, so a preparation started from the event loop
        // would also show in prepareCalls.
        drainEvents();
        EXPECT_EQ(rig.model->studio().workState(), WorkState::failed(c.sentence)) << c.name;
        // A rejected request shows up in two places, the Studio's work state and the session's
        // alert, and both carry the same sentence.
        EXPECT_TRUE(rig.model->sessionModel().isPresentingError()) << c.name;
        EXPECT_EQ(rig.model->sessionModel().errorMessage(), c.sentence) << c.name;
        EXPECT_EQ(rig.engine->prepareCalls, 0) << c.name;
    }
}

TEST(StudioRun, CanGenerateNeedsAPromptTheGuardAcceptsAndNoBusyWorkspace)
{
    ModelRig rig;
    EXPECT_FALSE(rig.model->studio().canGenerate());
    // Blanks, newlines and tabs count as no prompt.
    rig.model->studio().setPrompt(QStringLiteral(" \n\t"));
    EXPECT_FALSE(rig.model->studio().canGenerate());
    // This text is not blank, so the refusal comes from the guard's look at the content.
    rig.model->studio().setPrompt(QStringLiteral("a portrait of a 12 year old girl"));
    EXPECT_FALSE(rig.model->studio().canGenerate());
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    // The same rig now accepts, which shows that the refusals above came from the prompts and not
    // from the setup.
    EXPECT_TRUE(rig.model->studio().canGenerate());
    // The accepted prompt stays in place, so the busy Qwen workspace is the one thing that changes
    // the answer.
    rig.qwen->setState(QwenGenerationState::of(QwenGenerationState::Kind::decoding));
    EXPECT_FALSE(rig.model->studio().canGenerate());
}

TEST(StudioRun, TwoCallsInOneTurnStartOneRun)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    rig.model->studio().generate();
    // No event is processed between the two calls, so the second can be turned away only if the
    // first has marked the Studio busy before returning.
    rig.model->studio().generate();
    EXPECT_FALSE(rig.model->studio().canGenerate());
    ASSERT_TRUE(waitUntil([&] { return isReady(*rig.model) && rig.model->studio().hasImage(); }));
    // Gives a wrongly queued second run the chance to appear before the counts are read.
    drainEvents();
    EXPECT_EQ(rig.engine->prepareCalls, 1);
    EXPECT_EQ(rig.engine->generateCalls, 1);
    EXPECT_EQ(rig.model->sessionModel().history().size(), 1u);
}

TEST(StudioRun, IsRefusedWhileAnotherWorkspaceRendersAndBlocksThemWhileItRuns)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    // Raised by hand beforehand: a run that wrongly got going and reset the alert would be noticed
    // in the check below.
    rig.model->sessionModel().setIsPresentingError(true);
    rig.qwen->setState(QwenGenerationState::of(QwenGenerationState::Kind::decoding));
    rig.model->studio().generate();
    drainEvents();
    EXPECT_EQ(rig.engine->prepareCalls, 0);
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    EXPECT_TRUE(rig.model->sessionModel().isPresentingError()) << "a refused run reports and clears nothing";

    // Qwen is put into a state that is not busy, so the refusal that follows is owed to the video
    // render alone.
    rig.qwen->setState(QwenGenerationState::of(QwenGenerationState::Kind::completed));
    rig.model->video().setVideoState(VideoWorkState::generating("Rendering", 0.2));
    rig.model->studio().generate();
    drainEvents();
    EXPECT_EQ(rig.engine->prepareCalls, 0);

    // The reverse: a Studio run keeps the Qwen and Fast DiT renders out from its start on.
    rig.model->video().setVideoState(VideoWorkState::idle());
    // Holding before the first step keeps the run alive while the other workspaces are asked, so
    // the answers do not race with its end.
    rig.engine->holdBeforeStep(1);
    rig.model->studio().generate();
    // Asked before any event is processed: the block must begin inside generate(), not with the
    // engine's first report.
    EXPECT_TRUE(rig.qwen->otherGenerationIsBusy());
    EXPECT_TRUE(rig.fast->otherGenerationIsBusy());
    EXPECT_EQ(rig.model->video().videoReadiness(), VideoReadiness::imageGenerationBusy());
    ASSERT_TRUE(waitUntil([&] { return rig.engine->waiting.load(); }));
    // Asked again once the engine is at work, so the block also outlasts the change from preparing
    // to generating.
    EXPECT_TRUE(rig.qwen->otherGenerationIsBusy());
    rig.engine->release();
    ASSERT_TRUE(waitUntil([&] { return isReady(*rig.model); }));
    // The block must be lifted with the end of the run, or Qwen would stay refused.
    EXPECT_FALSE(rig.qwen->otherGenerationIsBusy());
}

TEST(StudioRun, ACancelDuringTheStepsEndsIdleSavesNothingAndKeepsThePreviousImage)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    // Put there by hand and without a history record, so it can be told apart from anything the
    // run might deliver.
    rig.model->studio().setCurrentImageData(QByteArray("previous"));
    rig.engine->holdBeforeStep(2);
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return rig.engine->waiting.load(); }));
    rig.model->studio().cancel();
    // cancel() shows idle at once and does not wait for the engine to stop.
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    // Nothing calls release() here; the flag drops because the cancel reaches the engine in its
    // hold.
    ASSERT_TRUE(waitUntil([&] { return !rig.engine->waiting.load(); }));
    drainEvents();
    // Checked a second time after the queue has run, because a report still on its way could have
    // changed the state back.
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
    EXPECT_EQ(rig.model->studio().currentImageData(), QByteArray("previous"));
    EXPECT_TRUE(rig.model->sessionModel().history().empty());
    // Passes if the folder was not created at all as well as if it exists but is empty; a single
    // leftover file fails it.
    EXPECT_FALSE(QDir(rig.historyFolder()).exists() && !QDir(rig.historyFolder()).isEmpty());
    // The model stays loaded; the next run asks the engine to prepare, which returns at once.
    EXPECT_EQ(rig.engine->unloadCalls, 0);
    EXPECT_EQ(rig.engine->prepared(), ModelPreset::sdxlTurbo);
}

TEST(StudioRun, CancelAlwaysEndsIdleAndTheNextRunPreparesAgain)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return isReady(*rig.model) && rig.model->studio().hasImage(); }));
    // No run is active here: a cancel from ready also gives idle, so the Studio no longer counts
    // the preset as prepared.
    rig.model->studio().cancel();
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    // The failed state is set by hand to show that a cancel clears that one too.
    rig.model->studio().setWorkState(WorkState::failed("x"));
    rig.model->studio().cancel();
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());

    rig.model->studio().generate();
    // The image of the first run is still there, so hasImage() would be true at once; the second
    // record is what proves the new run finished.
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().history().size() == 2; }));
    // One call for each run, since both started from idle.
    EXPECT_EQ(rig.engine->prepareCalls, 2);
}

TEST(StudioRun, AReportOfARunNoLongerCurrentChangesNothing)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    rig.model->studio().setSteps(3);
    // Makes the scripted engine report one more step after it has been cancelled, as a report
    // already under way would.
    rig.engine->lateReportOnCancel = true;
    rig.engine->holdBeforeStep(2);
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return rig.engine->waiting.load(); }));
    // The hold before step 2 leaves one step reported. Waiting until it has been applied fixes the
    // count at 1, so any later growth must come from the late report.
    ASSERT_TRUE(waitUntil([&] { return rig.model->studio().stepDurations().size() == 1; }));
    rig.model->studio().cancel();
    ASSERT_TRUE(waitUntil([&] { return !rig.engine->waiting.load(); }));
    drainEvents();
    // Applying the late step would leave the Studio generating, and every workspace refused.
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    EXPECT_EQ(rig.model->studio().stepDurations().size(), 1u);
    EXPECT_TRUE(rig.model->studio().canGenerate());

    // A run that replaced a cancelled one gets only its own reports.
    rig.engine->lateReportOnCancel = false;
    // Released before the new run starts, so that the hold meant for the cancelled run cannot stop
    // this one.
    rig.engine->release();
    rig.model->studio().generate();
    ASSERT_TRUE(
        waitUntil([&] { return isReady(*rig.model) && rig.model->sessionModel().history().size() == 1; }));
    // The list starts afresh with the new run: keeping the cancelled run's entry would give 1 + 3
    // = 4.
    EXPECT_EQ(rig.model->studio().stepDurations().size(), 3u);
}

TEST(StudioRun, ACancelWhileTheImageIsBeingSavedNoLongerStopsTheRun)
{
    // A writer that holds the first file until the test lets it go.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> entered{false};
    };
    // Shared ownership: each copy of the writer keeps the gate alive, wherever the store holds it
    // and however long it runs.
    auto gate = std::make_shared<Gate>();
    HistoryStore::Options options;
    options.writer = [gate](const QString &path, const QByteArray &bytes) {
        // Set before the wait, so the test learns that saving has begun while the writer is stuck.
        // It is atomic because the test reads it without the lock.
        gate->entered = true;
        std::unique_lock lock(gate->lock);
        // This blocks the thread that saves, so saving has to happen off the test's own thread or
        // the gate could not be opened. The predicate covers spurious wakeups and lets files
        // written after the opening pass straight through.
        gate->opened.wait(lock, [&] { return gate->open; });
        return writeFileAtomically(path, bytes);
    };
    ModelRig rig(machine(16), options);
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); }));
    // The writer has been entered, so the image is complete and the run is past the point where a
    // cancel can stop it.
    rig.model->studio().cancel();
    EXPECT_EQ(rig.model->studio().workState(), WorkState::idle());
    {
        // The flag changes under the lock, so the writer cannot miss the notification between
        // testing the flag and going to sleep.
        std::lock_guard lock(gate->lock);
        gate->open = true;
    }
    gate->opened.notify_all();
    // The record arrives although the state already said idle.
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().history().size() == 1; }));
    EXPECT_EQ(rig.model->studio().currentRecord(), rig.model->sessionModel().history().front());
    // The finished save replaces the idle shown by the cancel with ready.
    EXPECT_EQ(rig.model->studio().workState(), WorkState::ready(ModelPreset::sdxlTurbo));
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
}

TEST(StudioRun, AFailingSaveFailsTheRunWithTheSystemsDescription)
{
    ModelRig rig;
    // A plain file occupies the folder's path, so the folder cannot be created and the save must
    // fail whatever the user's permissions are.
    writeFile(rig.historyFolder(), "a file where the folder goes");
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    rig.model->studio().setCurrentImageData(QByteArray("previous"));
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().isPresentingError(); }));
    EXPECT_TRUE(rig.model->studio().workState().is<WorkState::Failed>());
    // Compared with the alert rather than a fixed text, because the wording comes from the system.
    EXPECT_EQ(rig.model->studio().workState().as<WorkState::Failed>()->message,
              rig.model->sessionModel().errorMessage());
    // The new picture was generated but not saved, so it must not replace the one on show.
    EXPECT_EQ(rig.model->studio().currentImageData(), QByteArray("previous"));
    EXPECT_TRUE(rig.model->sessionModel().history().empty());
}

TEST(StudioRun, DestroyingTheModelStopsARunningGeneration)
{
    ModelRig rig;
    rig.model->studio().setPrompt(QStringLiteral("a harbour"));
    // Keeps the engine inside a run while the model is being destroyed.
    rig.engine->holdBeforeStep(1);
    rig.model->studio().generate();
    ASSERT_TRUE(waitUntil([&] { return rig.engine->waiting.load(); }));
    rig.model.reset(); // returns only once the engine has given up the run
    // Read without a wait, so a destructor that left the engine running would be caught here.
    EXPECT_FALSE(rig.engine->waiting.load());
    EXPECT_GE(rig.engine->cancelCalls, 1);
}
