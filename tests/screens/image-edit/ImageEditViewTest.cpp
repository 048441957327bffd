#include "screens/image-edit/ImageEditView.h"

#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/IconView.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/MLXImageEditingEngine.h"
#include "platform/FileDialogs.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "screens/image-edit/ImageEditCanvas.h"
#include "screens/image-edit/ImageEditWidgets.h"
#include "shell/Session.h"
#include "tests/diffusion/FakePipeline.h"
#include "tests/support/HubServer.h"
#include "tests/support/TinyRepository.h"
#include "tests/support/Waiting.h"
#include "tests/workspace/FakeEditingEngine.h"
#include "tests/workspace/FakeFileDialogs.h"
#include "video/LocalVideoGenerationEngine.h"
#include "workspace/GenerativeImageEditor.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::test;
using State = GenerativeImageEditor::State;

namespace {

// The tiny SDXL repository the hub serves under SDXL Turbo's id, written once per test binary.
const QString &servedRepositories()
{
    // The statics are set up in order on the first call: folder, repository, path. The folder is
    // removed when the process exits, so the returned reference and the files stay valid for all
    // tests.
    static const QTemporaryDir served;
    static const bool written = [] {
        // The folder under the served root is named by the repository id, so the hub can find it
        // from the id alone.
        writeTinyRepository(served.path() + u'/' + repositoryID(ModelPreset::sdxlTurbo),
                            TinyArchitecture::sdxl, WeightFiles::both, 5);
        return true;
    }();
    (void)written;
    static const QString path = served.path();
    return path;
}

class ImageEditScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        Session::Dependencies dependencies;
        // Paths under the temporary folder and secrets in memory keep the tests away from the
        // user's own files and keychain.
        dependencies.paths = Paths::underRoot(dir.path());
        dependencies.secrets = std::make_shared<MemorySecretStore>();
        // Reading the paths beside std::move is fine in whatever order the arguments are
        // evaluated: the move is only a cast here, and nothing is taken from the dependencies
        // until make_unique has been entered. The cast to 64 bits comes before the shift because
        // 24 << 30 does not fit in an int.
        root = std::make_unique<Session>(
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(dependencies.paths)),
            MacHardwareProfile{QStringLiteral("Test CPU"), std::int64_t(24) << 30, 0},
            std::move(dependencies));
    }

    // The view owns its editor, but the engine and dialogs are shared, so a test can still steer
    // them after the screen is open.
    std::unique_ptr<ImageEditView> openScreen(std::shared_ptr<ImageEditingEngine> engine)
    {
        auto view = std::make_unique<ImageEditView>(
            root->sessionModel(), std::make_unique<GenerativeImageEditor>(std::move(engine), dialogs));
        // Set before show(): the widgets are laid out and count as visible, yet no window appears.
        view->setAttribute(Qt::WA_DontShowOnScreen);
        // A fixed size keeps the checks that depend on layout repeatable, such as the width of the
        // controls and the shortened status.
        view->resize(1280, 840);
        view->show();
        return view;
    }
    std::unique_ptr<ImageEditView> openWithStandIn() { return openScreen(fake); }
    // On the screen and active, as a window the keyboard works in.
    std::unique_ptr<ImageEditView> openForTheKeyboard()
    {
        auto view = openWithStandIn();
        // The attribute takes effect when a window is shown, so the view is hidden first and shown
        // again after the change.
        view->hide();
        view->setAttribute(Qt::WA_DontShowOnScreen, false);
        view->show();
        view->activateWindow();
        // hasFocus() is true only in the active window, so focus checks need this wait. It is an
        // EXPECT because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        return view;
    }

    // Paints a gradient, red growing to the right and green downwards over a constant blue. At the
    // default width the last column has red 159 * 255 / 160 = 253.
    QString writePicture(const QString &name, int width = 160, int height = 96)
    {
        QImage picture(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 90));
        const QString path = dir.filePath(name);
        EXPECT_TRUE(picture.save(path, "PNG"));
        return path;
    }
    // Drops files on the canvas as a file manager would; whether the drop was accepted.
    static bool drop(ImageEditView &view, const QList<QUrl> &urls)
    {
        auto *canvas = view.findChild<ImageEditCanvas *>();
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = canvas->rect().center();
        // The enter event goes first, as in a real drag. sendEvent delivers at once, so the events
        // and their data can live on the stack and the accepted flag is final on return.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &enter);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &dropped);
        return dropped.isAccepted();
    }
    static bool dropAndLoad(ImageEditView &view, const QString &path)
    {
        // A refused drop returns at once instead of using up the whole timeout.
        if (!drop(view, {QUrl::fromLocalFile(path)}))
            return false;
        // Accepting a drop does not mean the picture is loaded yet, so this waits until the editor
        // names it as its source.
        return QTest::qWaitFor([&] { return view.editor().sourceURL() == QUrl::fromLocalFile(path); },
                               kHangMilliseconds);
    }
    // The name and the class must both match: a widget with the right name but another class is
    // reported as missing. The default QWidget is enough for clicks and for checks of visibility,
    // focus or size.
    template <typename T = QWidget> static T *child(QWidget &view, const char *name)
    {
        auto *found = view.findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    static QString text(QWidget &view, const char *name) { return child<TextView>(view, name)->text(); }
    // The keys go straight to the prompt widget, so this also works on a screen that is not the
    // active window.
    static void type(QWidget &view, const QString &instruction)
    {
        QTest::keyClicks(child(view, "imageEdit.prompt"), instruction);
    }

    // Members are destroyed in reverse order, so the folder outlives the session whose paths lie
    // in it.
    QTemporaryDir dir;
    std::unique_ptr<Session> root;
    std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
    std::shared_ptr<FakeEditingEngine> fake = std::make_shared<FakeEditingEngine>();
};

} // namespace

