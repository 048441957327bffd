// The video road with the real video engine running the stand-in engine program: progress,
// saving the record, stopping, one render at a time, and the actions on finished videos.

#include "WorkspaceTestSupport.h"

#include "video/VideoCatalogue.h"

#include <QFileInfo>
#include <QProcessEnvironment>

using namespace vm;
using namespace vm::test;

namespace {

// A session whose video engine runs the stand-in program for every runtime, with the first
// catalogue model installed in the library.
struct VideoRig {
    // Declared before the two paths because members are initialised in this order and both are
    // built from it.
    QTemporaryDir programs;
    QString logFolder = programs.filePath("log");
    QString scenarioFile = programs.filePath("scenario");
    std::unique_ptr<ModelRig> rig;
    std::vector<VideoWorkState> states;
    VideoModel model = videoModelCatalogue().front();

    VideoRig()
    {
        QDir().mkpath(logFolder);
        rig = std::make_unique<ModelRig>(machine(64));
        // The rig's model is rebuilt with the stand-in engine.
        rig->model = rig->modelWithVideo(rig->standInVideoEngine(model, logFolder, scenarioFile));
        // Connected after the model has been replaced, since a connection to the earlier one would
        // have gone with it. The video model is also the context object, so the connection ends
        // when it is destroyed.
        QObject::connect(&rig->model->video(), &VideoWorkspaceModel::videoStateChanged, &rig->model->video(),
                         [this] { states.push_back(rig->model->video().videoState()); });
        // Padded so that the record can show the trimming.
        rig->model->video().setVideoPrompt(QStringLiteral("  a lighthouse in fog \n"));
    }

    Session &session() { return *rig->model; }
    // Has to be written before generateVideo(), as the program takes its instructions from this
    // file.
    void scenario(const QByteArray &lines) { writeFile(scenarioFile, lines); }
    // Counts the JSON files in the log folder, taking each for one run of the program.
    int runs() const { return QDir(logFolder).entryList({"*.json"}, QDir::Files).size(); }
    QStringList videos() const
    {
        return QDir(rig->paths.videoOutputFolder()).entryList({"*.mp4"}, QDir::Files);
    }
    // Also true after a failure and before any start. Waiting on it right after generateVideo()
    // works because that call makes the state busy before returning, and callers check the end
    // state themselves.
    bool idleOrDone() { return !session().video().videoState().isBusy(); }
};

} // namespace

TEST(VideoRoad, ReportsPreparingThenTheEnginesStepsAndEndsReadyWithTheRecordFirst)
{
    VideoRig video;
    // The script imitates the engine's console output, with progress at 2 of 8 and 8 of 8 steps,
    // and then leaves a video behind.
    video.scenario("print [Loading transformer] ...\n"
                   "sleep 0.05\n"
                   "print Denoising: 25%|##| 2/8 [00:01, 1.0s/it]\n"
                   "sleep 0.05\n"
                   "print Denoising: 100%|####| 8/8 [00:04, 1.0s/it]\n"
                   "write-output\n");
    video.session().video().setVideoSeedText(QStringLiteral(" +42 "));
    video.session().video().generateVideo();
    ASSERT_FALSE(video.states.empty());
    // The first state is recorded during the call itself, before the program has printed anything.
    EXPECT_EQ(video.states.front(), VideoWorkState::generating(QStringLiteral("Preparing"), 0.01));
    EXPECT_TRUE(video.session().video().videoGenerationStartedAt());
    ASSERT_TRUE(waitUntil([&] { return video.idleOrDone(); }));
    // The alert's text is added to the failure message, because a failed state alone would not
    // tell why the program ended.
    ASSERT_EQ(video.session().video().videoState(), VideoWorkState::ready())
        << video.session().sessionModel().errorMessage().toStdString();

    // Looks for one matching state instead of comparing the whole list, since how many reports
    // arrive depends on timing.
    EXPECT_TRUE(std::ranges::any_of(video.states, [](const VideoWorkState &state) {
        const auto *generating = state.as<VideoWorkState::Generating>();
        return generating && generating->stage.contains(QStringLiteral("step"));
    }));
    ASSERT_EQ(video.session().sessionModel().videoHistory().size(), 1u);
    const VideoGenerationRecord &record = video.session().sessionModel().videoHistory().front();
    EXPECT_EQ(record.prompt, "a lighthouse in fog");
    EXPECT_EQ(record.seed, 42);
    EXPECT_EQ(record.modelID, video.model.id);
    EXPECT_EQ(video.session().video().videoOutputURL(), QUrl::fromLocalFile(record.videoPath));
    // The text field is rewritten in plain form: \" +42 \" has lost its blanks and its sign.
    EXPECT_EQ(video.session().video().videoSeedText(), "42");
    EXPECT_FALSE(video.session().video().videoGenerationStartedAt());
    // A render that produced a video counts as proof that the model works, so the library is told,
    // once.
    EXPECT_EQ(video.rig->library->verified, std::vector<QString>{video.model.id});
    EXPECT_TRUE(QFileInfo::exists(video.rig->paths.videoHistoryFolder() + "/" + record.id + ".json"));
    EXPECT_FALSE(video.session().sessionModel().isPresentingError());
}

