// The video workspace's model, mode and profile choices, its readiness in order, and opening
// a record into it.

#include "WorkspaceTestSupport.h"

#include "video/VideoCatalogue.h"
#include "video/VideoGenerationLimits.h"

#include <QFile>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;
using R = VideoReadiness;

namespace {

// Takes the first match in catalogue order and returns a reference into the catalogue itself, so
// callers can compare it with the selected model later without keeping a copy.
const VideoModel &firstWith(const std::function<bool(const VideoModel &)> &test)
{
    const auto &catalogue = videoModelCatalogue();
    const auto found = std::ranges::find_if(catalogue, test);
    EXPECT_NE(found, catalogue.end());
    return *found;
}

} // namespace

// Each setting is first moved away from what the new model should bring, so a reset can be told
// apart from a value that was never touched.
TEST(VideoSettings, ChoosingAModelResetsProfileSettingsAcceptanceAndAnUnsupportedMode)
{
    ModelRig rig;
    Session &model = *rig.model;
    model.video().selectVideoMode(VideoCapability::imageToVideo);
    ASSERT_EQ(model.video().videoMode(), VideoCapability::imageToVideo);
    model.video().setVideoExperimentalAccepted(true);
    // A width of 1 serves as a marker: it survives only if choosing the model again leaves the
    // settings alone.
    model.video().setVideoWidth(1);

    // The model already selected: nothing changes.
    model.video().selectVideoModel(model.video().selectedVideoModel());
    EXPECT_TRUE(model.video().videoExperimentalAccepted());
    EXPECT_EQ(model.video().videoWidth(), 1);

    const VideoModel &textOnly = firstWith([](const VideoModel &m) {
        return m.supports(VideoCapability::textToVideo) && !m.supports(VideoCapability::imageToVideo);
    });
    // Leaving "balanced" first makes the later check meaningful, since the new model must bring
    // the profile back to "balanced" by itself.
    model.video().selectVideoProfile("quick");
    model.video().selectVideoModel(textOnly);
    // The tests rely on the order of profiles(): entry 1 is taken as "balanced" here, and entry 2
    // as "quality" in the next test.
    const VideoGenerationProfile balanced = profiles(textOnly)[1];
    EXPECT_EQ(model.video().selectedVideoModel(), textOnly);
    EXPECT_EQ(model.video().selectedVideoProfileID(), "balanced");
    EXPECT_FALSE(model.video().videoExperimentalAccepted());
    EXPECT_EQ(model.video().videoWidth(), balanced.settings.width);
    EXPECT_EQ(model.video().videoFrames(), balanced.settings.frames);
    EXPECT_EQ(model.video().videoGuidance(), balanced.settings.guidance);
    // Image to video was still selected up to here. This model does not offer it, so the mode
    // falls back to text to video.
    EXPECT_EQ(model.video().videoMode(), VideoCapability::textToVideo);

    const VideoModel &noText =
        firstWith([](const VideoModel &m) { return !m.supports(VideoCapability::textToVideo); });
    // Text to video is now the mode that is not offered, and with no text mode to fall back on,
    // the model's first capability is taken.
    model.video().selectVideoModel(noText);
    EXPECT_EQ(model.video().videoMode(), *noText.capabilities.begin());
}

// A choice that is not offered must be ignored as a whole, while one that is offered clears the
// acceptance even when it is already the current one. That differs from choosing the current model
// again, which changes nothing.
TEST(VideoSettings, ModeAndProfileChoicesClearTheAcceptanceOnlyWhenOffered)
{
    ModelRig rig;
    Session &model = *rig.model;
    const VideoModel &textOnly = firstWith([](const VideoModel &m) {
        return m.supports(VideoCapability::textToVideo) && !m.supports(VideoCapability::videoToVideo);
    });
    model.video().selectVideoModel(textOnly);
    model.video().setVideoExperimentalAccepted(true);
    // The model was picked for lacking video to video, so this call must change neither the mode
    // nor the acceptance.
    model.video().selectVideoMode(VideoCapability::videoToVideo);
    EXPECT_TRUE(model.video().videoExperimentalAccepted());
    EXPECT_EQ(model.video().videoMode(), VideoCapability::textToVideo);
    // Text to video is already the mode, so the cleared acceptance is the only visible effect of
    // this call.
    model.video().selectVideoMode(VideoCapability::textToVideo);
    EXPECT_FALSE(model.video().videoExperimentalAccepted());

    model.video().setVideoExperimentalAccepted(true);
    // No profile has this ID, so the call is ignored and the acceptance stays.
    model.video().selectVideoProfile("fastest");
    EXPECT_TRUE(model.video().videoExperimentalAccepted());
    model.video().setVideoWidth(7);
    model.video().selectVideoProfile("balanced");
    EXPECT_FALSE(model.video().videoExperimentalAccepted());
    EXPECT_EQ(model.video().videoWidth(), textOnly.defaults.width)
        << "the current profile again overwrites edits";
    model.video().selectVideoProfile("quality");
    EXPECT_EQ(model.video().selectedVideoProfileID(), "quality");
    EXPECT_EQ(model.video().videoWidth(), profiles(textOnly)[2].settings.width);
}