TEST_F(ImageEditScreen, OpensEmptyAndAsksForAnImage)
{
    const auto view = openWithStandIn();
    EXPECT_EQ(view->windowTitle(), "AI Image Edit");
    auto *title = child<ConsoleTitle>(*view, "imageEdit.header.title");
    EXPECT_EQ(title->titleView()->text(), "IMAGE EDIT");
    EXPECT_EQ(title->subtitleView()->text(), "SDXL Turbo");
    EXPECT_TRUE(child(*view, "imageEdit.header.open")->isEnabled());
    EXPECT_FALSE(child(*view, "imageEdit.header.export")->isEnabled());
    EXPECT_TRUE(child(*view, "imageEdit.empty")->isVisible());
    EXPECT_FALSE(child(*view, "imageEdit.metadata")->isVisible());
    EXPECT_TRUE(child(*view, "imageEdit.source.choose")->isVisible());
    // The emphasis leads the user: the source card has it while there is no picture, and the
    // instruction card takes over once one is loaded.
    EXPECT_TRUE(child<SurfaceCard>(*view, "imageEdit.sourceCard")->isEmphasized());
    EXPECT_FALSE(child<SurfaceCard>(*view, "imageEdit.instructionCard")->isEmphasized());
    EXPECT_EQ(text(*view, "imageEdit.runBar.status"), "Choose an image to begin");
    EXPECT_FALSE(child(*view, "imageEdit.run")->isEnabled());
    EXPECT_EQ(child<ProminentButton>(*view, "imageEdit.run")->title(), "Generate AI edit");
    EXPECT_EQ(text(*view, "imageEdit.strength.value"), "55%");
    EXPECT_GE(child(*view, "imageEdit.controls")->width(), 340);
    EXPECT_LE(child(*view, "imageEdit.controls")->width(), 420);
}

