// The video screen as a person uses it: header, form, run bar and canvas follow the root
// model, and with the stand-in video engine a render runs, plays, exports and cancels.

#include "VideoScreenRig.h"

#include "core/Telemetry.h"
#include "design/widgets/ArtboardCaption.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/IconView.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"
#include "screens/video/PersistentVideoPlayer.h"
#include "screens/video/SymbolLabel.h"
#include "screens/video/VideoCanvas.h"
#include "screens/video/VideoControls.h"
#include "screens/video/VideoMetadataBar.h"
#include "screens/video/VideoRunBar.h"
#include "screens/video/VideoStatus.h"
#include "screens/video/VideoStudioView.h"
#include "workspace/ThumbnailService.h"

#include <QMediaPlayer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTest>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;

namespace {

// Prefers the FFmpeg media backend, which decodes the test videos without GStreamer plugins.
const bool mediaBackend = [] {
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    return true;
}();

struct Screen {
    VideoScreenRig video;
    std::unique_ptr<VideoStudioView> view;

    explicit Screen(bool engine = false) : video(engine)
    {
        view = std::make_unique<VideoStudioView>(VideoScreenModels{
            video.session().sessionModel(), video.session().video(), video.session().videoModelLibrary()});
        view->resize(1280, 840);
        view->show();
    }
    Session &session() { return video.session(); }
    VideoRunBar &runBar() { return *view->controls()->runBar(); }
    QString hint() { return runBar().hint()->text(); }
};

// A record of a video made earlier, its file written beside the stand-in programs.
VideoGenerationRecord earlierVideo(const Screen &screen, const QString &modelID)
{
    VideoGenerationRecord record;
    record.modelID = modelID;
    record.videoPath = screen.video.programs.filePath("earlier.mp4");
    writeFile(record.videoPath, "not played here");
    record.width = 640;
    record.height = 480;
    record.frames = 49;
    record.fps = 24;
    return record;
}

} // namespace

TEST(VideoStudioView, HeaderShowsTheModelAndItsButtonsFollowTheOutputAlone)
{
    Screen screen;
    Session &session = screen.session();
    EXPECT_EQ(screen.view->windowTitle(), "Video");
    EXPECT_EQ(screen.view->title()->titleView()->text(), "VIDEO");
    EXPECT_EQ(screen.view->title()->subtitleView()->text(), session.video().selectedVideoModel().name);
    EXPECT_FALSE(screen.view->desktopButton()->isEnabled());
    EXPECT_FALSE(screen.view->exportButton()->isEnabled());
    EXPECT_EQ(screen.view->desktopButton()->title(), "DESKTOP");
    EXPECT_EQ(screen.view->desktopButton()->symbol(), "square.and.arrow.down");
    EXPECT_EQ(screen.view->exportButton()->symbol(), "square.and.arrow.up");

    // Opening a record sets the output: both buttons turn on, though nothing was rendered.
    const VideoGenerationRecord record = earlierVideo(screen, videoModelCatalogue()[1].id);
    session.sessionModel().openVideoRecord(record);
    EXPECT_TRUE(screen.view->desktopButton()->isEnabled());
    EXPECT_TRUE(screen.view->exportButton()->isEnabled());
    EXPECT_EQ(screen.view->title()->subtitleView()->text(), videoModelCatalogue()[1].name);
    // A render that starts keeps the previous video's actions.
    session.video().setVideoState(VideoWorkState::generating("Preparing", 0.01));
    EXPECT_TRUE(screen.view->exportButton()->isEnabled());
    session.video().setVideoState(VideoWorkState::idle());

    // EXPORT runs the model's save panel; the panel is cancelled here.
    QTest::mouseClick(screen.view->exportButton(), Qt::LeftButton);
    ASSERT_EQ(screen.video.rig->dialogs->asked.size(), 1u);
    EXPECT_EQ(screen.video.rig->dialogs->asked.front().proposedName, "earlier.mp4");
}

// A video that arrives while another section is shown (a render ending, a history record opened)
// finds its metadata bar at the foot of the canvas, full width, once the screen comes back, and
// a render that starts there shows its panel over the video.
TEST(VideoStudioView, AVideoThatArrivesWhileTheScreenIsHiddenKeepsTheCanvasLaidOut)
{
    Screen screen;
    Session &session = screen.session();
    VideoCanvas &canvas = *screen.view->canvas();
    screen.view->hide();
    const VideoGenerationRecord record = earlierVideo(screen, videoModelCatalogue().front().id);
    session.sessionModel().openVideoRecord(record);
    session.video().setVideoState(VideoWorkState::generating("Preparing", 0.01));
    screen.view->show();
    QWidget *bar = canvas.metadataBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->geometry(),
              QRect(0, canvas.height() - bar->sizeHint().height(), canvas.width(), bar->sizeHint().height()));
    QWidget *panel = canvas.progressPanel();
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), panel->sizeHint());
    EXPECT_TRUE(canvas.rect().contains(panel->geometry()));
    session.video().setVideoState(VideoWorkState::idle());
}

