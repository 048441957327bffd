// The root view: the workspace switch, the render-watch bar, the scene phase, the alert and
// the one history load.

#include "ShellTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/StencilButton.h"
#include "design/widgets/TextView.h"
#include "design/widgets/AlertPresenter.h"
#include "shell/ModuleRail.h"
#include "shell/RenderWatchBar.h"
#include "shell/RootView.h"
#include "shell/ScenePhaseTracker.h"
#include "shell/StoppedRenderBar.h"
#include "shell/WorkspaceScreens.h"
#include "tests/design/WidgetProbe.h"

#include <QDialog>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

using namespace vm;
using namespace vm::test;

namespace {

using S = WorkspaceSection;

// Members are destroyed in reverse order, so the root view goes first, while the model and the
// screens it was built on still exist. Keep root last.
struct RootRig {
    ModelRig rig;
    StandInScreens screens;
    std::unique_ptr<RootView> root;

    // An empty factory selects the rig's own screens; a test passes one to put a particular widget
    // in a section. The view is sized but not shown, so a test that needs visible widgets calls
    // show itself.
    explicit RootRig(WorkspaceDetail::ScreenFactory factory = {})
    {
        root = std::make_unique<RootView>(*rig.model, AppearancePreference::shared(), nullptr,
                                          factory ? factory : screens.factory());
        root->resize(1280, 840);
    }
    Session &model() { return *rig.model; }
};

// A screen with a button that selects another section from its own click handler, as the
// gallery's "open" and the Models screen's "use model" do.
class SelectingScreen : public QWidget {
public:
    // The click handler keeps a reference to the model, so the model must outlive the screen.
    // Passing this as the connection's context ends the connection along with the screen.
    SelectingScreen(Session &model, QWidget *parent) : QWidget(parent)
    {
        auto *button = new QPushButton(QStringLiteral("Open in Studio"), this);
        button->setObjectName(QStringLiteral("selecting.button"));
        connect(button, &QPushButton::clicked, this, [this, &model] {
            // The workspace switches before this call returns, so the screen has already been
            // replaced when the handler goes on.
            model.sessionModel().setSelection(S::studio);
            // Still alive: the handler goes on using its own members.
            setProperty("clicked", true);
        });
    }
};

} // namespace

TEST(RootView, EachSectionShowsAFreshScreenReselectingKeepsItAndUnbuiltSectionsShowTheirTitle)
{
    // This test uses RootView without a factory of its own, so it sees the screens the view makes
    // by default.
    ModelRig rig;
    RootView root(*rig.model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    WorkspaceDetail *detail = root.detail();
    for (S section : allWorkspaceSections()) {
        rig.model->sessionModel().setSelection(section);
        QWidget *screen = detail->screen();
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->property("section").toString(), rawValue(section));
        EXPECT_TRUE(screen->isVisible());
        // Sections with a screen of their own skip this part; a placeholder has to carry the
        // section's title as its heading.
        if (screen->objectName() == "workspace.placeholder") {
            auto *heading = screen->findChild<TextView *>(QStringLiteral("workspace.placeholder.title"));
            ASSERT_TRUE(heading);
            EXPECT_EQ(heading->text(), title(section));
        }
    }
    // The loop ended on models, so this is its screen. A QPointer turns null when its object is
    // deleted, which lets the test tell a kept screen from a hidden one and a hidden one from a
    // deleted one.
    QPointer<QWidget> models = detail->screen();
    QTest::mouseClick(root.rail()->item(S::models), Qt::LeftButton);
    EXPECT_EQ(detail->screen(), models.data());

    QTest::mouseClick(root.rail()->item(S::brandKit), Qt::LeftButton);
    EXPECT_FALSE(models->isVisible()); // hidden at once, deleted later
    // No event loop is running to carry out deleteLater, so the deferred deletes are sent by hand.
    // Before this line the old screen is hidden but still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(models.isNull());
    QTest::mouseClick(root.rail()->item(S::models), Qt::LeftButton);
    // The address isn't compared with the old screen's, since the heap may hand the same one out
    // again for a new object.
    EXPECT_NE(detail->screen(), nullptr);
    EXPECT_EQ(detail->screen()->property("section").toString(), "models");
}

