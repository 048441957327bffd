// The video workspace's model, mode and profile choices, its readiness in order, and opening
// a record into it.

#include "WorkspaceTestSupport.h"

#include "video/VideoCatalogue.h"
#include "video/VideoGenerationLimits.h"

using namespace vm;
using namespace vm::test;
using R = VideoReadiness;

namespace {

const VideoModel &firstWith(const std::function<bool(const VideoModel &)> &test)
{
    const auto &catalogue = videoModelCatalogue();
    const auto found = std::ranges::find_if(catalogue, test);
    EXPECT_NE(found, catalogue.end());
    return *found;
}

} // namespace

TEST(VideoSettings, ChoosingAModelResetsProfileSettingsAcceptanceAndAnUnsupportedMode)
{
    ModelRig rig;
    StudioModel &model = *rig.model;
    model.selectVideoMode(VideoCapability::imageToVideo);
    ASSERT_EQ(model.videoMode(), VideoCapability::imageToVideo);
    model.setVideoExperimentalAccepted(true);
    model.setVideoWidth(1);

    // The model already selected: nothing changes.
    model.selectVideoModel(model.selectedVideoModel());
    EXPECT_TRUE(model.videoExperimentalAccepted());
    EXPECT_EQ(model.videoWidth(), 1);

    const VideoModel &textOnly = firstWith([](const VideoModel &m) {
        return m.supports(VideoCapability::textToVideo) && !m.supports(VideoCapability::imageToVideo);
    });
    model.selectVideoProfile("quick");
    model.selectVideoModel(textOnly);
    const VideoGenerationProfile balanced = profiles(textOnly)[1];
    EXPECT_EQ(model.selectedVideoModel(), textOnly);
    EXPECT_EQ(model.selectedVideoProfileID(), "balanced");
    EXPECT_FALSE(model.videoExperimentalAccepted());
    EXPECT_EQ(model.videoWidth(), balanced.settings.width);
    EXPECT_EQ(model.videoFrames(), balanced.settings.frames);
    EXPECT_EQ(model.videoGuidance(), balanced.settings.guidance);
    EXPECT_EQ(model.videoMode(), VideoCapability::textToVideo);

    const VideoModel &noText =
        firstWith([](const VideoModel &m) { return !m.supports(VideoCapability::textToVideo); });
    model.selectVideoModel(noText);
    EXPECT_EQ(model.videoMode(), *noText.capabilities.begin());
}

TEST(VideoSettings, ModeAndProfileChoicesClearTheAcceptanceOnlyWhenOffered)
{
    ModelRig rig;
    StudioModel &model = *rig.model;
    const VideoModel &textOnly = firstWith([](const VideoModel &m) {
        return m.supports(VideoCapability::textToVideo) && !m.supports(VideoCapability::videoToVideo);
    });
    model.selectVideoModel(textOnly);
    model.setVideoExperimentalAccepted(true);
    model.selectVideoMode(VideoCapability::videoToVideo);
    EXPECT_TRUE(model.videoExperimentalAccepted());
    EXPECT_EQ(model.videoMode(), VideoCapability::textToVideo);
    model.selectVideoMode(VideoCapability::textToVideo);
    EXPECT_FALSE(model.videoExperimentalAccepted());

    model.setVideoExperimentalAccepted(true);
    model.selectVideoProfile("fastest");
    EXPECT_TRUE(model.videoExperimentalAccepted());
    model.setVideoWidth(7);
    model.selectVideoProfile("balanced");
    EXPECT_FALSE(model.videoExperimentalAccepted());
    EXPECT_EQ(model.videoWidth(), textOnly.defaults.width) << "the current profile again overwrites edits";
    model.selectVideoProfile("quality");
    EXPECT_EQ(model.selectedVideoProfileID(), "quality");
    EXPECT_EQ(model.videoWidth(), profiles(textOnly)[2].settings.width);
}

TEST(VideoSettings, InputPanelsStoreTheChosenFileAndACancelKeepsThePreviousOne)
{
    ModelRig rig;
    rig.dialogs->answers = {rig.root.filePath("start.png"), std::nullopt, rig.root.filePath("source.mov")};
    rig.model->chooseVideoReferenceImage();
    EXPECT_EQ(rig.model->videoReferenceImageURL(), QUrl::fromLocalFile(rig.root.filePath("start.png")));
    EXPECT_EQ(rig.dialogs->asked[0].kinds,
              (QList<FileKind>{FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp}));
    rig.model->chooseVideoReferenceImage();
    EXPECT_EQ(rig.model->videoReferenceImageURL(), QUrl::fromLocalFile(rig.root.filePath("start.png")));
    rig.model->chooseSourceVideo();
    EXPECT_EQ(rig.model->videoSourceVideoURL(), QUrl::fromLocalFile(rig.root.filePath("source.mov")));
    EXPECT_EQ(rig.dialogs->asked[2].kinds, (QList<FileKind>{FileKind::mpeg4, FileKind::quickTime}));
    EXPECT_EQ(rig.model->videoMode(), VideoCapability::textToVideo);
}