TEST(VideoStudioView, TelemetrySamplesOnlyWhileTheScreenIsShownAndTheSplitKeepsItsBounds)
{
    Screen screen;
    EXPECT_TRUE(screen.view->telemetry()->isRunning());
    screen.view->hide();
    EXPECT_FALSE(screen.view->telemetry()->isRunning());
    screen.view->show();
    EXPECT_TRUE(screen.view->telemetry()->isRunning());

    QSplitter *split = screen.view->split();
    EXPECT_GE(split->sizes()[0], VideoStudioView::controlsMinimumWidth);
    EXPECT_LE(split->sizes()[0], VideoStudioView::controlsMaximumWidth);
    split->setSizes({1000, 100});
    EXPECT_LE(screen.view->controls()->width(), VideoStudioView::controlsMaximumWidth);
    EXPECT_GE(screen.view->canvas()->width(), VideoStudioView::canvasMinimumWidth);
    screen.view->resize(600, 600);
    QApplication::processEvents();
    EXPECT_GE(screen.view->controls()->width(), VideoStudioView::controlsMinimumWidth);
    EXPECT_GE(screen.view->canvas()->width(), VideoStudioView::canvasMinimumWidth);
}

TEST(VideoStudioView, RunBarShowsTheHintAndHelpingActionOfEachSituation)
{
    Screen screen;
    Session &session = screen.session();
    VideoRunBar &bar = screen.runBar();
    // Empty prompt: the prompt hint with its cursor symbol, no helping button.
    EXPECT_EQ(screen.hint(), "Add creative direction to continue");
    EXPECT_EQ(bar.hint()->symbol(), "text.cursor");
    EXPECT_TRUE(bar.secondaryButton()->isHidden());
    EXPECT_TRUE(bar.generateButton()->isHidden());
    EXPECT_EQ(bar.status()->messageLabel()->text(), "Enter a prompt to continue");

    // Typed into the editor: the weights are missing.
    QTest::keyClicks(screen.view->controls()->promptEditor(), "a lighthouse");
    EXPECT_EQ(session.video().videoPrompt(), "a lighthouse");
    EXPECT_EQ(screen.hint(), "Download this model to continue");
    EXPECT_EQ(bar.hint()->symbol(), "info.circle");
    ASSERT_FALSE(bar.secondaryButton()->isHidden());
    EXPECT_EQ(bar.secondaryButton()->text(), "Open Models");
    QTest::mouseClick(bar.secondaryButton(), Qt::LeftButton);
    EXPECT_EQ(session.sessionModel().selection(), WorkspaceSection::models);
    // The Models screen built next opens on the video models.
    EXPECT_TRUE(session.sessionModel().takeVideoModelsRequest());
    session.sessionModel().setSelection(WorkspaceSection::video);

    // Weights there, engine missing.
    screen.video.rig->library->availabilities[session.video().selectedVideoModel().id] =
        VideoModelAvailability::installed();
    session.video().setVideoPrompt("a lighthouse at dusk");
    EXPECT_EQ(screen.hint(), "Install the video engine to continue");
    EXPECT_EQ(bar.secondaryButton()->text(), "Install LTX MLX");
    // The install's progress and failure show on the video models: the user is taken there.
    QTest::mouseClick(bar.secondaryButton(), Qt::LeftButton);
    EXPECT_EQ(session.sessionModel().selection(), WorkspaceSection::models);
    EXPECT_TRUE(session.sessionModel().takeVideoModelsRequest());
    session.sessionModel().setSelection(WorkspaceSection::video);

    // Ready: the prominent button and no hint; image to video then asks for an image.
    screen.video.rig->library->runtimes.insert(session.video().selectedVideoModel().runtime);
    session.video().setVideoPrompt("a lighthouse at night");
    EXPECT_FALSE(bar.generateButton()->isHidden());
    EXPECT_TRUE(bar.hint()->isHidden());
    EXPECT_EQ(bar.status()->messageLabel()->text(), "Ready to generate");
    session.video().selectVideoMode(VideoCapability::imageToVideo);
    EXPECT_EQ(screen.hint(), "Choose a starting image");
    EXPECT_EQ(bar.secondaryButton()->text(), "Choose Image…");
    EXPECT_TRUE(bar.generateButton()->isHidden());

    // An image rendering elsewhere holds the processor.
    screen.video.rig->qwen->setState(QwenGenerationState::generating(1, 4));
    session.video().setVideoPrompt("a lighthouse, again");
    EXPECT_EQ(screen.hint(), "Preparing video workspace");
    EXPECT_EQ(bar.secondaryButton()->text(), "Open Studio");
    QTest::mouseClick(bar.secondaryButton(), Qt::LeftButton);
    EXPECT_EQ(session.sessionModel().selection(), WorkspaceSection::studio);
}