TEST(VideoSettings, InputPanelsStoreTheChosenFileAndACancelKeepsThePreviousOne)
{
    ModelRig rig;
    // Every panel opened takes the next answer, and nullopt stands for a cancel. The three calls
    // below must therefore stay in this order.
    rig.dialogs->answers = {rig.root.filePath("start.png"), std::nullopt, rig.root.filePath("source.mov")};
    rig.model->video().chooseVideoReferenceImage();
    EXPECT_EQ(rig.model->video().videoReferenceImageURL(),
              QUrl::fromLocalFile(rig.root.filePath("start.png")));
    EXPECT_EQ(rig.dialogs->asked[0].kinds,
              (QList<FileKind>{FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp}));
    rig.model->video().chooseVideoReferenceImage();
    EXPECT_EQ(rig.model->video().videoReferenceImageURL(),
              QUrl::fromLocalFile(rig.root.filePath("start.png")));
    rig.model->video().chooseSourceVideo();
    EXPECT_EQ(rig.model->video().videoSourceVideoURL(), QUrl::fromLocalFile(rig.root.filePath("source.mov")));
    // The cancelled panel was recorded too, which puts the source video's panel at index 2 rather
    // than 1.
    EXPECT_EQ(rig.dialogs->asked[2].kinds, (QList<FileKind>{FileKind::mpeg4, FileKind::quickTime}));
    // Attaching an image or a video does not switch the mode; the user still has to choose it.
    EXPECT_EQ(rig.model->video().videoMode(), VideoCapability::textToVideo);
}