TEST(VideoRoad, AnEngineThatWroteNoVideoFailsTheRenderAndVerifiesNothing)
{
    VideoRig video;
    // The program ends normally here but its output file is empty, so a clean exit must not be
    // taken for success.
    video.scenario("write-empty-output\n");
    video.session().video().generateVideo();
    ASSERT_TRUE(waitUntil([&] { return video.idleOrDone(); }));
    drainEvents();
    EXPECT_EQ(video.session().sessionModel().errorMessage(),
              "Video generation failed. The engine finished but wrote no video.");
    EXPECT_TRUE(video.session().sessionModel().videoHistory().empty());
    EXPECT_TRUE(video.rig->library->verified.empty()) << "a render without a video proves nothing";
}

TEST(VideoRoad, TwoCallsInOneTurnStartOneRenderAndAReadinessOtherThanReadyStartsNone)
{
    VideoRig video;
    video.scenario("write-output\n");
    video.session().video().generateVideo();
    // The first call has already made the state busy, so this one must start no second program.
    video.session().video().generateVideo();
    ASSERT_TRUE(waitUntil([&] { return video.idleOrDone(); }));
    drainEvents();
    EXPECT_EQ(video.runs(), 1);
    EXPECT_EQ(video.session().sessionModel().videoHistory().size(), 1u);

    // Without a prompt the readiness is no longer ready.
    video.session().video().setVideoPrompt(QString());
    // Emptied so that any state change caused by the refused call would stand out.
    video.states.clear();
    video.session().video().generateVideo();
    drainEvents();
    EXPECT_TRUE(video.states.empty());
    EXPECT_EQ(video.runs(), 1);
}

TEST(VideoRoad, WithoutAWeightsFolderTheAlertShowsAndNothingStarts)
{
    VideoRig video;
    // Takes the weights away after the rig is set up, leaving the prompt and the model choice
    // valid.
    video.rig->library->weights.clear();
    video.session().video().generateVideo();
    // No wait is needed, because the refusal is decided inside the call.
    EXPECT_EQ(video.session().video().videoState(), VideoWorkState::idle());
    EXPECT_TRUE(video.session().sessionModel().isPresentingError());
    EXPECT_EQ(video.session().sessionModel().errorMessage(), "The selected model weights are unavailable.");
}