TEST_F(ImageEditScreen, DroppingEditingAndExportingWithTheEngineOnTheLoopbackHub)
{
    // The hub and the rig are declared before the view, so they outlive it and the engine it uses.
    HubServer hub(servedRepositories());
    ASSERT_TRUE(hub.start());
    EngineRig rig;
    ImageEngineOptions options = rig.options();
    options.hub.endpoint = hub.url();
    // With the rig's own downloader and pipeline factory cleared, the model has to come from the
    // hub, which the downloading status below confirms.
    options.downloader = nullptr;
    options.pipelineFactory = nullptr;
    const auto view =
        openScreen(std::make_shared<MLXImageEditingEngine>(root->sessionModel().hardwareProfile(), options));
    auto &editor = view->editor();

    ASSERT_TRUE(dropAndLoad(*view, writePicture("harbour.png")));
    EXPECT_TRUE(child(*view, "imageEdit.picture")->isVisible());
    // The field shows the file name without its extension, and the export name is built from the
    // same base.
    EXPECT_EQ(child<MetadataField>(*view, "imageEdit.metadata.file")->valueView()->text(), "harbour");
    EXPECT_EQ(child<MetadataField>(*view, "imageEdit.metadata.state")->valueView()->text(), "Source");
    EXPECT_EQ(text(*view, "imageEdit.source.size"), "160 × 96");
    EXPECT_TRUE(child<SurfaceCard>(*view, "imageEdit.instructionCard")->isEmphasized());
    EXPECT_EQ(text(*view, "imageEdit.runBar.status"), "Describe the change you want");

    // Neither a device nor a text file replaces the picture, and the drop says it failed.
    QFile notes(dir.filePath("notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();
    // Reading /dev/zero never reaches an end, so a drop that tried to read it all would hang here.
    EXPECT_FALSE(drop(*view, {QUrl::fromLocalFile("/dev/zero")}));
    EXPECT_FALSE(drop(*view, {QUrl::fromLocalFile(notes.fileName())}));
    EXPECT_EQ(editor.fileName(), "harbour");

    type(*view, "make it snowy");
    QStringList statuses;
    // Qt calls slots in the order they were connected, so this one runs after any that the view
    // connected while it was built, and reads the label already updated. Using the view as context
    // ends the connection with it.
    QObject::connect(&editor, &GenerativeImageEditor::changed, view.get(), [&] {
        const QString status = text(*view, "imageEdit.runBar.status");
        // Many changes can carry the same text, for instance while a download advances, so only a
        // text that differs from the last is kept.
        if (statuses.isEmpty() || statuses.back() != status)
            statuses << status;
    });
    auto *run = child(*view, "imageEdit.run");
    ASSERT_TRUE(run->isEnabled());
    QTest::mouseClick(run, Qt::LeftButton);
    // The second click comes while the edit is under way and must neither stop nor spoil it.
    QTest::mouseClick(run, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.state().kind == State::Kind::ready; }, kHangMilliseconds))
        << editor.statusText().toStdString();
    EXPECT_TRUE(statuses.contains("Downloading SDXL Turbo")) << statuses.join(" | ").toStdString();
    EXPECT_TRUE(statuses.contains("Loading model into memory"));
    EXPECT_TRUE(statuses.contains("Creating edit · step 1 of 2"));
    EXPECT_EQ(statuses.back(), "AI edit ready");

    EXPECT_EQ(child<MetadataField>(*view, "imageEdit.metadata.state")->valueView()->text(), "Edited");
    EXPECT_EQ(child<ProminentButton>(*view, "imageEdit.run")->title(), "Generate another edit");
    EXPECT_EQ(child<IconView>(*view, "imageEdit.runBar.symbol")->symbol(), "checkmark.circle.fill");
    EXPECT_TRUE(child(*view, "imageEdit.header.export")->isEnabled());
    // Taken before the comparison is switched on, since displayedImage() then returns the
    // original.
    const QImage edited = editor.displayedImage();
    EXPECT_FALSE(edited.isNull());
    QTest::mouseClick(child(*view, "imageEdit.metadata.original"), Qt::LeftButton);
    EXPECT_TRUE(editor.compareOriginal());
    EXPECT_EQ(editor.displayedImage().size(), QSize(160, 96));
    // Comparing changes only what is displayed. The state field still says Edited because the
    // output is still there.
    EXPECT_EQ(child<MetadataField>(*view, "imageEdit.metadata.state")->valueView()->text(), "Edited");

    // The answer is set before the click because the export asks for its path during it.
    dialogs->saveAnswer = dir.filePath("edited.png");
    QTest::mouseClick(child(*view, "imageEdit.metadata.export"), Qt::LeftButton);
    EXPECT_EQ(dialogs->lastProposedName, "harbour-ai-edit.png");
    // The file is read back straight after the click, so the export must be complete by then. A
    // QImage is null when the file is missing or cannot be decoded.
    EXPECT_FALSE(QImage(dir.filePath("edited.png")).isNull());
}