// Clears one obstacle at a time and expects the next reason to surface: running work, image work,
// prompt, memory fit, model files, engine, then the mode's input file. Moving a step changes which
// reason is visible at the checks after it.
TEST(VideoReadinessOrder, TheFirstBlockingReasonWins)
{
    ModelRig rig(machine(64));
    Session &model = *rig.model;
    const VideoModel first = videoModelCatalogue().front();

    model.video().setVideoState(VideoWorkState::generating("Rendering", 0.5));
    EXPECT_EQ(model.video().videoReadiness(), R::busy()) << "even with an empty prompt";
    // A failed render does not count as busy, so this uncovers the checks that follow.
    model.video().setVideoState(VideoWorkState::failed("x"));
    model.studio().setWorkState(WorkState::downloading(0.2));
    EXPECT_EQ(model.video().videoReadiness(), R::imageGenerationBusy());
    model.studio().setWorkState(WorkState::ready(ModelPreset::sdxlTurbo));
    // The image studio is ready again, so only the worker model's own state can cause the busy
    // answer here.
    rig.fast->setState(QwenGenerationState::of(QwenGenerationState::Kind::encodingPrompt));
    EXPECT_EQ(model.video().videoReadiness(), R::imageGenerationBusy());
    // None of these four states is running work. Both worker models are set to each, so readiness
    // falls through to the prompt, which is still empty.
    for (auto kind : {QwenGenerationState::Kind::failed, QwenGenerationState::Kind::idle,
                      QwenGenerationState::Kind::completed, QwenGenerationState::Kind::cancelled}) {
        rig.fast->setState(QwenGenerationState::of(kind));
        rig.qwen->setState(QwenGenerationState::of(kind));
        EXPECT_EQ(model.video().videoReadiness(), R::promptRequired());
    }
    // A prompt of nothing but white space counts as empty.
    model.video().setVideoPrompt(" \n ");
    EXPECT_EQ(model.video().videoReadiness(), R::promptRequired());
    model.video().setVideoPrompt("a portrait of a 12 year old girl");
    EXPECT_EQ(model.video().videoReadiness(), R::underagePrompt()) << "even with nothing installed";

    model.video().setVideoPrompt("a lighthouse in fog");
    EXPECT_EQ(model.video().videoReadiness(), R::modelUnavailable(VideoModelAvailability::notInstalled()));
    // With 64 GB a load far above the defaults still fits.
    model.video().setVideoWidth(first.defaults.width * 2);
    // Doubling both sides gives four times the default pixels, 1152x640 instead of 576x320, at the
    // same number of frames.
    model.video().setVideoHeight(first.defaults.height * 2);
    EXPECT_EQ(model.video().videoMemoryFit(), VideoCompatibility::recommended);
    ModelRig small(machine(16));
    small.model->video().setVideoPrompt("a lighthouse in fog");
    // On the default canvas the load grows with the frames: 1.2 times 145 is 174, so 177 is above
    // the limit, and 16 GB is short of the 16 + 8 that would allow it.
    small.model->video().setVideoFrames(177);
    EXPECT_EQ(small.model->video().videoReadiness(), R::experimentalAcknowledgementRequired());
    small.model->video().setVideoExperimentalAccepted(true);
    // Nothing is installed in this rig either, yet the acknowledgement was asked for first. Only
    // once it is given does the state of the model's files show.
    small.library->availabilities[first.id] = VideoModelAvailability::volumeOffline();
    EXPECT_EQ(small.model->video().videoReadiness(),
              R::modelUnavailable(VideoModelAvailability::volumeOffline()));

    ModelRig tiny(machine(8));
    const auto needs16 = std::ranges::find(videoModelCatalogue(), 16, &VideoModel::minimumMemoryGB);
    ASSERT_NE(needs16, videoModelCatalogue().end());
    // With 8 GB the minimum of 16 is missed, which is reported ahead of the model not being
    // installed. No acceptance is set here.
    tiny.model->video().selectVideoModel(*needs16);
    tiny.model->video().setVideoPrompt("a lighthouse in fog");
    EXPECT_EQ(tiny.model->video().videoReadiness(),
              R::unsupported("This profile needs at least 16 GB memory"));
    EXPECT_EQ(tiny.model->video().videoReadiness().text, "This profile needs at least 16 GB memory");

    // Back to the 64 GB rig, whose prompt and fit already pass. Installed weights alone are not
    // enough: the runtime that runs them is a separate step.
    rig.library->availabilities[first.id] = VideoModelAvailability::installed();
    EXPECT_EQ(model.video().videoReadiness(), R::engineRequired(displayName(first.runtime)));
    rig.library->runtimes.insert(first.runtime);
    model.video().selectVideoMode(VideoCapability::imageToVideo);
    EXPECT_EQ(model.video().videoReadiness(), R::imageRequired());
    model.video().setVideoReferenceImageURL(QUrl::fromLocalFile(rig.root.filePath("start.png")));
    EXPECT_EQ(model.video().videoReadiness(), R::ready());
    // The catalogue's first model need not offer this mode, and an unsupported choice would be
    // ignored, leaving image to video selected and ready.
    if (first.supports(VideoCapability::videoToVideo)) {
        model.video().selectVideoMode(VideoCapability::videoToVideo);
        EXPECT_EQ(model.video().videoReadiness(), R::videoRequired());
    }
    model.video().selectVideoMode(VideoCapability::textToVideo);
    EXPECT_EQ(model.video().videoReadiness(), R::ready()) << "an attached image is ignored in text to video";
}

// The expected engine name is spelled out instead of taken from displayName(), so this also pins
// the wording the user sees.
TEST(VideoReadinessOrder, AnInstalledLanceModelWithoutItsEngineAsksForLanceMlx)
{
    ModelRig rig(machine(128));
    const VideoModel &lance =
        firstWith([](const VideoModel &m) { return m.runtime == VideoRuntime::lanceMLX; });
    rig.model->video().selectVideoModel(lance);
    rig.model->video().setVideoPrompt("a lighthouse in fog");
    // Accepted up front so that an experimental fit cannot answer before the engine check is
    // reached.
    rig.model->video().setVideoExperimentalAccepted(true);
    rig.library->availabilities[lance.id] = VideoModelAvailability::installed();
    EXPECT_EQ(rig.model->video().videoReadiness(), R::engineRequired("Lance MLX"));
}

