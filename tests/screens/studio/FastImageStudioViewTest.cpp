// The Fast DiT screen on a real session with the stand-in worker and a loopback hub.

#include "screens/studio/FastImageStudioView.h"

#include "core/Telemetry.h"
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/StatusBar.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/FastImageModelCard.h"
#include "screens/studio/FastImageParameterColumn.h"
#include "screens/studio/FastImageViewport.h"
#include "tests/screens/studio/ScreenWorld.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTest>

using namespace vm;
using namespace vm::test;

namespace {

// Puts the studio view, and in one test the model card too, on a single session. What happens
// through one of them must therefore appear in the other, with the session as their only link.
class FastImageStudioViewTest : public ::testing::Test {
protected:
    // Waits until the window is really exposed, since later checks read isVisible(), sizes and
    // keyboard focus, which depend on a shown window.
    FastImageStudioView &show()
    {
        view = std::make_unique<FastImageStudioView>(world.fast(), world.root().sessionModel());
        view->resize(1280, 840);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }

    template <typename T = QWidget> T *part(const char *name) const
    {
        T *found = view->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Reads labels through their common TextView type. Readouts are found this way too, which lets
    // one name serve both for its text here and for its role through part<Readout>.
    QString text(const char *name) const { return part<TextView>(name)->text(); }
    bool visible(const char *name) const { return part(name)->isVisibleTo(view.get()); }
    RunButton *run() const { return view->column()->runButton(); }

    // Both widgets refer to the session, so they go before the world does; the pool is drained
    // last, while the world still exists.
    void TearDown() override
    {
        card.reset();
        view.reset();
        backgroundPool()->waitForDone();
    }

    ScreenWorld world;
    std::unique_ptr<FastImageStudioView> view;
    std::unique_ptr<FastImageModelCard> card;
};

} // namespace

TEST_F(FastImageStudioViewTest, NothingInstalledReadsNotReadyAndNamesTheDownload)
{
    show();
    auto *title = part<ConsoleTitle>("fast.header.title");
    EXPECT_EQ(title->titleView()->text(), QStringLiteral("FAST DiT"));
    EXPECT_EQ(title->subtitleView()->text(), QStringLiteral("Tongyi-MAI/Z-Image-Turbo"));
    EXPECT_EQ(text("fast.header.state"), QStringLiteral("NOT READY"));
    EXPECT_EQ(part<Readout>("fast.header.licence")->role(), ColorRole::green);
    EXPECT_FALSE(part<ConsoleHeaderButton>("fast.header.export")->isEnabled());
    EXPECT_EQ(text("fast.runBar.blocker"), QStringLiteral("DOWNLOAD Z-IMAGE TURBO IN MODELS"));
    EXPECT_FALSE(run()->isEnabled());
    // Telemetry runs while the view is shown and stops when it is hidden, as the end of this test
    // checks.
    EXPECT_TRUE(view->telemetry().isRunning());
    EXPECT_EQ(view->viewport()->canvas()->placeholderText(), QStringLiteral("1024 × 1024"));
    EXPECT_EQ(view->viewport()->statusBar()->fields(),
              QStringList{"Test CPU  ·  STABLE-DIFFUSION.CPP · CPU"});

    // Choosing FLUX.2 klein 4B changes the subtitle, description, steps and blocker at once.
    auto *menu = part<QComboBox>("fast.model");
    // Setting the index in code does not emit activated(), which Qt keeps for a choice by the
    // user, so the test emits it itself.
    menu->setCurrentIndex(1);
    emit menu->activated(1);
    EXPECT_EQ(title->subtitleView()->text(), QStringLiteral("black-forest-labs/FLUX.2-klein-4B"));
    EXPECT_EQ(text("fast.description"),
              QStringLiteral("4B DiT · 4 steps · the fastest modern model in the app"));
    EXPECT_EQ(text("fast.steps.value"), QStringLiteral("4"));
    EXPECT_EQ(text("fast.runBar.blocker"), QStringLiteral("DOWNLOAD FLUX.2 KLEIN 4B IN MODELS"));
    // The stepper stops at 1.
    auto *stepper = part<MiniStepper>("fast.steps.stepper");
    // FLUX.2 klein 4B starts at 4 steps, so three clicks lead to 1 and the other three must change
    // nothing. The click lands 3 px above the lower edge, on the half that counts down.
    for (int i = 0; i < 6; ++i)
        QTest::mouseClick(stepper, Qt::LeftButton, {}, QPoint(stepper->width() / 2, stepper->height() - 3));
    EXPECT_EQ(world.fast().steps(), 1);
    EXPECT_EQ(text("fast.steps.value"), QStringLiteral("1"));

    view->hide();
    EXPECT_FALSE(view->telemetry().isRunning());
}

TEST_F(FastImageStudioViewTest, DownloadFromTheCardThenRunShowsTheImage)
{
    // The engine is ready before the view opens, which leaves the weights as the one missing
    // piece.
    world.makeEngineReady();
    show();
    card = std::make_unique<FastImageModelCard>(world.fast(), world.root().sessionModel());
    card->show();
    QTest::mouseClick(card->findChild<CardButton *>(QStringLiteral("fastCard.zImageTurbo.download")),
                      Qt::LeftButton);
    // The end of the download alone proves little, because a failed one ends too; the next check
    // asks for the installed state.
    ASSERT_TRUE(waitFor([&] { return !world.fast().library().isDownloading(); }));
    ASSERT_TRUE(
        world.fast().library().state(FastImageModel::zImageTurbo).is(QwenDownloadState::Kind::installed));
    EXPECT_EQ(text("fast.header.state"), QStringLiteral("READY"));
    EXPECT_FALSE(visible("fast.runBar.blocker"));
    EXPECT_FALSE(run()->isEnabled()) << "an empty prompt keeps RUN dimmed";

    // The scenario must be set before the run starts the worker.
    WorkerScenario worker(renderingWorker);
    // The text is typed into the editor rather than set on the session, which also tests the path
    // from the editor to the session and the hiding of the placeholder.
    QTest::keyClicks(part<QPlainTextEdit>("fast.prompt.editor"), QStringLiteral("a lighthouse at dusk"));
    EXPECT_EQ(world.fast().prompt(), QStringLiteral("a lighthouse at dusk"));
    EXPECT_FALSE(visible("fast.prompt.placeholder"));
    ASSERT_TRUE(run()->isEnabled());
    // Shortcuts fire only in the active window. The editor gets the focus first, so that
    // Ctrl+Return is tried from where a user would be typing.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    part<QPlainTextEdit>("fast.prompt.editor")->setFocus();
    QTest::keyClick(view.get(), Qt::Key_Return, Qt::ControlModifier);
    // Checked without waiting: the session must be busy as soon as the shortcut has been handled.
    ASSERT_TRUE(world.fast().state().isBusy());
    EXPECT_TRUE(run()->isCancelShown());
    // The locked column hands the keyboard to CANCEL, which now ends the render.
    EXPECT_TRUE(run()->hasFocus());
    // The overlay covers the image area during the render and has to be gone again after it.
    EXPECT_TRUE(view->viewport()->overlay()->isVisible());
    EXPECT_FALSE(part<QPlainTextEdit>("fast.prompt.editor")->isEnabled());
    // Not being busy also covers failed and cancelled runs, so the kind is checked next, with the
    // error message as the explanation.
    ASSERT_TRUE(waitFor([&] { return !world.fast().state().isBusy(); }));
    ASSERT_EQ(world.fast().state().kind, QwenGenerationState::Kind::completed)
        << world.fast().errorMessage().toStdString();
    EXPECT_TRUE(view->viewport()->showsImage());
    EXPECT_FALSE(view->viewport()->overlay()->isVisible());
    EXPECT_FALSE(run()->isCancelShown());
    EXPECT_TRUE(part<ConsoleHeaderButton>("fast.header.export")->isEnabled());
    // value(0) yields an empty string if there are no fields, which fails the check instead of
    // reading past the list.
    EXPECT_TRUE(view->viewport()->statusBar()->fields().value(0).contains(QStringLiteral(" s · SEED ")));
}

TEST_F(FastImageStudioViewTest, AFailedRunShowsItsMessageInTheBarAndTheAlert)
{
    world.makeEngineReady();
    world.studio.installFastModel(FastImageModel::zImageTurbo);
    show();
    // The weights were installed around the library, without a download, so it has to look again
    // before the run button can become usable.
    world.fast().library().refresh();
    // The worker prints a line containing markup, ends with exit code 3 and leaves no image. The
    // markup is there for the text format check further down.
    WorkerScenario worker(
        QStringLiteral(R"({"output": ["<b>worker crashed</b>"], "exit": 3, "image": "none"})"));
    world.fast().setPrompt(QStringLiteral("a red fox"));
    QTest::mouseClick(run(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return world.fast().state().kind == QwenGenerationState::Kind::failed; }));
    EXPECT_EQ(text("fast.header.state"), QStringLiteral("FAULT"));
    EXPECT_EQ(part<Readout>("fast.runBar.blocker")->role(), ColorRole::red);
    EXPECT_EQ(text("fast.runBar.blocker"), world.fast().errorMessage());
    // The alert may open later than the state changes, so it is waited for separately.
    ASSERT_TRUE(waitFor([&] { return view->alert() != nullptr; }));
    EXPECT_EQ(view->alert()->windowTitle(), QStringLiteral("Something went wrong"));
    auto *message = view->alert()->findChild<QLabel *>(QStringLiteral("alert.message"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), world.fast().errorMessage());
    // Worker output can end up in the message. As plain text, tags like <b> appear as typed and
    // are not interpreted.
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    QTest::mouseClick(view->alert()->findChild<QPushButton *>(QStringLiteral("alert.ok")), Qt::LeftButton);
    // OK must clear the flag in the session as well as close the box.
    EXPECT_FALSE(world.fast().isPresentingError());

