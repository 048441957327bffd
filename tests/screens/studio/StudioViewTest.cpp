// The Studio screen driven as a person would, on a session with a scripted engine.

#include "tests/workspace/WorkspaceTestSupport.h"

#include "core/Telemetry.h"
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/StateChip.h"
#include "design/widgets/StatusBar.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/StudioColumn.h"
#include "screens/studio/StudioSampler.h"
#include "screens/studio/StudioView.h"
#include "screens/studio/StudioViewport.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QTest>

using namespace vm;
using namespace vm::test;

namespace {

// The Studio inside a window whose menu action owns Ctrl+Return, as the application's File
// menu does: enabled exactly when a run may start, and calling generate.
struct Screen {
    // The rig is declared before the window, so the window and the view it owns are destroyed
    // while the session they refer to still exists. The two pointers below are not owned here: the
    // window deletes both.
    ModelRig rig;
    QMainWindow window;
    StudioView *view;
    QAction *generateAction;

    Screen()
    {
        view = new StudioView(rig.model->studio(), rig.model->sessionModel());
        window.setCentralWidget(view);
        generateAction = new QAction(QStringLiteral("Generate Image"), &window);
        generateAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
        // An action's shortcut works only once the action belongs to a widget; adding it to the
        // window makes Ctrl+Return work with no menu present.
        window.addAction(generateAction);
        QObject::connect(generateAction, &QAction::triggered, &rig.model->studio(),
                         [this] { rig.model->studio().generate(); });
        // Using the window as context ends this connection when the window goes, so the lambda
        // cannot reach a deleted action.
        QObject::connect(&rig.model->studio(), &StudioModel::changed, &window,
                         [this] { generateAction->setEnabled(rig.model->studio().canGenerate()); });
        // The signal comes only with a change, so the first enabled state has to be set by hand.
        generateAction->setEnabled(rig.model->studio().canGenerate());
        window.resize(1280, 840);
        window.show();
        // Qt delivers shortcuts and keyboard focus only in an active window; without this wait the
        // key tests could fail at random.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    Session &model() { return *rig.model; }
    studio::ParameterColumn &column() { return *view->column(); }
    RunButton &run() { return *column().runBar()->button(); }
    Readout &status() { return *column().runBar()->status(); }
    PromptBox &prompt() { return *column().conditioning()->prompt(); }
    studio::Viewport &viewport() { return *view->viewport(); }

    // Sends real key events, so the text takes the same way through the editor as a person's
    // typing. It is added to what is already there; a test that wants a fresh prompt clears the
    // editor first.
    void type(const QString &text)
    {
        prompt().editor()->setFocus();
        QTest::keyClicks(prompt().editor(), text);
    }
};

// Pins down what the screen shows before anything is typed, loaded or run, for the default preset
// SDXL Turbo on the rig's session.
TEST(StudioScreen, OpensIdleWithNothingToRunOrExport)
{
    Screen s;
    EXPECT_EQ(s.view->title()->titleView()->text(), "STUDIO");
    EXPECT_EQ(s.view->title()->subtitleView()->text(), "stabilityai/sdxl-turbo");
    EXPECT_EQ(s.view->chip()->label(), "NOT LOADED");
    EXPECT_EQ(s.view->chip()->lamp(), ColorRole::inkFaint);
    EXPECT_FALSE(s.view->exportButton()->isEnabled());
    // The screen's own title, which the window shows while the screen is shown.
    EXPECT_EQ(s.view->windowTitle(), "Studio");
    // Telemetry runs only while the screen is shown; hiding the view at the end of this test must
    // stop it.
    EXPECT_TRUE(s.view->telemetry().isRunning());

    EXPECT_EQ(s.run().label(), "RUN");
    EXPECT_FALSE(s.run().isEnabled());
    EXPECT_FALSE(s.status().isVisible());
    EXPECT_TRUE(s.prompt().placeholderView()->isVisible());
    EXPECT_EQ(s.column().conditioning()->meter()->readout()->text(), "0 / 77 TOK");
    EXPECT_FALSE(s.column().conditioning()->warning()->isVisible());
    EXPECT_FALSE(s.column().conditioning()->negativeGroup()->isExpanded());
    EXPECT_EQ(s.column().conditioning()->negativeGroup()->title(), QStringLiteral("NEGATIVE \u2014 EMPTY"));
    EXPECT_TRUE(s.column().lineage()->emptyView()->isVisible());
    EXPECT_EQ(s.column().lineage()->emptyView()->text(), "no runs yet");

    EXPECT_FALSE(s.viewport().canvas()->showsImage());
    // With no image to show, the canvas names the size chosen for the next run.
    EXPECT_EQ(s.viewport().canvas()->placeholderText(), QStringLiteral("1024 \u00D7 1024"));
    EXPECT_EQ(s.viewport().canvas()->caption(),
              QStringList({QStringLiteral("1024 \u00D7 1024 PX"), QStringLiteral("SRGB \u00B7 8 BIT")}));
    EXPECT_FALSE(s.viewport().overlay()->isVisible());
    // One empty cell for each of the four steps set for the preset, so the strip has its final
    // shape before the run.
    EXPECT_EQ(s.viewport().strip()->content().cells.size(), 4u);
    EXPECT_EQ(s.viewport().strip()->summaryView()->text(), "AWAITING RUN");
    EXPECT_EQ(s.viewport().statusBar()->fields().at(1), "NO OUTPUT");
    EXPECT_EQ(s.viewport().statusBar()->fields().at(2), "Test CPU");

    // The frame's fixed sizes.
    EXPECT_EQ(s.column().width(), 330);
    EXPECT_EQ(s.view->findChild<ConsoleHeader *>("studio.header")->height(), 46);
    EXPECT_EQ(s.run().height(), 34);
    EXPECT_EQ(s.viewport().statusBar()->height(), 24);

    // Leaving the screen stops its sampling.
    s.view->hide();
    EXPECT_FALSE(s.view->telemetry().isRunning());
}

TEST(StudioScreen, TypingEnablesRunAndTheAgeGuardDisablesIt)
{
    Screen s;
    // Spaces are text, so the placeholder goes and the model keeps them as typed, but they are not
    // a prompt one can run.
    s.type(QStringLiteral("   "));
    EXPECT_FALSE(s.prompt().placeholderView()->isVisible());
    EXPECT_EQ(s.model().studio().prompt(), "   ");
    EXPECT_FALSE(s.run().isEnabled());

    s.prompt().editor()->clear();
    s.type(QStringLiteral("a  lighthouse at dusk"));
    // The double space after "a" is one gap, so the meter counts four words.
    EXPECT_EQ(s.column().conditioning()->meter()->readout()->text(), "4 / 77 TOK");
    EXPECT_TRUE(s.run().isEnabled());
    EXPECT_EQ(RunButton::look(RunButton::Kind::run, true).fill, ColorRole::ink);

    // Typed onto the end of the prompt above. The guard has to block both ways of starting a run,
    // the button and the window's Ctrl+Return action.
    s.type(QStringLiteral(" with a 12 year old"));
    EXPECT_TRUE(s.column().conditioning()->warning()->isVisible());
    EXPECT_FALSE(s.run().isEnabled());
    EXPECT_FALSE(s.generateAction->isEnabled());
    // Twelve backspaces remove " 12 year old" with its leading space and leave "with a", which no
    // longer matches the guard.
    for (int i = 0; i < 12; ++i)
        QTest::keyClick(s.prompt().editor(), Qt::Key_Backspace);
    EXPECT_FALSE(s.column().conditioning()->warning()->isVisible());
    EXPECT_TRUE(s.run().isEnabled());

    // The negative prompt: a single space counts as set.
    auto *group = s.column().conditioning()->negativeGroup();
    // The group starts collapsed, and its editor can be used only once a click on the header has
    // opened it.
    QTest::mouseClick(group->header(), Qt::LeftButton);
    ASSERT_TRUE(s.column().conditioning()->negativePrompt()->isVisible());
    QTest::keyClick(s.column().conditioning()->negativePrompt()->editor(), Qt::Key_Space);
    EXPECT_EQ(s.model().studio().negativePrompt(), " ");
    EXPECT_EQ(group->title(), QStringLiteral("NEGATIVE \u2014 SET"));
}

TEST(StudioScreen, RunShowsStepsOnTheOverlayAndStripThenTheRecord)
{
    Screen s;
    s.type(QStringLiteral("a lighthouse"));
    // The engine stops before its third step, so two of four are done and the screen stands still
    // while it is examined.
    s.rig.engine->holdBeforeStep(3);
    QTest::mouseClick(&s.run(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s.rig.engine->waiting.load(); }));
    // The engine's flag and the model's state are separate: the engine can already be waiting
    // while its last progress has yet to reach the model. Both waits are needed before the widgets
    // are read.
    ASSERT_TRUE(waitUntil([&] { return s.model().studio().workState() == WorkState::generating(2, 4); }));