TEST_F(ImageEditScreen, TheRunBarShowsFailuresOtherWorkAndCancels)
{
    const auto view = openWithStandIn();
    ASSERT_TRUE(dropAndLoad(*view, writePicture("harbour.png")));
    auto *instruction = child<QPlainTextEdit>(*view, "imageEdit.prompt");
    instruction->setFocus();
    // Typed as an input method (an emoji picker) commits it.
    QInputMethodEvent typed;
    typed.setCommitString(QStringLiteral("e\u0301\U0001F44D\U0001F3FD"));
    QApplication::sendEvent(instruction, &typed);
    // The commit string holds six UTF-16 units but two visible characters, and the counter shows
    // the latter.
    EXPECT_EQ(text(*view, "imageEdit.prompt.count"), "2");
    // The effect replaces the text. Had it been added to the two characters already there, the
    // count would be above 134.
    QTest::mouseClick(child(*view, "imageEdit.effect.Relight"), Qt::LeftButton);
    EXPECT_EQ(text(*view, "imageEdit.prompt.count"), "134");
    EXPECT_TRUE(
        child<QPlainTextEdit>(*view, "imageEdit.prompt")->toPlainText().startsWith("Relight the scene"));

    // The bar follows the studio's state without any wait, so a render started elsewhere blocks
    // the run button at once, and going idle frees it again.
    root->studio().setWorkState(WorkState::generating(1, 4));
    EXPECT_EQ(text(*view, "imageEdit.runBar.status"), "Wait for the current generation to finish");
    EXPECT_FALSE(child(*view, "imageEdit.run")->isEnabled());
    root->studio().setWorkState(WorkState::idle());
    EXPECT_TRUE(child(*view, "imageEdit.run")->isEnabled());

    // The message is long on purpose: it has to overflow the bar for the checks on shortening
    // below.
    fake->prepareFailure = ImageGenerationEngineError::downloadFailed(
        "The hub could not be reached: the connection was refused by every address it resolved to.");
    QTest::mouseClick(child(*view, "imageEdit.run"), Qt::LeftButton);
    QTest::mouseClick(child(*view, "imageEdit.run"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->editor().state().kind == State::Kind::failed; },
                                kHangMilliseconds));
    // Delivers what is still queued, such as layout requests, before the label's width is used.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(fake->prepareCalls.load(), 1) << "two quick presses start one edit";
    EXPECT_EQ(text(*view, "imageEdit.runBar.status"), view->editor().state().message);
    EXPECT_FALSE(view->editor().state().message.isEmpty());
    // A failure keeps the picture and the instruction, so the user can try again directly.
    EXPECT_TRUE(child(*view, "imageEdit.run")->isEnabled());
    // One line, cut short in the bar: the whole sentence is its tooltip and its description.
    auto *status = child<TextView>(*view, "imageEdit.runBar.status");
    EXPECT_EQ(status->displayedLines(status->width()).size(), 1);
    EXPECT_NE(status->displayedLines(status->width()).front(), status->text()) << "the sentence is elided";
    EXPECT_EQ(status->toolTip(), view->editor().state().message);
    EXPECT_EQ(status->accessibleDescription(), view->editor().state().message);

    // The failure stays set until it is cleared, and the next edit would fail like the last.
    fake->prepareFailure.reset();
    // Pausing before step 2 freezes the edit with step 1 of 2 done, so the busy state can be
    // inspected without racing against the end.
    fake->holdBefore(2);
    QTest::mouseClick(child(*view, "imageEdit.run"), Qt::LeftButton);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return view->editor().state() == State::editing(1, 2); }, kHangMilliseconds));
    EXPECT_TRUE(child(*view, "imageEdit.runBar.cancel")->isVisible());
    EXPECT_TRUE(child(*view, "imageEdit.runBar.progress")->isVisible());
    EXPECT_TRUE(child<EditPicture>(*view, "imageEdit.picture")->isBusy());
    EXPECT_EQ(child<EditPicture>(*view, "imageEdit.picture")->statusText(), "Creating edit · step 1 of 2");
    QTest::mouseClick(child(*view, "imageEdit.runBar.cancel"), Qt::LeftButton);
    EXPECT_EQ(text(*view, "imageEdit.runBar.status"), "Describe the change you want");
    EXPECT_FALSE(child(*view, "imageEdit.runBar.cancel")->isVisible());
    // Lifts the hold so that no paused work is left over when the test ends.
    fake->release();
}