TEST(VideoRoad, StoppingARenderEndsIdleWithoutAnAlertARecordOrAnMp4)
{
    VideoRig video;
    // Serves as a marker for the earlier result; the file itself need not exist.
    video.session().video().setVideoOutputURL(QUrl::fromLocalFile("/earlier/video.mp4"));
    // The video is written first and the long sleep comes last, so the stop meets a running
    // program that has already left a file to remove.
    video.scenario("write-output\nprint Denoising: 1/8\nsleep 20\n");
    video.session().video().generateVideo();
    ASSERT_TRUE(waitUntil([&] { return !video.videos().isEmpty(); }));
    video.session().video().cancelVideo();
    // Idle shows at once, while the program and its file are still being cleared away.
    EXPECT_EQ(video.session().video().videoState(), VideoWorkState::idle());
    EXPECT_FALSE(video.session().video().videoGenerationStartedAt());
    // The stopped render ends later; nothing of it may reach the workspace.
    ASSERT_TRUE(waitUntil([&] { return video.videos().isEmpty(); }));
    drainEvents();
    EXPECT_EQ(video.session().video().videoState(), VideoWorkState::idle());
    EXPECT_FALSE(video.session().sessionModel().isPresentingError());
    EXPECT_TRUE(video.session().sessionModel().videoHistory().empty());
    EXPECT_EQ(video.session().video().videoOutputURL(), QUrl::fromLocalFile("/earlier/video.mp4"));

    // Stopping when nothing runs turns failed into idle.
    video.session().video().setVideoState(VideoWorkState::failed("x"));
    video.session().video().cancelVideo();
    EXPECT_EQ(video.session().video().videoState(), VideoWorkState::idle());
}

TEST(VideoRoad, AFailingEngineFailsWithItsDescriptionAndKeepsTheSeedText)
{
    VideoRig video;
    video.scenario("print Traceback: something broke\nexit 1\n");
    // Not a valid seed, so finding it unchanged at the end shows that a failure does not tidy up
    // or clear what the user typed.
    video.session().video().setVideoSeedText(QStringLiteral("12a"));
    video.session().video().generateVideo();
    ASSERT_TRUE(waitUntil([&] { return video.idleOrDone(); }));
    const auto *failed = video.session().video().videoState().as<VideoWorkState::Failed>();
    // as() gives null for any other state, so the test has to stop here before reading the
    // message.
    ASSERT_TRUE(failed);
    // Just the fixed opening is compared; what follows depends on the engine's own description.
    EXPECT_TRUE(failed->message.startsWith(QStringLiteral("Video generation failed. ")))
        << failed->message.toStdString();
    EXPECT_EQ(video.session().sessionModel().errorMessage(), failed->message);
    EXPECT_TRUE(video.session().sessionModel().isPresentingError());
    EXPECT_EQ(video.session().video().videoSeedText(), "12a");
    EXPECT_TRUE(video.session().sessionModel().videoHistory().empty());
}

TEST(VideoRoad, DestroyingTheModelStopsTheEngineProgramAndRemovesItsVideo)
{
    VideoRig video;
    video.scenario("write-output\nsleep 20\n");
    video.session().video().generateVideo();
    // Destroying the model before the file exists would prove nothing about its removal.
    ASSERT_TRUE(waitUntil([&] { return !video.videos().isEmpty(); }));
    video.rig->model.reset();
    // Read without a wait: the destructor must have stopped the program and removed the file
    // before it returned.
    EXPECT_TRUE(video.videos().isEmpty());
}