TEST(VideoStudioView, AStandInRenderShowsProgressPlaysTheVideoExportsItAndCancelsCleanly)
{
    Screen screen(true);
    Session &session = screen.session();
    VideoRunBar &bar = screen.runBar();
    VideoCanvas &canvas = *screen.view->canvas();
    screen.video.scenario("print Denoising: 25%|##| 2/8 [00:01, 1.0s/it]\n"
                          "sleep 0.3\n"
                          "copy-output " +
                          screen.video.sampleVideo.toUtf8() + "\n");
    session.video().setVideoPrompt("a lighthouse in fog");
    ASSERT_FALSE(bar.generateButton()->isHidden()) << screen.hint().toStdString();
    EXPECT_TRUE(canvas.artboard()->player() == nullptr);
    EXPECT_TRUE(canvas.metadataBar()->isHidden());

    QTest::mouseClick(bar.generateButton(), Qt::LeftButton);
    // Running: the status with its stage and bar, Cancel alone, and the progress panel.
    EXPECT_FALSE(bar.cancelButton()->isHidden());
    EXPECT_TRUE(bar.generateButton()->isHidden());
    EXPECT_TRUE(bar.hint()->isHidden());
    EXPECT_FALSE(canvas.progressPanel()->isHidden());
    EXPECT_EQ(bar.status()->stageLabel()->text(), "Preparing");
    EXPECT_EQ(bar.status()->percentView()->text(), "1%");
    EXPECT_TRUE(bar.status()->elapsedView()->text().startsWith("ELAPSED "));
    ASSERT_TRUE(waitUntil([&] { return bar.status()->percentView()->text() != "1%"; }));
    EXPECT_TRUE(bar.status()->bar()->value().has_value());
    EXPECT_EQ(canvas.progressStatus()->stageLabel()->text(), bar.status()->stageLabel()->text());

    ASSERT_TRUE(waitUntil([&] { return !session.video().videoState().isBusy(); }));
    ASSERT_EQ(session.video().videoState(), VideoWorkState::ready())
        << session.sessionModel().errorMessage().toStdString();
    EXPECT_EQ(bar.status()->messageLabel()->text(), "Video ready");
    EXPECT_TRUE(canvas.progressPanel()->isHidden());
    EXPECT_FALSE(canvas.metadataBar()->isHidden());
    EXPECT_EQ(canvas.caption()->stateView()->text(), "RENDERED");
    PersistentVideoPlayer *player = canvas.artboard()->player();
    ASSERT_TRUE(player);
    ASSERT_TRUE(session.video().videoOutputURL());
    EXPECT_EQ(player->currentUrl(), session.video().videoOutputURL());
    EXPECT_EQ(player->player()->source(), *session.video().videoOutputURL());
    EXPECT_NE(player->player()->playbackState(), QMediaPlayer::PlayingState);
    // The first frame is on show (the poster, or the backend's own frame).
    ASSERT_TRUE(waitUntil([&] { return !player->picture().isNull(); }));
    EXPECT_EQ(player->picture().size(), QSize(96, 64));

    // Export MP4… writes a copy that decodes as the same video.
    const QString exported = screen.video.rig->root.filePath("exported.mp4");
    screen.video.rig->dialogs->answers = {exported};
    QTest::mouseClick(canvas.metadataBar()->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(exported); }));
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo(exported).size() ==
               QFileInfo(session.video().videoOutputURL()->toLocalFile()).size();
    }));
    EXPECT_FALSE(loadThumbnail(exported, ThumbnailKind::video, {64, 64}).isNull());
    EXPECT_FALSE(session.sessionModel().isPresentingError());

    // A second render, cancelled: back to idle, no panel, no engine program left.
    screen.video.scenario("print Denoising: 1/8\nsleep 20\n");
    QTest::mouseClick(bar.generateButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return screen.video.enginePids().size() == 2; }));
    QTest::mouseClick(bar.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(session.video().videoState(), VideoWorkState::idle());
    EXPECT_TRUE(canvas.progressPanel()->isHidden());
    EXPECT_TRUE(bar.cancelButton()->isHidden());
    EXPECT_FALSE(bar.generateButton()->isHidden());
    const qint64 pid = screen.video.enginePids().back();
    EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }));
    // The earlier video stays in the player.
    EXPECT_EQ(canvas.artboard()->player(), player);
    EXPECT_EQ(player->loads(), 1);
}