    EXPECT_EQ(s.run().label(), "CANCEL");
    EXPECT_TRUE(s.run().isEnabled());
    EXPECT_EQ(s.view->chip()->label(), "SAMPLING");
    EXPECT_EQ(s.view->chip()->lamp(), ColorRole::green);
    EXPECT_TRUE(s.viewport().overlay()->isVisible());
    EXPECT_EQ(s.viewport().overlay()->labelView()->text(), "STEP 2 / 4");
    EXPECT_EQ(s.viewport().overlay()->percentView()->text(), "50%");
    const DenoiseStripContent strip = s.viewport().strip()->content();
    ASSERT_EQ(strip.cells.size(), 4u);
    // Cells count from 0, so with two steps done the second cell holds the newest bar and the
    // third is still empty.
    EXPECT_TRUE(strip.cells[1].barHeight && strip.cells[1].newest);
    EXPECT_FALSE(strip.cells[2].barHeight);
    EXPECT_NE(strip.summary, "AWAITING RUN");

    // Lets the held run go on to its end; without it the wait below would time out.
    s.rig.engine->release();
    // The state and the history are both checked, so that the widgets are read only when the run
    // is over and its record is in the lineage.
    ASSERT_TRUE(waitUntil([&] {
        return !s.model().studio().workState().isBusy() && s.model().sessionModel().history().size() == 1;
    }));
    EXPECT_EQ(s.view->chip()->label(), "RESIDENT");
    EXPECT_FALSE(s.viewport().overlay()->isVisible());
    EXPECT_EQ(s.run().label(), "RUN");
    EXPECT_TRUE(s.view->exportButton()->isEnabled());
    // The scripted engine's bytes are no image: the placeholder stays, the size is reported.
    EXPECT_FALSE(s.viewport().canvas()->showsImage());
    EXPECT_TRUE(s.viewport().statusBar()->fields().at(1).startsWith(QStringLiteral("PNG \u00B7 ")));
    const auto &rows = s.column().lineage()->rows();
    EXPECT_TRUE(rows[0]->isVisible());
    EXPECT_TRUE(rows[0]->isCurrent());
    EXPECT_FALSE(rows[1]->isVisible());
    EXPECT_FALSE(s.column().lineage()->emptyView()->isVisible());
}

TEST(StudioScreen, CtrlReturnGeneratesOnceAndNotWhileCancelShows)
{
    Screen s;
    // The screen leaves Ctrl+Return to the window's Generate command.
    for (QShortcut *shortcut : s.view->findChildren<QShortcut *>())
        EXPECT_NE(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_Return));
    for (QAction *action : s.view->findChildren<QAction *>())
        EXPECT_NE(action->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Return));

    s.type(QStringLiteral("a lighthouse"));
    // Holding the run keeps it busy while Ctrl+Return is pressed a second time; otherwise it could
    // be over before the key arrives.
    s.rig.engine->holdBeforeStep(2);
    // The key goes to the prompt's editor, which has the focus, so this also shows that the
    // shortcut takes it before the editor can.
    QTest::keyClick(s.prompt().editor(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return s.rig.engine->waiting.load(); }));
    EXPECT_EQ(s.rig.engine->generateCalls.load(), 1);
    EXPECT_EQ(s.model().studio().prompt(), "a lighthouse"); // no newline reached the prompt
    EXPECT_EQ(s.run().label(), "CANCEL");

    // The button now reads CANCEL, but the shortcut belongs to generating alone: this press must
    // neither start another run nor stop the present one.
    QTest::keyClick(s.prompt().editor(), Qt::Key_Return, Qt::ControlModifier);

    // The same button now cancels. The engine is not released first, so cancelling has to end the
    // held run by itself.
    QTest::mouseClick(&s.run(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !s.model().studio().workState().isBusy(); }));
    // A second run, had the second Ctrl+Return started one, would still be on its way; its
    // preparation reaches the engine even when it is cancelled at once.
    ASSERT_TRUE(waitUntilWorkHasEnded());
    EXPECT_EQ(s.rig.engine->prepareCalls.load(), 1);
    EXPECT_EQ(s.rig.engine->generateCalls.load(), 1);
    EXPECT_EQ(s.run().label(), "RUN");
    // A cancelled run leaves no record behind.
    EXPECT_TRUE(s.model().sessionModel().history().empty());
}