// A keyboard user who starts an edit from the run button can stop it at once: Cancel takes the
// focus, and once the edit ends, finished or cancelled, the run button has it back (Qt would
// otherwise pass it to the next control, the rail, as the focused button is disabled or hidden).
TEST_F(ImageEditScreen, TheKeyboardFollowsTheEditFromTheRunButtonToCancelAndBack)
{
    const auto view = openForTheKeyboard();
    ASSERT_TRUE(dropAndLoad(*view, writePicture("harbour.png")));
    // The run button is enabled only with both a picture and an instruction, and a disabled button
    // could not take the focus below.
    type(*view, "make it snowy");
    auto *run = child(*view, "imageEdit.run");
    auto *cancel = child(*view, "imageEdit.runBar.cancel");
    // Finished first: the stand-in stays cancelled once cancelled.
    for (const bool cancelled : {false, true}) {
        const char *how = cancelled ? "cancelled" : "finished";
        fake->holdBefore(1);
        run->setFocus();
        ASSERT_TRUE(run->hasFocus()) << how;
        QTest::keyClick(run, Qt::Key_Space);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->isHolding(); }, kHangMilliseconds)) << how;
        // The focus must have moved while the edit is still held, which is when the user needs to
        // stop it.
        EXPECT_TRUE(cancel->hasFocus()) << how;
        if (cancelled)
            QTest::keyClick(cancel, Qt::Key_Space);
        // In the first round this lets the edit run to its end. In the second the edit is already
        // cancelled and only the hold is lifted.
        fake->release();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view->editor().isBusy(); }, kHangMilliseconds)) << how;
        // The first round leaves an output behind, so its absence after the second shows that a
        // cancelled edit does not bring the earlier result back.
        EXPECT_EQ(view->editor().outputData().has_value(), !cancelled) << how;
        EXPECT_FALSE(cancel->isVisible()) << how;
        EXPECT_TRUE(run->hasFocus()) << how;
    }
}

// The frameless instruction editor draws no ring: its box shows that it has the keyboard.
TEST_F(ImageEditScreen, TheInstructionBoxShowsWhenItsEditorHasTheKeyboard)
{
    const auto view = openForTheKeyboard();
    ASSERT_TRUE(dropAndLoad(*view, writePicture("harbour.png")));
    auto *instruction = child<QPlainTextEdit>(*view, "imageEdit.prompt");
    QWidget *box = instruction->parentWidget();
    // The box's top edge, well away from the editor's caret.
    const auto edge = [&] { return box->grab().toImage().copy(0, 0, box->width(), 3); };
    // Moves the focus to another control first, so the reference picture shows the box without it
    // wherever the focus was before.
    child(*view, "imageEdit.effect.Relight")->setFocus();
    // Each call renders the box anew, so the two pictures show its look at the time of the call.
    const QImage unfocused = edge();
    instruction->setFocus();
    ASSERT_TRUE(instruction->hasFocus());
    EXPECT_TRUE(edge() != unfocused) << "the box looks the same with and without the focus";
}

TEST_F(ImageEditScreen, LeavingTheScreenStopsTheEdit)
{
    auto view = openWithStandIn();
    ASSERT_TRUE(dropAndLoad(*view, writePicture("harbour.png")));
    type(*view, "make it snowy");
    // Holding before the first step makes sure that the edit is still running when the screen is
    // destroyed.
    fake->holdBefore(1);
    QTest::mouseClick(child(*view, "imageEdit.run"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake->isHolding(); }, kHangMilliseconds));
    // Destroying the view destroys its editor too. The cancel must have reached the engine by the
    // time this returns, as the count is read with no wait.
    view.reset();
    EXPECT_GE(fake->cancelCalls.load(), 1);
    // Nothing calls release() here, so the hold can end only through the cancel.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fake->isHolding(); }, kHangMilliseconds));
    // Runs what the edit may have queued for the destroyed screen, so a late callback that still
    // used it would show up in this test.
    QCoreApplication::sendPostedEvents();

    const auto next = openWithStandIn();
    EXPECT_TRUE(child(*next, "imageEdit.empty")->isVisible()) << "a new visit starts empty";
}