// A keyboard user who starts a render from Generate Video can stop it at once: Cancel takes the
// focus, and once the render ends, cancelled or finished, Generate Video has it back (Qt would
// otherwise pass it to the next control, the rail, as the focused button is hidden).
TEST(VideoStudioView, TheKeyboardFollowsTheRenderFromGenerateToCancelAndBack)
{
    Screen screen(true);
    Session &session = screen.session();
    screen.view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(screen.view.get()));
    session.video().setVideoPrompt("a lighthouse in fog");
    VideoRunBar &bar = screen.runBar();
    int renders = 0;
    for (const bool cancelled : {true, false}) {
        const char *how = cancelled ? "cancelled" : "finished";
        screen.video.scenario(cancelled ? QByteArray("print Denoising: 1/8\nsleep 20\n")
                                        : "print Denoising: 1/8\ncopy-output " +
                                              screen.video.sampleVideo.toUtf8() + "\n");
        bar.generateButton()->setFocus();
        ASSERT_TRUE(bar.generateButton()->hasFocus()) << how;
        QTest::keyClick(bar.generateButton(), Qt::Key_Space);
        ++renders;
        EXPECT_TRUE(bar.cancelButton()->hasFocus()) << how;
        if (cancelled) {
            ASSERT_TRUE(waitUntil([&] { return int(screen.video.enginePids().size()) == renders; }));
            QTest::keyClick(bar.cancelButton(), Qt::Key_Space);
        }
        ASSERT_TRUE(waitUntil([&] { return !session.video().videoState().isBusy(); })) << how;
        EXPECT_EQ(session.video().videoOutputURL().has_value(), !cancelled) << how;
        EXPECT_TRUE(bar.cancelButton()->isHidden()) << how;
        EXPECT_TRUE(bar.generateButton()->hasFocus()) << how;
    }
}

TEST(VideoStudioView, ThePlayerLoadsAFileOnceAndPausesWhenTheScreenGoes)
{
    Screen screen;
    Session &session = screen.session();
    const QString first = screen.video.rig->root.filePath("first.mp4");
    const QString second = screen.video.rig->root.filePath("second.mp4");
    ASSERT_TRUE(writeTestVideo(first, 64, 48, 24, 6).isEmpty());
    ASSERT_TRUE(writeTestVideo(second, 48, 64, 24, 6).isEmpty());
    session.video().setVideoOutputURL(QUrl::fromLocalFile(first));
    PersistentVideoPlayer *player = screen.view->canvas()->artboard()->player();
    ASSERT_TRUE(player);
    // Redraws with the same file (progress ticks, settings) change nothing.
    session.video().setVideoState(VideoWorkState::generating("Denoising", 0.2));
    session.video().setVideoState(VideoWorkState::generating("Denoising", 0.4));
    session.video().setVideoWidth(session.video().videoWidth() + 32);
    EXPECT_EQ(player->loads(), 1);
    session.video().setVideoOutputURL(QUrl::fromLocalFile(second));
    EXPECT_EQ(screen.view->canvas()->artboard()->player(), player);
    EXPECT_EQ(player->loads(), 2);
    EXPECT_EQ(player->currentUrl(), QUrl::fromLocalFile(second));

    // The output gone: the placeholder comes back.
    session.video().setVideoOutputURL(std::nullopt);
    EXPECT_FALSE(screen.view->canvas()->artboard()->player());
    EXPECT_EQ(screen.view->canvas()->caption()->stateView()->text(), "EMPTY");
    EXPECT_FALSE(screen.view->desktopButton()->isEnabled());
}