TEST(VideoActions, ExportReplacesTheDestinationOnlyWithACompleteCopyAndKeepsTheVideoOnItself)
{
    VideoRig video;
    const QString source = video.rig->paths.videoOutputFolder() + "/clip.mp4";
    writeFile(source, "the video");
    video.session().video().setVideoOutputURL(QUrl::fromLocalFile(source));

    const QString destination = video.rig->root.filePath("exports/clip.mp4");
    writeFile(destination, "older export");
    // One answer for each of the three exports below: the ordinary one, the one onto the source
    // itself, and the one whose copy fails.
    video.rig->dialogs->answers = {destination, source, destination};
    video.session().video().exportVideo();
    EXPECT_EQ(video.rig->dialogs->asked.back().proposedName, "clip.mp4");
    EXPECT_EQ(video.rig->dialogs->asked.back().kinds, QList<FileKind>{FileKind::mpeg4});
    // The copy is finished after exportVideo() has returned, so its result has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return readFile(destination) == "the video"; }));

    video.session().video().exportVideo(); // onto the video itself
    drainEvents();
    // Opening the source for writing as its own destination would empty it before it was read, so
    // its content must still be there.
    ASSERT_TRUE(waitUntil([&] { return readFile(source) == "the video"; }));
    EXPECT_FALSE(video.session().sessionModel().isPresentingError());

    // A copy that fails leaves the existing destination whole and is reported.
    writeFile(destination, "older export");
    // Without its source the third export cannot succeed. The destination was reset above, so the
    // result of the first export cannot pass for an untouched file.
    QFile::remove(source);
    video.session().video().exportVideo();
    ASSERT_TRUE(waitUntil([&] { return video.session().sessionModel().isPresentingError(); }));
    EXPECT_EQ(readFile(destination), "older export");
}

TEST(VideoActions, TheDesktopCopyTakesTheFirstFreeNameAndRevealsIt)
{
    VideoRig video;
    const QString source = video.rig->paths.videoOutputFolder() + "/clip.mp4";
    writeFile(source, "the video");
    video.session().video().setVideoOutputURL(QUrl::fromLocalFile(source));
    const QString desktop = video.rig->paths.desktop;
    writeFile(desktop + "/clip.mp4", "mine");
    // With clip.mp4 and clip-2.mp4 taken, the next name to try is clip-3.mp4; the numbering starts
    // at 2.
    writeFile(desktop + "/clip-2.mp4", "mine too");
    video.session().video().saveVideoToDesktop();
    // The reveal comes after the copy, so once it is seen the new file can be read.
    ASSERT_TRUE(waitUntil([&] { return !video.rig->revealed.empty(); }));
    EXPECT_EQ(video.rig->revealed, std::vector<QString>{desktop + "/clip-3.mp4"});
    EXPECT_EQ(readFile(desktop + "/clip-3.mp4"), "the video");
    EXPECT_EQ(readFile(desktop + "/clip.mp4"), "mine");
}

TEST(VideoActions, DeletingARecordRemovesItsVideoOnlyInsideTheOutputFolder)
{
    VideoRig video;
    video.scenario("write-output\n");
    // A real render provides a record, its JSON file and its video, all of which are looked at
    // again below.
    video.session().video().generateVideo();
    ASSERT_TRUE(waitUntil([&] { return video.idleOrDone(); }));
    ASSERT_EQ(video.session().sessionModel().videoHistory().size(), 1u);
    // A copy, because the history entry is gone once the record has been deleted.
    const VideoGenerationRecord made = video.session().sessionModel().videoHistory().front();
    const QString recordFile = video.rig->paths.videoHistoryFolder() + "/" + made.id + ".json";

    // A record pointing outside the folder: only the record goes.
    VideoGenerationRecord stray = made;
    const QString outside = video.rig->root.filePath("mine.mp4");
    writeFile(outside, "not the app's");
    // The id is still that of the real record, so the deletion finds that entry, while the path
    // leads outside the output folder.
    stray.videoPath = outside;
    video.session().sessionModel().deleteVideoRecord(stray);
    ASSERT_TRUE(waitUntil([&] { return video.session().sessionModel().videoHistory().empty(); }));
    EXPECT_EQ(readFile(outside), "not the app's");
    EXPECT_FALSE(QFileInfo::exists(recordFile));
    // The video of the real render stays as well: the path in the record handed over decides which
    // file is considered, not the path in the history.
    EXPECT_TRUE(QFileInfo::exists(made.videoPath));
    EXPECT_FALSE(video.session().sessionModel().isPresentingError());
}