TEST(StudioScreen, ABadSeedFailsInRedAndRaisesTheAlertUntilTheSeedIsCorrected)
{
    Screen s;
    s.type(QStringLiteral("a lighthouse"));
    auto *seed = s.column().sampler()->seed()->field();
    // The letter is accepted while typing and reaches the model as it is; the seed is judged only
    // when a run is asked for, so RUN can still be clicked.
    QTest::keyClicks(seed, "x");
    EXPECT_EQ(s.model().studio().seedText(), "x");
    QTest::mouseClick(&s.run(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s.model().studio().workState().is<WorkState::Failed>(); }));
    EXPECT_EQ(s.view->chip()->label(), "FAULT");
    EXPECT_EQ(s.view->chip()->lamp(), ColorRole::red);
    EXPECT_TRUE(s.status().isVisible());
    // The status line and the session's alert carry the same message, and the line may take two
    // rows, as failures do.
    EXPECT_EQ(s.status().text(), "Seed must be a positive whole number, or left blank for a random seed.");
    EXPECT_EQ(s.status().role(), ColorRole::red);
    EXPECT_EQ(s.status().lineLimit(), 2);
    EXPECT_TRUE(s.model().sessionModel().isPresentingError());
    EXPECT_EQ(s.model().sessionModel().errorMessage(), s.status().text());
    EXPECT_EQ(s.run().label(), "RUN");

    // Correcting the seed takes the failure away: the line and the FAULT lamp describe a seed
    // that is no longer there.
    QTest::keyClick(seed, Qt::Key_Backspace);
    QTest::keyClicks(seed, "42");
    // There is no wait here: the failure has to be gone as soon as the seed has changed, and RUN
    // must be usable again without another action.
    EXPECT_FALSE(s.status().isVisible());
    EXPECT_NE(s.view->chip()->label(), "FAULT");
    EXPECT_TRUE(s.run().isEnabled());
}