TEST(RootView, AScreenThatChangesTheSelectionFromItsOwnButtonOutlivesItsHandler)
{
    // Just the gallery gets the selecting screen. The studio it leads to is a plain placeholder,
    // so the switch is all that happens.
    RootRig r([](S section, Session &model, QWidget *parent) -> QWidget * {
        if (section == S::gallery)
            return new SelectingScreen(model, parent);
        return makeWorkspacePlaceholder(section, parent);
    });
    r.root->show();
    r.model().sessionModel().setSelection(S::gallery);
    QPointer<QWidget> gallery = r.root->detail()->screen();
    auto *button = gallery->findChild<QPushButton *>(QStringLiteral("selecting.button"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(r.model().sessionModel().selection(), S::studio);
    // The click has returned and the studio is open, yet the gallery screen must still exist,
    // waiting for its deferred delete. The next line reads from it, hence the assert.
    ASSERT_FALSE(gallery.isNull());
    // The property is set after the selection change, so finding it true shows that the handler
    // ran to its end.
    EXPECT_TRUE(gallery->property("clicked").toBool());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gallery.isNull());
}

TEST(RootView, TheWatchBarShowsTheRenderAndItsClickOpensTheVideoWorkspace)
{
    RootRig r;
    r.root->show();
    RenderWatchBar *bar = r.root->watchBar();
    EXPECT_FALSE(bar->isVisible());
    // With the bar hidden, the workspace starts at the very top. The last check of the test
    // returns to this same position.
    const QPoint workspaceTop = r.root->detail()->mapTo(r.root.get(), QPoint(0, 0));
    EXPECT_EQ(workspaceTop.y(), 0);

    r.model().sessionModel().setSelection(S::gallery);
    r.model().video().setVideoState(VideoWorkState::generating(QStringLiteral("Preparing"), 0));
    // Visibility and texts change at once, but geometry waits for a layout pass, which these
    // events provide.
    QApplication::processEvents();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->height(), 32);
    // 57 is the rail's 56 plus the hairline beside it. In the same way, the workspace starts at 33
    // below: 32 for the bar and 1 for its hairline.
    EXPECT_EQ(bar->mapTo(r.root.get(), QPoint(0, 0)), QPoint(57, 0));
    EXPECT_EQ(bar->width(), 1280 - 57);
    EXPECT_EQ(r.root->detail()->mapTo(r.root.get(), QPoint(0, 0)).y(), 33); // below the hairline
    EXPECT_EQ(bar->stageText(), "PREPARING");
    // The expected text is built from the same locale, so the check holds where digits or the
    // percent sign differ.
    EXPECT_EQ(bar->percentText(), QLocale().toString(0) + QLocale().percent());
    // The progress value is optional. A fraction of 0 leaves it empty, which stands for "running,
    // amount unknown", while the percent text still reads 0.
    EXPECT_FALSE(bar->progressBar()->value()); // indeterminate at 0
    EXPECT_FALSE(bar->elapsedText());          // no start recorded: the row closes up
    EXPECT_LE(bar->progressBar()->width(), 220);

    // No events are processed before the next checks, so the bar has to follow the model directly.
    // 0.42 appears as 42 in the text and unrounded in the progress bar.
    r.model().video().setVideoState(VideoWorkState::generating(QStringLiteral("Denoising step 2/8"), 0.42));
    EXPECT_EQ(bar->stageText(), "DENOISING STEP 2/8");
    EXPECT_EQ(bar->percentText(), QLocale().toString(42) + QLocale().percent());
    EXPECT_EQ(bar->progressBar()->value(), 0.42);

    const QImage image = r.root->grab().toImage();
    // The first point is 4 right and 2 down from the bar's corner, clear of its contents. Row 32
    // is the first one below the bar, where the hairline runs.
    EXPECT_EQ(image.pixelColor(57 + 4, 2), Palette::color(ColorRole::chrome));
    EXPECT_EQ(image.pixelColor(600, 32), Palette::color(ColorRole::line));

    // "OPEN VIDEO" and the gap left of it are the bar's too.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() - 30, 16));
    EXPECT_EQ(r.model().sessionModel().selection(), S::video);
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(20, 16));
    EXPECT_EQ(r.model().sessionModel().selection(), S::video);

    // A failed render is no longer running, so the bar goes as it would after a finished one, and
    // the layout pass gives its 33 pixels back to the workspace.
    r.model().video().setVideoState(VideoWorkState::failed(QStringLiteral("no")));
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(r.root->detail()->mapTo(r.root.get(), QPoint(0, 0)).y(), 0);
}