    // Editing the prompt it failed with takes the red line and the FAULT state away.
    auto *editor = part<QPlainTextEdit>("fast.prompt.editor");
    // The keys go to the editor, so the change of prompt takes the same path as a user's typing.
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral(" at dawn"));
    // Another blocker in amber may take the place of the failure, so the check rules out only a
    // line that is both visible and red.
    EXPECT_FALSE(visible("fast.runBar.blocker") &&
                 part<Readout>("fast.runBar.blocker")->role() == ColorRole::red);
    EXPECT_NE(text("fast.header.state"), QStringLiteral("FAULT"));
}

TEST_F(FastImageStudioViewTest, ThePlaceholderWrapsWholeTheDescriptionIsInsetAndTheStatusBarHasNoRules)
{
    show();
    auto *placeholder = part<TextView>("fast.prompt.placeholder");
    ASSERT_TRUE(placeholder->isVisible());
    // Takes the lines as they are laid out at the widget's real width. Joined again they must
    // equal the full text, which fails if a word was cut off or replaced by an ellipsis.
    const QStringList lines = placeholder->displayedLines(placeholder->width());
    EXPECT_GE(lines.size(), 2);
    EXPECT_EQ(lines.join(u' ').simplified(), placeholder->text());
    // The widget must be at least as tall as its wrapped text needs at this width, or the last
    // line would be clipped.
    EXPECT_GE(placeholder->height(), placeholder->heightForWidth(placeholder->width()));

    // The description line sits 14 px inside the Model row, as the Qwen sampler's notes do.
    auto *menu = part<QComboBox>("fast.model");
    auto *description = part<TextView>("fast.description");
    QWidget *column = view->column();
    // The combo box sits inside the row, so its parent gives the row's edges. All positions are
    // mapped into the column, because the widgets have different parents: a row starting at 16
    // puts the description at 30.
    const int rowLeft = menu->parentWidget()->mapTo(column, QPoint(0, 0)).x();
    EXPECT_EQ(description->mapTo(column, QPoint(0, 0)).x(), rowLeft + 14);
    EXPECT_EQ(description->mapTo(column, QPoint(description->width(), 0)).x(),
              menu->parentWidget()->mapTo(column, QPoint(menu->parentWidget()->width(), 0)).x() - 14);

    auto *status = part<StatusBar>("fast.status");
    // The bar of this screen is compared with a default StatusBar, which still has its hairlines.
    EXPECT_TRUE(status->findChildren<Hairline *>().isEmpty());
    // The studio's status bars keep theirs.
    EXPECT_FALSE(StatusBar().findChildren<Hairline *>().isEmpty());
}