TEST(StudioScreen, VideoRenderHoldsTheProcessorAndFailureWins)
{
    Screen s;
    s.type(QStringLiteral("a lighthouse"));
    // Sets the video state directly, with no render behind it. The Studio has to follow at once,
    // since the checks below do not wait.
    s.model().video().setVideoState(VideoWorkState::generating("Sampling", 0.3));
    EXPECT_TRUE(s.status().isVisible());
    EXPECT_EQ(s.status().text(), "PROCESSOR HELD BY VIDEO RENDER");
    EXPECT_EQ(s.status().role(), ColorRole::amber);
    EXPECT_FALSE(s.run().isEnabled());
    // The video render still holds the processor at this point, yet the failure takes over the
    // line.
    s.model().studio().setWorkState(WorkState::failed("Out of memory"));
    EXPECT_EQ(s.status().text(), "Out of memory");
    // Both causes have to be cleared: with only the video idle, the failure would still be shown.
    s.model().video().setVideoState(VideoWorkState::idle());
    s.model().studio().setWorkState(WorkState::idle());
    EXPECT_FALSE(s.status().isVisible());
    EXPECT_TRUE(s.run().isEnabled());
}

TEST(StudioScreen, ADimmedRunNamesTheQwenOrFastDiTRenderThatHoldsTheProcessor)
{
    Screen s;
    s.type(QStringLiteral("a lighthouse"));
    ASSERT_TRUE(s.run().isEnabled());
    EXPECT_FALSE(s.status().isVisible());
    // The Studio's own state stays idle; RUN is dimmed only because another workspace is
    // rendering.
    s.rig.qwen->setState(QwenGenerationState::generating(3, 8));
    EXPECT_FALSE(s.run().isEnabled());
    EXPECT_TRUE(s.status().isVisible());
    EXPECT_EQ(s.status().text(), "PROCESSOR HELD BY QWEN RENDER");
    EXPECT_EQ(s.status().role(), ColorRole::amber);
    // A completed render no longer holds the processor, so the line goes and RUN returns without
    // the state having to become idle.
    s.rig.qwen->setState(QwenGenerationState::of(QwenGenerationState::Kind::completed));
    EXPECT_FALSE(s.status().isVisible());
    EXPECT_TRUE(s.run().isEnabled());
    // Also with nothing typed, where RUN is dimmed anyway, the line says who holds it.
    s.prompt().editor()->clear();
    // Preparing already counts as holding the processor, before the first step is made.
    s.rig.fast->setState(QwenGenerationState::of(QwenGenerationState::Kind::preparing));
    EXPECT_EQ(s.status().text(), "PROCESSOR HELD BY FAST DIT RENDER");
    s.rig.fast->setState(QwenGenerationState::of(QwenGenerationState::Kind::idle));
    EXPECT_FALSE(s.status().isVisible());
}