TEST(RootView, TheElapsedTimeStepsOnTheRendersWholeSeconds)
{
    // The bar reads the time through the function passed in, and this one stands still at 1000 s.
    // The elapsed texts are therefore exact, however long the test takes.
    Timestamp now = Timestamp(std::chrono::seconds(1000));
    RenderWatchBar bar(nullptr, [&] { return now; });
    bar.setStartedAt(now - std::chrono::milliseconds(74'600));
    // 74.6 s is cut to 74, giving 01:14 rather than 01:15. From an hour on, an hours field appears
    // without padding: 3725 = 3600 + 2 * 60 + 5 gives 1:02:05.
    EXPECT_EQ(bar.elapsedText(), "01:14");
    bar.setStartedAt(std::nullopt);
    EXPECT_FALSE(bar.elapsedText());
    bar.setStartedAt(now - std::chrono::seconds(3725));
    EXPECT_EQ(bar.elapsedText(), "1:02:05");
    // Each pair is the elapsed seconds and the wait until the next whole one. On a whole second
    // the wait is the full 1000, because 0 would make the timer fire again at once. A start in the
    // future works too: from -0.3 it is 300 ms to zero. At 59.9999 just 0.1 ms is left, which
    // becomes 1.
    const std::vector<std::pair<double, int>> schedule{{74.6, 400}, {75, 1000}, {0, 1000},   {0.001, 999},
                                                       {-0.3, 300}, {-2, 1000}, {59.9999, 1}};
    for (const auto &[elapsed, wait] : schedule)
        EXPECT_EQ(RenderWatchBar::millisecondsToNextSecond(elapsed), wait) << elapsed;
}

TEST(RootView, AStandInVideoRenderBringsTheBarUpUntilItEndsAndMinimisingLeavesItRunning)
{
    // The script reports one progress line and then sleeps for 30 s, so the render is still
    // running when the test cancels it and the output is not written. The rig is declared before
    // the model made from it and so outlives it.
    VideoRig video("print Denoising: 25%|##| 2/8 [00:01, 1.0s/it]\nsleep 30\nwrite-output\n");
    std::unique_ptr<Session> model = video.makeModel();
    RootView root(*model, AppearancePreference::shared());
    root.resize(1280, 840);
    root.show();
    model->video().generateVideo();
    // If the render can't start, the model's error message is printed with the failure.
    ASSERT_TRUE(model->video().isBusy()) << model->sessionModel().errorMessage().toStdString();
    EXPECT_TRUE(root.watchBar()->isVisible());
    // generateVideo sets the first stage before it returns, so the bar is up before the script has
    // reported anything.
    EXPECT_EQ(root.watchBar()->stageText(), "PREPARING");
    EXPECT_EQ(root.watchBar()->elapsedText(), "00:00");
    // Cancelling has to hit a process that really exists, and its id is needed for the last check.
    ASSERT_TRUE(waitUntil([&] { return !video.runPids().empty(); }));

    // Going to the background stops a Studio render but has to leave a video alone. Draining the
    // events gives a wrong cancel time to show.
    root.scenePhaseChanged(ScenePhase::background);
    drainEvents();
    EXPECT_TRUE(model->video().isBusy());
    EXPECT_TRUE(root.watchBar()->isVisible());

    model->video().cancelVideo();
    ASSERT_TRUE(waitUntil([&] { return !model->video().isBusy(); }));
    EXPECT_FALSE(root.watchBar()->isVisible());
    // The model can stop being busy before the process has ended, so the process itself is waited
    // for.
    EXPECT_TRUE(waitUntil([&] { return VideoRig::processIsGone(video.runPids().front()); }));
}

TEST(RootView, BackgroundCancelsAStudioRunButNotAReadyStudioAndFocusLossIsNotBackground)
{
    RootRig r;
    Session &model = r.model();
    model.studio().setPrompt(QStringLiteral("a red castle"));
    // The engine is held before its second step, which keeps the run in progress for as long as
    // the phases are being tried.
    r.rig.engine->holdBeforeStep(2);
    model.studio().generate();
    ASSERT_TRUE(waitUntil([&] { return r.rig.engine->waiting.load(); }));
    r.root->scenePhaseChanged(ScenePhase::inactive);
    EXPECT_TRUE(model.studio().workState().isBusy());
    r.root->scenePhaseChanged(ScenePhase::background);
    // The visible state turns idle at once, while isStudioBusy can stay true until the engine lets
    // go. The wait that follows keeps the run from reaching into the rig's teardown.
    EXPECT_EQ(model.studio().workState(), WorkState::idle());
    ASSERT_TRUE(waitUntil([&] { return !model.studio().isStudioBusy(); }));

    // When the first argument is true the phase is background, even in an active application. When
    // it is false the application state decides: hidden and suspended also mean background, but
    // losing focus is merely inactive.
    EXPECT_EQ(ScenePhaseTracker::phaseFor(false, Qt::ApplicationInactive), ScenePhase::inactive);
    EXPECT_EQ(ScenePhaseTracker::phaseFor(false, Qt::ApplicationActive), ScenePhase::active);
    EXPECT_EQ(ScenePhaseTracker::phaseFor(true, Qt::ApplicationActive), ScenePhase::background);
    EXPECT_EQ(ScenePhaseTracker::phaseFor(false, Qt::ApplicationHidden), ScenePhase::background);
    EXPECT_EQ(ScenePhaseTracker::phaseFor(false, Qt::ApplicationSuspended), ScenePhase::background);
}

TEST(RootView, MinimisingTheWindowReportsBackgroundOnceAndCancelsTheStudioRun)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    std::vector<ScenePhase> phases;
    QObject::connect(w.window->scenePhase(), &ScenePhaseTracker::phaseChanged,
                     [&](ScenePhase phase) { phases.push_back(phase); });
    w.model().studio().setPrompt(QStringLiteral("a red castle"));
    w.rig.engine->holdBeforeStep(2);
    w.model().studio().generate();
    ASSERT_TRUE(waitUntil([&] { return w.rig.engine->waiting.load(); }));
    w.window->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return !phases.empty(); }));
    // The whole list is compared, so an inactive phase reported ahead of background, or background
    // reported twice by then, fails.
    EXPECT_EQ(phases, std::vector<ScenePhase>{ScenePhase::background});
    EXPECT_EQ(w.model().studio().workState(), WorkState::idle());
    ASSERT_TRUE(waitUntil([&] { return !w.model().studio().isStudioBusy(); }));
}