TEST(VideoStudioView, TheScrubberSeeksOnAPressOnItsGrooveAndWithTheArrowKeys)
{
    Screen screen;
    const QString clip = screen.video.rig->root.filePath("clip.mp4");
    ASSERT_TRUE(writeTestVideo(clip, 64, 48, 24, 96).isEmpty()); // four seconds
    screen.session().video().setVideoOutputURL(QUrl::fromLocalFile(clip));
    PersistentVideoPlayer *player = screen.view->canvas()->artboard()->player();
    ASSERT_TRUE(player);
    QSlider *scrubber = player->scrubber();
    ASSERT_TRUE(waitUntil([&] { return scrubber->maximum() > 3000; }));
    ASSERT_TRUE(scrubber->isVisible());
    const int duration = scrubber->maximum();
    EXPECT_EQ(player->player()->position(), 0);

    // A press three quarters along the groove (away from the handle) seeks there.
    QTest::mouseClick(scrubber, Qt::LeftButton, Qt::NoModifier,
                      QPoint(scrubber->width() * 3 / 4, scrubber->height() / 2));
    ASSERT_TRUE(waitUntil([&] { return player->player()->position() > duration / 2; }));
    const qint64 there = player->player()->position();
    EXPECT_NEAR(double(there), 0.75 * duration, 0.15 * duration);
    EXPECT_NE(player->player()->playbackState(), QMediaPlayer::PlayingState);

    // The arrow keys step back and forth by a second.
    scrubber->setFocus();
    QTest::keyClick(scrubber, Qt::Key_Left);
    ASSERT_TRUE(waitUntil([&] { return player->player()->position() < there - 500; }));
    EXPECT_NEAR(double(player->player()->position()), double(there - 1000), 100);
    QTest::keyClick(scrubber, Qt::Key_Home);
    EXPECT_TRUE(waitUntil([&] { return player->player()->position() == 0; }));
}

TEST(VideoStudioView, ThePlayerNeverOpensWhatIsNoRegularFile)
{
    // The media backend opens its source on the GUI thread: a FIFO would block it for good.
    Screen screen;
    Session &session = screen.session();
    const QString fifo = screen.video.rig->root.filePath("pipe.mp4");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = screen.video.rig->root.filePath("zero.mp4");
    ASSERT_TRUE(QFile::link("/dev/zero", device));
    for (const QString &path : {fifo, device}) {
        session.video().setVideoOutputURL(QUrl::fromLocalFile(path));
        PersistentVideoPlayer *player = screen.view->canvas()->artboard()->player();
        ASSERT_TRUE(player);
        EXPECT_EQ(player->currentUrl(), QUrl::fromLocalFile(path));
        EXPECT_TRUE(player->player()->source().isEmpty()) << path.toStdString();
    }
}

TEST(VideoStudioView, TheMetadataBarFollowsTheFormAndTheArtboardItsAspect)
{
    Screen screen;
    Session &session = screen.session();
    session.video().setVideoOutputURL(QUrl::fromLocalFile("/videos/missing.mp4"));
    session.video().setVideoWidth(768);
    session.video().setVideoHeight(512);
    session.video().setVideoFrames(121);
    session.video().setVideoFPS(24);
    VideoCanvas &canvas = *screen.view->canvas();
    EXPECT_EQ(canvas.metadataBar()->sizeView()->text(), "768×512");
    EXPECT_EQ(canvas.metadataBar()->lengthView()->text(), "5.0s");
    EXPECT_EQ(canvas.metadataBar()->modelView()->text(), session.video().selectedVideoModel().name);
    EXPECT_EQ(canvas.caption()->dimensionsView()->text(), "768 × 512");
    EXPECT_NEAR(double(canvas.artboard()->width()) / canvas.artboard()->height(), 1.5, 0.02);
    session.video().setVideoFPS(0);
    EXPECT_EQ(canvas.metadataBar()->lengthView()->text(), "121.0s");
    // A zero height is drawn at the smallest aspect's limit, never broken.
    session.video().setVideoHeight(0);
    EXPECT_GT(canvas.artboard()->height(), 0);
    EXPECT_GE(canvas.artboard()->width(), 160);
}

TEST(VideoStudioView, TheElapsedLineMovesOnEachWholeSecondOfTheRender)
{
    LocaleScope locale;
    VideoStatus status;
    Timestamp now = Timestamp(std::chrono::seconds(1000));
    status.setClock([&] { return now; });
    // Started 0.99 s ago: the next whole second is 10 ms away.
    const Timestamp started = now - std::chrono::milliseconds(990);
    status.setInputs(VideoWorkState::generating("Denoising", 0.5), VideoReadiness::busy(), started);
    EXPECT_EQ(status.elapsedView()->text(), "ELAPSED 00:00");
    now += std::chrono::seconds(247);
    ASSERT_TRUE(waitUntil([&] { return status.elapsedView()->text() == "ELAPSED 04:07"; }));
    // Without a start time there is no elapsed line.
    status.setInputs(VideoWorkState::generating("Denoising", 0.5), VideoReadiness::busy(), std::nullopt);
    EXPECT_TRUE(status.elapsedView()->isHidden());
    EXPECT_EQ(status.percentView()->text(), "50%");
}
