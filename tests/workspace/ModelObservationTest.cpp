// The root and video models notify exactly once per real change, derived values included,
// also when the input that changed lives in another object; the histories are list models
// that report each edit to their views.

#include "tests/workspace/WorkspaceTestSupport.h"
#include "video/VideoCatalogue.h"

#include <QSignalSpy>

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenGenerationState::Kind;

TEST(ModelObservation, AFieldAndTheRunGateItOpensNotifyOnceEachAndAnEqualValueNotAtAll)
{
    // The spies are attached before the first change, so their counts start at zero with an empty
    // prompt and a closed gate.
    ModelRig rig;
    Session &model = *rig.model;
    QSignalSpy prompt(&model.studio(), &StudioModel::promptChanged);
    QSignalSpy gate(&model.studio(), &StudioModel::canGenerateChanged);
    QSignalSpy busy(&model.studio(), &StudioModel::isStudioBusyChanged);
    // The general signal fires once for each field that changed, not once for each call: the first
    // prompt changes the text and the gate, hence 2.
    QSignalSpy any(&model.studio(), &StudioModel::changed);

    model.studio().setPrompt(QStringLiteral("a lighthouse"));
    EXPECT_EQ(prompt.count(), 1);
    EXPECT_EQ(gate.count(), 1);
    EXPECT_TRUE(model.studio().canGenerate());
    EXPECT_EQ(any.count(), 2);

    model.studio().setPrompt(QStringLiteral("a lighthouse"));
    model.studio().setPrompt(QStringLiteral("a lighthouse at dusk")); // the gate stays open
    // Of the last two calls the equal text adds nothing and the new text adds only itself: prompt
    // 1 + 1 = 2, general signal 2 + 1 = 3.
    EXPECT_EQ(prompt.count(), 2);
    EXPECT_EQ(gate.count(), 1);
    EXPECT_EQ(busy.count(), 0);
    EXPECT_EQ(any.count(), 3);
}

TEST(ModelObservation, AnotherWorkspacesRenderClosesTheGatesOfTheRootAndTheVideoWorkspace)
{
    ModelRig rig;
    Session &model = *rig.model;
    VideoWorkspaceModel &video = model.video();
    model.studio().setPrompt(QStringLiteral("a lighthouse"));
    video.setVideoPrompt(QStringLiteral("a lighthouse in fog"));
    // Both prompts are set before the spies exist, so the counts below hold only what the other
    // workspace's render causes.
    QSignalSpy gate(&model.studio(), &StudioModel::canGenerateChanged);
    QSignalSpy readiness(&video, &VideoWorkspaceModel::videoReadinessChanged);
    QSignalSpy videoAny(&video, &VideoWorkspaceModel::changed);

    rig.qwen->setState(QwenGenerationState::of(Kind::encodingPrompt));
    EXPECT_FALSE(model.studio().canGenerate());
    EXPECT_EQ(gate.count(), 1);
    // The video weights are not installed here, yet the readiness names the busy image side: that
    // reason goes before missing weights.
    EXPECT_EQ(video.videoReadiness(), VideoReadiness::imageGenerationBusy());
    EXPECT_EQ(readiness.count(), 1);
    // One general notice, for the readiness alone; the video's own run gate was closed already and
    // stays so.
    EXPECT_EQ(videoAny.count(), 1);

    rig.qwen->setState(QwenGenerationState::generating(1, 8)); // still busy: no news
    EXPECT_EQ(gate.count(), 1);
    EXPECT_EQ(readiness.count(), 1);

    rig.qwen->setState(QwenGenerationState::of(Kind::completed));
    EXPECT_TRUE(model.studio().canGenerate());
    EXPECT_EQ(gate.count(), 2);
    EXPECT_EQ(readiness.count(), 2);
    // The peers were told each time, so that their own gates follow.
    EXPECT_GE(rig.fast->otherBusyNotices, 2);
}