TEST(RootView, AnImageRenderStoppedByMinimisingIsNamedInABarUntilDismissedOrRenderedAgain)
{
    // Outlives the window, which reports one more phase as it goes.
    std::vector<ScenePhase> phases;
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    RootView &root = *w.window->rootView();
    StoppedRenderBar *bar = root.stoppedBar();
    EXPECT_FALSE(bar->isVisible());
    QObject::connect(w.window->scenePhase(), &ScenePhaseTracker::phaseChanged,
                     [&](ScenePhase phase) { phases.push_back(phase); });

    // Going to the background with nothing rendering says nothing.
    root.scenePhaseChanged(ScenePhase::background);
    EXPECT_FALSE(bar->isVisible());

    // The real window minimised during a Studio render (a minimised window's widgets still
    // count as shown).
    w.model().studio().setPrompt(QStringLiteral("a red castle"));
    w.rig.engine->holdBeforeStep(2);
    w.model().studio().generate();
    ASSERT_TRUE(waitUntil([&] { return w.rig.engine->waiting.load(); }));
    w.window->showMinimized();
    // Minimising reaches the tracker through the window system, so the phase is waited for. The
    // second wait lets the cancelled run finish before the test starts another.
    ASSERT_TRUE(waitUntil([&] { return !phases.empty(); }));
    ASSERT_TRUE(waitUntil([&] { return !w.model().studio().isStudioBusy(); }));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->message(), "The Studio render stopped because the window was minimized.");

    // Rendering again: the note goes.
    w.model().studio().generate();
    ASSERT_TRUE(waitUntil([&] { return w.model().studio().workState().isBusy(); }));
    EXPECT_FALSE(bar->isVisible());
    // The Studio has to be idle again before the next part; otherwise the next move to the
    // background would find a Studio run to stop as well.
    w.model().studio().cancel();
    ASSERT_TRUE(waitUntil([&] { return !w.model().studio().isStudioBusy(); }));

    // A Qwen render is named as such, and the bar's own button dismisses it.
    w.rig.qwen->setState(QwenGenerationState::generating(2, 8));
    root.scenePhaseChanged(ScenePhase::background);
    w.rig.qwen->setState(QwenGenerationState::of(QwenGenerationState::Kind::cancelled));
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->message(), "The Qwen render stopped because the window was minimized.");
    QTest::mouseClick(bar->dismissButton(), Qt::LeftButton);
    EXPECT_FALSE(bar->isVisible());
}