TEST(OpenVideoRecord, TakesTheRecordsSettingsAndShowsTheVideoWorkspace)
{
    ModelRig rig;
    const VideoModel &other = videoModelCatalogue()[3];
    VideoGenerationRecord record;
    record.id = "B0000000-0000-0000-0000-000000000001";
    record.prompt = "waves on rocks";
    record.modelID = other.id;
    record.mode = *other.capabilities.begin();
    record.seed = -1;
    record.width = 640;
    record.height = 384;
    record.frames = 97;
    record.fps = 24;
    // Zero steps and zero guidance must arrive as zeros and not be replaced by the profile's
    // defaults, as the checks below confirm.
    record.steps = 0;
    record.guidance = 0;
    record.videoPath = rig.root.filePath("waves.mp4");
    // The record is opened only if its video is a regular file. An empty one is enough.
    QFile video(record.videoPath);
    ASSERT_TRUE(video.open(QIODevice::WriteOnly));
    video.close();
    // Both are set so that opening the record has something to undo: the profile must return to
    // "balanced" and the acceptance must be dropped.
    rig.model->video().selectVideoProfile("quick");
    rig.model->video().setVideoExperimentalAccepted(true);

    rig.model->sessionModel().openVideoRecord(record);
    EXPECT_EQ(rig.model->video().selectedVideoModel(), other);
    EXPECT_EQ(rig.model->video().selectedVideoProfileID(), "balanced");
    EXPECT_FALSE(rig.model->video().videoExperimentalAccepted());
    EXPECT_EQ(rig.model->video().videoPrompt(), "waves on rocks");
    EXPECT_EQ(rig.model->video().videoSeedText(), "-1");
    EXPECT_EQ(rig.model->video().videoMode(), record.mode);
    EXPECT_EQ(rig.model->video().videoWidth(), 640);
    EXPECT_EQ(rig.model->video().videoHeight(), 384);
    EXPECT_EQ(rig.model->video().videoFrames(), 97);
    EXPECT_EQ(rig.model->video().videoSteps(), 0);
    EXPECT_EQ(rig.model->video().videoGuidance(), 0);
    EXPECT_EQ(rig.model->video().videoOutputURL(), QUrl::fromLocalFile(record.videoPath));
    EXPECT_EQ(rig.model->sessionModel().selection(), WorkspaceSection::video);

    // A model outside the catalogue keeps the selection and still takes the settings.
    record.modelID = "someone/unknown-model";
    record.prompt = "another";
    rig.model->sessionModel().openVideoRecord(record);
    // The new prompt shows that the second record was taken, although its model ID matched nothing
    // and the earlier model stayed selected.
    EXPECT_EQ(rig.model->video().selectedVideoModel(), other);
    EXPECT_EQ(rig.model->video().videoPrompt(), "another");
}

TEST(OpenVideoRecord, RefusesARecordWhoseVideoIsNoRegularFile)
{
    // A FIFO handed to the player would block the GUI thread until a writer came.
    ModelRig rig;
    const QString fifo = rig.root.filePath("pipe.mp4");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = rig.root.filePath("zero.mp4");
    // The link itself is an ordinary directory entry, but it leads to a character device, so the
    // check has to look at the target. The directory and the missing path complete the list of
    // refusals.
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    for (const QString &path : {fifo, device, rig.root.path(), rig.root.filePath("missing.mp4")}) {
        VideoGenerationRecord record;
        record.prompt = "waves on rocks";
        record.videoPath = path;
        // The section and the error flag are set again in each round; otherwise an error left by
        // the previous path would satisfy the checks for this one.
        rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
        rig.model->sessionModel().setIsPresentingError(false);
        rig.model->sessionModel().openVideoRecord(record);
        // A refusal must come before anything is applied: no output, no prompt and no change of
        // section, only the error.
        EXPECT_EQ(rig.model->video().videoOutputURL(), std::nullopt) << path.toStdString();
        EXPECT_EQ(rig.model->video().videoPrompt(), "") << path.toStdString();
        EXPECT_EQ(rig.model->sessionModel().selection(), WorkspaceSection::gallery) << path.toStdString();
        EXPECT_TRUE(rig.model->sessionModel().isPresentingError()) << path.toStdString();
        EXPECT_EQ(rig.model->sessionModel().errorMessage(),
                  "The video of this record is gone or is not a regular file.");
    }
}