TEST(VideoReadinessOrder, TheFirstBlockingReasonWins)
{
    ModelRig rig(machine(64));
    StudioModel &model = *rig.model;
    const VideoModel first = videoModelCatalogue().front();

    model.setVideoState(VideoWorkState::generating("Rendering", 0.5));
    EXPECT_EQ(model.videoReadiness(), R::busy()) << "even with an empty prompt";
    model.setVideoState(VideoWorkState::failed("x"));
    model.setWorkState(WorkState::downloading(0.2));
    EXPECT_EQ(model.videoReadiness(), R::imageGenerationBusy());
    model.setWorkState(WorkState::ready(ModelPreset::sdxlTurbo));
    rig.fast->state = QwenGenerationState::of(QwenGenerationState::Kind::encodingPrompt);
    EXPECT_EQ(model.videoReadiness(), R::imageGenerationBusy());
    for (auto kind : {QwenGenerationState::Kind::failed, QwenGenerationState::Kind::idle,
                      QwenGenerationState::Kind::completed, QwenGenerationState::Kind::cancelled}) {
        rig.fast->state = QwenGenerationState::of(kind);
        rig.qwen->state = QwenGenerationState::of(kind);
        EXPECT_EQ(model.videoReadiness(), R::promptRequired());
    }
    model.setVideoPrompt(" \n ");
    EXPECT_EQ(model.videoReadiness(), R::promptRequired());
    model.setVideoPrompt("a portrait of a 12 year old girl");
    EXPECT_EQ(model.videoReadiness(), R::underagePrompt()) << "even with nothing installed";

    model.setVideoPrompt("a lighthouse in fog");
    EXPECT_EQ(model.videoReadiness(), R::modelUnavailable(VideoModelAvailability::notInstalled()));
    // With 64 GB a load far above the defaults still fits.
    model.setVideoWidth(first.defaults.width * 2);
    model.setVideoHeight(first.defaults.height * 2);
    EXPECT_EQ(model.videoMemoryFit(), VideoCompatibility::recommended);
    ModelRig small(machine(16));
    small.model->setVideoPrompt("a lighthouse in fog");
    small.model->setVideoFrames(177);
    EXPECT_EQ(small.model->videoReadiness(), R::experimentalAcknowledgementRequired());
    small.model->setVideoExperimentalAccepted(true);
    small.library->availabilities[first.id] = VideoModelAvailability::volumeOffline();
    EXPECT_EQ(small.model->videoReadiness(), R::modelUnavailable(VideoModelAvailability::volumeOffline()));

    ModelRig tiny(machine(8));
    const auto needs16 = std::ranges::find(videoModelCatalogue(), 16, &VideoModel::minimumMemoryGB);
    ASSERT_NE(needs16, videoModelCatalogue().end());
    tiny.model->selectVideoModel(*needs16);
    tiny.model->setVideoPrompt("a lighthouse in fog");
    EXPECT_EQ(tiny.model->videoReadiness(), R::unsupported("This profile needs at least 16 GB memory"));
    EXPECT_EQ(tiny.model->videoReadiness().text, "This profile needs at least 16 GB memory");

    rig.library->availabilities[first.id] = VideoModelAvailability::installed();
    EXPECT_EQ(model.videoReadiness(), R::engineRequired(displayName(first.runtime)));
    rig.library->runtimes.insert(first.runtime);
    model.selectVideoMode(VideoCapability::imageToVideo);
    EXPECT_EQ(model.videoReadiness(), R::imageRequired());
    model.setVideoReferenceImageURL(QUrl::fromLocalFile(rig.root.filePath("start.png")));
    EXPECT_EQ(model.videoReadiness(), R::ready());
    if (first.supports(VideoCapability::videoToVideo)) {
        model.selectVideoMode(VideoCapability::videoToVideo);
        EXPECT_EQ(model.videoReadiness(), R::videoRequired());
    }
    model.selectVideoMode(VideoCapability::textToVideo);
    EXPECT_EQ(model.videoReadiness(), R::ready()) << "an attached image is ignored in text to video";
}

TEST(VideoReadinessOrder, AnInstalledLanceModelWithoutItsEngineAsksForLanceMlx)
{
    ModelRig rig(machine(128));
    const VideoModel &lance =
        firstWith([](const VideoModel &m) { return m.runtime == VideoRuntime::lanceMLX; });
    rig.model->selectVideoModel(lance);
    rig.model->setVideoPrompt("a lighthouse in fog");
    rig.model->setVideoExperimentalAccepted(true);
    rig.library->availabilities[lance.id] = VideoModelAvailability::installed();
    EXPECT_EQ(rig.model->videoReadiness(), R::engineRequired("Lance MLX"));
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
    record.steps = 0;
    record.guidance = 0;
    record.videoPath = rig.root.filePath("videos/waves.mp4");
    rig.model->selectVideoProfile("quick");
    rig.model->setVideoExperimentalAccepted(true);

    rig.model->openVideoRecord(record);
    EXPECT_EQ(rig.model->selectedVideoModel(), other);
    EXPECT_EQ(rig.model->selectedVideoProfileID(), "balanced");
    EXPECT_FALSE(rig.model->videoExperimentalAccepted());
    EXPECT_EQ(rig.model->videoPrompt(), "waves on rocks");
    EXPECT_EQ(rig.model->videoSeedText(), "-1");
    EXPECT_EQ(rig.model->videoMode(), record.mode);
    EXPECT_EQ(rig.model->videoWidth(), 640);
    EXPECT_EQ(rig.model->videoHeight(), 384);
    EXPECT_EQ(rig.model->videoFrames(), 97);
    EXPECT_EQ(rig.model->videoSteps(), 0);
    EXPECT_EQ(rig.model->videoGuidance(), 0);
    EXPECT_EQ(rig.model->videoOutputURL(), QUrl::fromLocalFile(record.videoPath));
    EXPECT_EQ(rig.model->selection(), WorkspaceSection::video);

    // A model outside the catalogue keeps the selection and still takes the settings.
    record.modelID = "someone/unknown-model";
    record.prompt = "another";
    rig.model->openVideoRecord(record);
    EXPECT_EQ(rig.model->selectedVideoModel(), other);
    EXPECT_EQ(rig.model->videoPrompt(), "another");
}