TEST(StudioScreen, SamplerEditsTheModelAndFollowsThePreset)
{
    Screen s;
    auto *sampler = s.column().sampler();
    // sdxl-turbo: steps 1…4, guidance locked at "0.0".
    EXPECT_EQ(sampler->steps()->readout()->text(), "4");
    EXPECT_EQ(sampler->steps()->shownTicks(), 4);
    EXPECT_EQ(sampler->steps()->stepper()->maximum(), 4);
    EXPECT_TRUE(sampler->guidance()->isLocked());
    EXPECT_EQ(sampler->guidance()->lockedReadout()->text(), "0.0");
    EXPECT_FALSE(sampler->guidanceRow()->titleEnabled());
    // The point lies on the part of the stepper that lowers the value, so 4 becomes 3. The
    // position depends on how the stepper is laid out, and a change of its size may need another
    // point.
    QTest::mouseClick(sampler->steps()->stepper(), Qt::LeftButton, {}, QPoint(6, 19));
    EXPECT_EQ(s.model().studio().steps(), 3);
    // The strip follows the setting at once while nothing is running.
    EXPECT_EQ(s.viewport().strip()->content().cells.size(), 3u);

    s.model().studio().setSelectedPreset(ModelPreset::dreamShaperXLTurbo);
    EXPECT_EQ(s.view->title()->subtitleView()->text(), "perthal/dreamshaper-xl-v2-turbo");
    EXPECT_FALSE(sampler->guidance()->isLocked());
    EXPECT_EQ(sampler->steps()->stepper()->maximum(), 100);
    s.model().studio().setSteps(30);
    // The readouts do not grow without end: at 30 steps the sampler shows 12 ticks and the strip
    // 16 cells.
    EXPECT_EQ(sampler->steps()->shownTicks(), 12);
    EXPECT_EQ(s.viewport().strip()->content().cells.size(), 16u);
    s.model().studio().setGuidance(7.5F);
    // The expected text is built with the default locale, so the test passes with a decimal point
    // or a comma.
    EXPECT_EQ(sampler->guidance()->readout()->text(), QLocale().toString(7.5, 'f', 1));
    // Two slider positions make one unit of guidance, so position 20 sets 10.0.
    sampler->guidance()->slider()->setValue(20);
    EXPECT_FLOAT_EQ(s.model().studio().guidance(), 10.0F);

    // Resolution: 16 GiB is tier 1 for SDXL: five sizes; the fourth is 1024 × 768.
    QComboBox *resolution = sampler->resolution();
    ASSERT_EQ(resolution->count(), 5);
    EXPECT_EQ(resolution->currentText(), QStringLiteral("1024 \u00D7 1024"));
    // QComboBox emits activated only for a choice made by the user, not for an index set by code,
    // so the test emits it itself. Entries count from 0, which makes 3 the fourth.
    resolution->activated(3);
    EXPECT_EQ(s.model().studio().width(), 1024);
    EXPECT_EQ(s.model().studio().height(), 768);
    EXPECT_EQ(s.viewport().canvas()->caption().at(0), QStringLiteral("1024 \u00D7 768 PX"));
    // No entry has a width of 640, so the menu shows no selection, which is index -1, and does not
    // keep a size that is no longer set.
    s.model().studio().setWidth(640);
    EXPECT_EQ(resolution->currentIndex(), -1);

    // The seed has to parse as an unsigned 64-bit number, and the field has to show the very text
    // the model holds.
    QTest::mouseClick(sampler->seed()->randomButton(), Qt::LeftButton);
    bool ok = false;
    s.model().studio().seedText().toULongLong(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sampler->seed()->field()->text(), s.model().studio().seedText());
}