TEST(RootView, TheRootAlertShowsTheMessageAsPlainTextAndOkLowersTheFlag)
{
    RootRig r;
    r.root->show();
    // The message goes in before the flag is raised, so the dialog the flag brings up already has
    // its text.
    r.model().sessionModel().setErrorMessage(QStringLiteral("<b>disk</b> full"));
    r.model().sessionModel().setIsPresentingError(true);
    QDialog *dialog = r.root->alert()->dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Something went wrong");
    auto *message = dialog->findChild<QLabel *>(QStringLiteral("alert.message"));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "<b>disk</b> full");
    // Left to itself, a QLabel guesses the format and would show this text as a bold "disk". Plain
    // text keeps the tags visible as they were written.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    const auto buttons = dialog->findChildren<QPushButton *>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.front()->text(), "OK");
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    // OK lowers the flag in the model as well as closing the dialog. That is what lets the next
    // setIsPresentingError(true) count as a change and open a new one.
    EXPECT_FALSE(r.model().sessionModel().isPresentingError());
    EXPECT_FALSE(r.root->alert()->dialog());

    // Lowered elsewhere, the alert closes.
    r.model().sessionModel().setIsPresentingError(true);
    ASSERT_TRUE(r.root->alert()->dialog());
    // Closing may delete the dialog at once or later, so a QPointer watches it and the last check
    // accepts either a deleted or a hidden one.
    QPointer<QDialog> second = r.root->alert()->dialog();
    r.model().sessionModel().setIsPresentingError(false);
    EXPECT_FALSE(r.root->alert()->dialog());
    EXPECT_TRUE(second.isNull() || !second->isVisible());
}

TEST(RootView, TheHistoriesLoadOnceWhenTheViewIsFirstShownAndAFailureComesUpInTheAlert)
{
    ModelRig rig;
    // An untracked video to import and a file where the video history folder should be make
    // the load fail.
    writeFile(rig.paths.videoOutputFolder() + "/clip.mp4", "not really a video");
    writeFile(rig.paths.videoHistoryFolder(), "in the way");
    RootView root(*rig.model, AppearancePreference::shared());
    // Building the view must not touch the histories; the first show does. The counter in the
    // library tells the two apart.
    EXPECT_FALSE(root.historyLoadStarted());
    EXPECT_EQ(rig.library->refreshes, 0);
    root.show();
    EXPECT_TRUE(root.historyLoadStarted());
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().isPresentingError(); }));
    EXPECT_FALSE(rig.model->sessionModel().errorMessage().isEmpty());
    EXPECT_TRUE(root.alert()->dialog());
    // Hiding and showing again sends a second show event. The events are then drained so that a
    // second load would have time to raise the count above 1.
    root.hide();
    root.show();
    drainEvents();
    EXPECT_EQ(rig.library->refreshes, 1);
}

TEST(RootView, TheWatchBarTakesFocusAndReturnOrSpaceOpensTheVideoWorkspace)
{
    WindowRig w;
    ASSERT_TRUE(w.showAndActivate());
    RenderWatchBar *bar = w.window->rootView()->watchBar();
    ASSERT_TRUE(bar);
    // The bit test accepts any policy that includes Tab, such as one that also takes focus on a
    // click.
    EXPECT_TRUE(bar->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(bar->accessibleName(), "Open video");
    for (int key : {int(Qt::Key_Return), int(Qt::Key_Space)}) {
        // The selection goes back to the gallery for each key, so Space can't pass on what Return
        // did.
        w.model().sessionModel().setSelection(S::gallery);
        // No render is running to bring the bar up, so it is shown by hand; a hidden widget can't
        // take the focus.
        bar->show();
        bar->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(bar->hasFocus());
        QTest::keyClick(bar, Qt::Key(key));
        EXPECT_EQ(w.model().sessionModel().selection(), S::video) << key;
    }
}