TEST(ModelObservation, AVideoRenderClosesTheStudioGateAndTheLibraryReopensTheVideoReadiness)
{
    ModelRig rig;
    Session &model = *rig.model;
    VideoWorkspaceModel &video = model.video();
    model.studio().setPrompt(QStringLiteral("a lighthouse"));
    video.setVideoPrompt(QStringLiteral("a lighthouse in fog"));
    QSignalSpy gate(&model.studio(), &StudioModel::canGenerateChanged);
    QSignalSpy videoBusy(&video, &VideoWorkspaceModel::isBusyChanged);
    QSignalSpy readiness(&video, &VideoWorkspaceModel::videoReadinessChanged);
    QSignalSpy canRender(&video, &VideoWorkspaceModel::canGenerateVideoChanged);

    // The other direction: a video render must close the studio's gate, although nothing in the
    // studio itself was touched.
    video.setVideoState(VideoWorkState::generating(QStringLiteral("Rendering"), 0.5));
    EXPECT_EQ(videoBusy.count(), 1);
    EXPECT_EQ(gate.count(), 1);
    EXPECT_FALSE(model.studio().canGenerate());
    video.setVideoState(VideoWorkState::idle());
    EXPECT_EQ(gate.count(), 2);
    // The render just ended may have moved the readiness too. Clearing the spy makes the counts
    // below start with the library.
    readiness.clear();

    // The weights arrive in the library: the readiness moves on once, when the library says so.
    const VideoModel &selected = video.selectedVideoModel();
    // The fake library stores the weights without a signal, and the count of 0 shows that the
    // video model does not look by itself; the signal below makes it work out its readiness again.
    rig.library->install(selected, rig.root.filePath("weights"));
    EXPECT_EQ(readiness.count(), 0);
    emit rig.library->changed();
    EXPECT_EQ(video.videoReadiness(), VideoReadiness::ready());
    EXPECT_EQ(readiness.count(), 1);
    EXPECT_EQ(canRender.count(), 1);
    // A signal with nothing new behind it: the readiness is worked out to the same value, so no
    // second notice follows.
    emit rig.library->changed();
    EXPECT_EQ(readiness.count(), 1);
}

TEST(ModelObservation, TheHistoriesReportInsertionsRemovalsAndOnlyRealReplacements)
{
    ModelRig rig;
    ImageHistoryModel &images = rig.model->sessionModel().imageHistoryModel();
    QSignalSpy inserted(&images, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&images, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&images, &QAbstractItemModel::modelReset);
    QSignalSpy rootChanged(&rig.model->sessionModel(), &SessionModel::changed);

    GenerationRecord first;
    first.id = QStringLiteral("A0000000-0000-0000-0000-000000000001");
    first.prompt = QStringLiteral("first");
    GenerationRecord second = first;
    second.id = QStringLiteral("A0000000-0000-0000-0000-000000000002");
    second.prompt = QStringLiteral("second");

    rig.model->sessionModel().insertSavedRecord(first);
    // A saved record goes in at the top, so the later one ends up in row 0 and the first moves
    // down to row 1. The default display role gives the prompt.
    rig.model->sessionModel().insertSavedRecord(second);
    EXPECT_EQ(inserted.count(), 2);
    ASSERT_EQ(images.rowCount(), 2);
    EXPECT_EQ(images.index(0).data().toString(), "second");
    EXPECT_EQ(images.index(1).data(ImageHistoryModel::RecordRole).value<GenerationRecord>(), first);
    EXPECT_EQ(images.index(1).data(ImageHistoryModel::IdRole).toString(), first.id);
    EXPECT_EQ(rootChanged.count(), 2);
    // The general signal carries the field that changed as its first argument, so a listener can
    // tell the history from the rest.
    EXPECT_EQ(rootChanged.at(0).at(0).value<SessionModel::Field>(), SessionModel::Field::history);

    // The new list is compared with the present one, order included. Only a different list
    // replaces the rows, and it does so as one reset, without removal signals.
    rig.model->sessionModel().setHistory({second, first}); // the same records: nothing
    EXPECT_EQ(reset.count(), 0);
    rig.model->sessionModel().setHistory({first});
    EXPECT_EQ(reset.count(), 1);
    // An unknown ID must not announce a removal, since a view would then drop a row that is still
    // there.
    images.removeID(QStringLiteral("not there"));
    EXPECT_EQ(removed.count(), 0);
    images.removeID(first.id);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(images.rowCount(), 0);
}

TEST(ModelObservation, TheSceneGoesToBothWorkspaces)
{
    ModelRig rig;
    // A single call on the session model must reach both workspaces exactly once; comparing whole
    // lists also catches a phase delivered twice.
    rig.model->sessionModel().handleScenePhase(ScenePhase::background);
    EXPECT_EQ(rig.qwen->phases, std::vector<ScenePhase>{ScenePhase::background});
    EXPECT_EQ(rig.fast->phases, std::vector<ScenePhase>{ScenePhase::background});
}

} // namespace