TEST(StudioScreen, LineageShowsTheNewestFourAndOpensARecord)
{
    Screen s;
    for (std::uint64_t seed : {101u, 202u, 303u, 404u, 505u, 606u}) {
        // A picture of its own for each record, as the history keeps them.
        QImage picture(8, 8, QImage::Format_RGB32);
        // The seed doubles as the colour value, so each picture differs: 101 is a dark blue, and
        // 303 is 0x12F, green 1 and blue 47.
        picture.fill(QColor::fromRgb(QRgb(seed)));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        const auto saved = s.model().sessionModel().historyStore().save(png, imageRequest("p", seed));
        ASSERT_TRUE(saved);
        // Saving writes the record to the store; inserting it then tells the session, which makes
        // the lineage show it. The test needs both steps because no run does them here.
        s.model().sessionModel().insertSavedRecord(*saved);
    }
    const auto &rows = s.column().lineage()->rows();
    ASSERT_EQ(rows.size(), 4u);
    for (auto *row : rows)
        EXPECT_TRUE(row->isVisible());
    // Six records were added in turn and four rows show the newest first: 606, 505, 404 and 303.
    EXPECT_EQ(rows[0]->seedView()->text(), QStringLiteral("\u2026606"));
    EXPECT_EQ(rows[3]->seedView()->text(), QStringLiteral("\u2026303"));
    // The size is the one in the record's request, not that of the 8 by 8 picture saved with it.
    EXPECT_EQ(rows[0]->sizeView()->text(), QStringLiteral("512\u00D7512"));
    // Inserting a record does not open it, so no row is marked until one is clicked.
    EXPECT_TRUE(std::ranges::none_of(rows, &studio::LineageRowView::isCurrent));

    QTest::mouseClick(rows[2], Qt::LeftButton);
    // The record's picture is loaded in the background, so the mark moves only some time after the
    // click.
    ASSERT_TRUE(waitUntil([&] { return rows[2]->isCurrent(); }));
    EXPECT_FALSE(rows[0]->isCurrent());
    QTest::mouseClick(rows[0], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rows[0]->isCurrent(); }));
    EXPECT_FALSE(rows[2]->isCurrent());
    // Going back to a record that was open before must work like the first time, and the mark must
    // leave the other row again.
    QTest::mouseClick(rows[2], Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rows[2]->isCurrent(); }));
    EXPECT_EQ(rows[2]->seedView()->role(), ColorRole::ink);
    EXPECT_EQ(rows[0]->seedView()->role(), ColorRole::inkSecondary);
    const GenerationRecord &opened = *s.model().studio().currentRecord();
    EXPECT_EQ(opened.seed, 404u);
    // The model holds the file's bytes unchanged, not a picture encoded anew.
    EXPECT_EQ(*s.model().studio().currentImageData(),
              readFile(s.model().sessionModel().historyDirectory() + "/" + opened.imageFilename));
}

TEST(StudioScreen, TheCanvasCaptionNamesTheSizeOfTheImageOnShow)
{
    Screen s;
    ASSERT_EQ(s.model().studio().width(), 1024);
    ASSERT_EQ(s.model().studio().height(), 1024);
    EXPECT_EQ(s.viewport().canvas()->caption().at(0), QStringLiteral("1024 \u00D7 1024 PX"));
    QImage landscape(1024, 768, QImage::Format_RGB32);
    landscape.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer need not be opened first: Qt's image writer opens a closed device for writing by
    // itself.
    ASSERT_TRUE(landscape.save(&buffer, "PNG"));
    HistoryStore::Request request = imageRequest("a wide harbour", 7);
    // The helper's request is for another size, so width and height are set to match the picture.
    request.width = 1024;
    request.height = 768;
    const auto saved = s.model().sessionModel().historyStore().save(png, request);
    ASSERT_TRUE(saved);
    s.model().sessionModel().insertSavedRecord(*saved);

    QTest::mouseClick(s.column().lineage()->rows()[0], Qt::LeftButton);
    // Until the record's bytes arrive, the caption still names the size set for the next run, so
    // reading it earlier would find 1024 × 1024.
    ASSERT_TRUE(waitUntil([&] { return s.model().studio().currentImageData().has_value(); }));
    EXPECT_EQ(s.viewport().canvas()->caption().at(0), QStringLiteral("1024 \u00D7 768 PX"));
    // The settings still say 1024 × 1024: the placeholder for the next run keeps them.
    EXPECT_EQ(s.model().studio().height(), 1024);
}

} // namespace
