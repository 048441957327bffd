/*
 * Drives a GenerativeImageEditor against a fake engine and fake file dialogs, from the empty
 * editor through loading, editing, cancelling and exporting to its destruction. The shared fixture
 * owns one editor with both fakes and a temporary folder for the pictures. Decoding and editing
 * end in the background, so the tests wait for a signal or for isBusy() to fall before they look
 * at the outcome. An edit needs a source and a prompt, so a test loads a picture and sets the
 * prompt before it generates. What reached the engine is then read from the requests the fake has
 * kept.
 */
#include "workspace/GenerativeImageEditor.h"

#include "core/SeedText.h"
#include "tests/support/LargePicture.h"
#include "tests/support/TestFiles.h"
#include "tests/workspace/FakeEditingEngine.h"
#include "tests/workspace/FakeFileDialogs.h"
#include "tests/workspace/WorkspaceTestSupport.h"

#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;
using State = GenerativeImageEditor::State;

namespace {

// Compared as a whole with statusText(), so a change of wording in the editor has to be repeated
// here.
const QString ageGuardSentence =
    "This prompt describes someone under 18. Use clearly adult subjects, 18 or older. "
    "The app will not generate that content.";

// GoogleTest builds a new fixture for each test, so no state passes from one test to the next.
// Members are destroyed in reverse order: the editor goes before the fakes and the folder it works
// with.
class ImageEditor : public ::testing::Test {
protected:
    // Saves as PNG whatever suffix the name has. A failed save is recorded by EXPECT, and the path
    // is still returned.
    QString writePicture(const QString &name, int width = 120, int height = 80)
    {
        QImage picture(width, height, QImage::Format_RGB32);
        picture.fill(Qt::darkRed);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(picture.save(path, "PNG"));
        return path;
    }
    // Loads a file as a drop would and waits for the background decode to end.
    bool load(const QString &path, bool expectStart = true)
    {
        // The spy is connected before loadImage() so that the end of the decode cannot be missed.
        QSignalSpy finished(&editor, &GenerativeImageEditor::sourceLoadFinished);
        const bool started = editor.loadImage(QUrl::fromLocalFile(path));
        EXPECT_EQ(started, expectStart) << path.toStdString();
        // A source refused at once starts no decode, so waiting for the signal here would only run
        // into the timeout.
        if (!started)
            return false;
        EXPECT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        // The second signal argument tells whether the picture opened. The count is tested again
        // because EXPECT does not leave the function after a timeout, and finished[0] would then
        // be out of range.
        return finished.count() == 1 && finished[0][1].toBool();
    }
    // Records every state the editor goes through.
    std::vector<State> recordStates()
    {
        // Owned by both the connected lambda and m_states, so the list stays valid whichever of
        // them goes first. The return value is an empty vector; the recorded list is read through
        // states().
        auto states = std::make_shared<std::vector<State>>();
        QObject::connect(&editor, &GenerativeImageEditor::changed, &editor, [this, states] {
            // changed() also fires for things other than the state, so equal neighbours are folded
            // into one entry. A state that comes back later is recorded again.
            if (states->empty() || !(states->back() == editor.state()))
                states->push_back(editor.state());
        });
        m_states = states;
        return {};
    }
    // Dereferences m_states, which is null until recordStates() has run.
    std::vector<State> states() const { return *m_states; }
    void runToEnd()
    {
        // If the editor refuses to start, isBusy() is already false and the wait ends at once,
        // with no edit made. The ASSERT leaves only this helper, so after a timeout the calling
        // test goes on, marked as failed.
        editor.generate();
        ASSERT_TRUE(waitUntil([&] { return !editor.isBusy(); }));
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeEditingEngine> engine = std::make_shared<FakeEditingEngine>();
    std::shared_ptr<FakeFileDialogs> dialogs = std::make_shared<FakeFileDialogs>();
    // Declared after engine and dialogs because members are initialised in the order of
    // declaration and the constructor takes both.
    GenerativeImageEditor editor{engine, dialogs};
    std::shared_ptr<std::vector<State>> m_states;
};

} // namespace

TEST_F(ImageEditor, StartsEmptyAndTellsWhatItWaitsFor)
{
    EXPECT_EQ(editor.negativePrompt(), "blurry, distorted, low quality, artifacts");
    EXPECT_EQ(editor.strength(), 0.55);
    EXPECT_EQ(editor.selectedPreset(), ModelPreset::sdxlTurbo);
    EXPECT_EQ(editor.state(), State::idle());
    EXPECT_EQ(editor.sourceSizeText(), "No image");
    EXPECT_TRUE(editor.displayedImage().isNull());

    struct Case {
        bool source;
        QString prompt;
        bool canGenerate;
        QString status;
    };
    // The rows share one editor and depend on their order: the first needs it without a source,
    // and the rest use the picture loaded for the second. White space alone counts as no prompt.
    // The last row shows that a prompt that may run leaves the idle sentence unchanged, so the
    // status text does not tell whether canGenerate() holds.
    const Case cases[] = {
        {false, "make it snow", false, "Choose an image to begin"},
        {true, "", false, "Describe the change you want"},
        {true, " \n\t ", false, "Describe the change you want"},
        {true, "two children playing", false, ageGuardSentence},
        {true, "make it snow", true, "Describe the change you want"},
    };
    const QString picture = writePicture("harbour.png");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prompt.toStdString());
        if (c.source && !editor.sourceURL()) {
            ASSERT_TRUE(load(picture));
        }
        editor.setPrompt(c.prompt);
        EXPECT_EQ(editor.canGenerate(), c.canGenerate);
        EXPECT_EQ(editor.statusText(), c.status);
    }
}

TEST_F(ImageEditor, LoadsOnlyLocalRegularImageFilesAndKeepsTheSourceOtherwise)
{
    // The name has two dots to show that only the last suffix is dropped: "harbour at dusk.v2.png"
    // becomes "harbour at dusk.v2".
    ASSERT_TRUE(load(writePicture("harbour at dusk.v2.png", 120, 80)));
    EXPECT_EQ(editor.fileName(), "harbour at dusk.v2");
    EXPECT_EQ(editor.sourceSizeText(), "120 × 80");
    EXPECT_EQ(editor.displayedImage().size(), QSize(120, 80));
    const QUrl loaded = *editor.sourceURL();

    QFile text(dir.filePath("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just words, not a picture");
    text.close();
    QFile truncated(dir.filePath("cut.png"));
    ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    QFile whole(loaded.toLocalFile());
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes in all. The first
    // 40 bytes therefore still announce a 120 × 80 picture but hold none of its pixels.
    truncated.write(whole.read(40));
    truncated.close();
    const QString fifo = dir.filePath("pipe.png");
    // Opening a pipe that has no writer blocks the reader, so an editor that opened this path
    // before checking its type would hang the test.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    for (const QString &refused :
         {QStringLiteral("/dev/zero"), fifo, dir.path(), text.fileName(), dir.filePath("missing.png")}) {
        SCOPED_TRACE(refused.toStdString());
        // These paths must be turned down within the call itself, without a decode being started.
        // /dev/zero would never come to an end if it were read.
        EXPECT_FALSE(editor.loadImage(QUrl::fromLocalFile(refused)));
    }
    EXPECT_FALSE(editor.loadImage(QUrl(QStringLiteral("https://example.com/picture.png"))));
    EXPECT_FALSE(load(truncated.fileName())) << "a header that promises a picture the bytes do not hold";
    // Lets late results of the failed decode arrive first, so that the checks below would notice
    // one that replaced the source.
    drainEvents();
    EXPECT_EQ(editor.sourceURL(), loaded);
    EXPECT_EQ(editor.fileName(), "harbour at dusk.v2");
}

TEST_F(ImageEditor, ARefusedSourceSaysWhyOnTheStatusLineAndTheSourceStays)
{
    ASSERT_TRUE(load(writePicture("harbour.png", 120, 80)));
    const QUrl loaded = *editor.sourceURL();
    QFile text(dir.filePath("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("just words, not a picture");
    text.close();
    QFile truncated(dir.filePath("cut.png"));
    ASSERT_TRUE(truncated.open(QIODevice::WriteOnly));
    // Cut at 60 bytes, past the 33 that hold signature and header, so the file passes a look at
    // its first bytes and fails in the decode.
    truncated.write(readFile(loaded.toLocalFile()).first(60));
    truncated.close();
    const QString huge = dir.filePath("huge.png");
    // 20000 × 20000 makes 400 megapixels, about three times the limit of 134 that the refusal
    // names.
    ASSERT_TRUE(writeLargeBlackPng(huge, 20000, 20000));
    const QString fifo = dir.filePath("pipe.png");
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

    const QString damaged = "is not a picture that can be opened here (PNG, JPEG, HEIC, TIFF or WebP), or it "
                            "is damaged.";
    struct Case {
        QString path;
        bool decodes; // refused only once decoded, not from its first bytes
        QString sentence;
    };
    // Each sentence quotes just the last part of the path, which is why /dev/zero appears as
    // “zero”.
    const Case cases[] = {
        {text.fileName(), false, "“notes.png” " + damaged},
        {truncated.fileName(), true, "“cut.png” " + damaged},
        {huge, true,
         "“huge.png” is 20000 × 20000 pixels, more than the 134 megapixels a picture may have "
         "here."},
        {fifo, false, "“pipe.png” is not a file that can be opened."},
        {QStringLiteral("/dev/zero"), false, "“zero” is not a file that can be opened."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The flag serves as expectStart: with false the refusal must come from loadImage()
        // itself, with true the decode must start and then report failure.
        EXPECT_FALSE(load(c.path, c.decodes));
        EXPECT_EQ(editor.state(), State::failed(c.sentence));
        EXPECT_EQ(editor.statusText(), c.sentence);
        // A refusal changes the state and the status line but not the picture in use, so the size
        // is still that of harbour.png.
        EXPECT_EQ(editor.sourceURL(), loaded);
        EXPECT_EQ(editor.sourceSizeText(), "120 × 80");
    }
    // The name ends in .png, so it is the remote address that gets this refused, with a sentence
    // of its own that names no file.
    EXPECT_FALSE(editor.loadImage(QUrl(QStringLiteral("https://example.com/picture.png"))));
    EXPECT_EQ(editor.statusText(), "Only pictures on this computer can be opened.");

    // The next picture that opens clears the refusal.
    ASSERT_TRUE(load(writePicture("snow.png", 60, 40)));
    EXPECT_EQ(editor.state(), State::idle());
}

TEST_F(ImageEditor, OpensAHeicPhoto)
{
    // writePicture() can only make PNG files, so this picture comes from the fixture folder. The
    // macro has to expand to a string literal, since it is joined with the file name at compile
    // time.
    ASSERT_TRUE(load(QStringLiteral(VELLUMARK_TEST_FIXTURES "/gradient-64x48.heic")));
    EXPECT_EQ(editor.fileName(), "gradient-64x48");
    EXPECT_EQ(editor.sourceSizeText(), "64 × 48");
    EXPECT_EQ(editor.displayedImage().size(), QSize(64, 48));
}

TEST_F(ImageEditor, AnEditGoesThroughEveryPhaseAndShowsTheResult)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    // The spaces and the line break are there to be trimmed; the request checked below must hold
    // the bare words and the seed 42.
    editor.setPrompt("  make it snow \n");
    editor.setNegativePrompt(" rain ");
    editor.setSeedText(" 42 ");
    // Started after the load and the setters, so their signals are not in the list. It still opens
    // with idle because changed() fires once more before the first phase is entered.
    recordStates();
    runToEnd();

    EXPECT_EQ(states(), (std::vector<State>{State::idle(), State::downloading(0), State::downloading(0.5),
                                            State::loading(0.05), State::loading(1), State::editing(0, 2),
                                            State::editing(1, 2), State::editing(2, 2), State::ready()}));
    EXPECT_EQ(editor.statusText(), "AI edit ready");
    ASSERT_TRUE(editor.outputData().has_value());
    // The fake's result is 48 × 32 and the source 120 × 80, so the size alone tells which of the
    // two is on show.
    EXPECT_EQ(editor.displayedImage().size(), QSize(48, 32));
    editor.setCompareOriginal(true);
    EXPECT_EQ(editor.displayedImage().size(), QSize(120, 80));
    EXPECT_EQ(editor.seedText(), "42");

    ASSERT_EQ(engine->requests().size(), 1u);
    const ImageEditRequest request = engine->requests()[0];
    EXPECT_EQ(request.prompt, "make it snow");
    EXPECT_EQ(request.negativePrompt, "rain");
    // The editor keeps the strength as a double and the request as a float. 0.55 has no exact form
    // in either, so the comparison needs the float literal.
    EXPECT_EQ(request.strength, 0.55f);
    EXPECT_EQ(request.steps, 4);
    EXPECT_EQ(request.guidance, 0.0f);
    EXPECT_EQ(request.maximumEdge, 768);
    EXPECT_EQ(request.seed, 42u);
    EXPECT_EQ(request.sourceURL, editor.sourceURL());

    // The checks that follow run before any event is handled, so generate() itself must drop the
    // result and switch the comparison off.
    editor.generate();
    EXPECT_FALSE(editor.outputData().has_value()) << "a new edit clears the last result";
    EXPECT_FALSE(editor.compareOriginal());
    ASSERT_TRUE(waitUntil([&] { return !editor.isBusy(); }));
}

TEST_F(ImageEditor, TheSeedFieldShowsTheSeedThatRuns)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    // The seed is an unsigned 64-bit number: 18446744073709551615 is the largest that fits, and
    // one more counts as no seed, like "", "abc" and "-1". "-0" is still 0. Where nothing is
    // expected, the editor picks the seed and the test only asks that the field shows it.
    const std::pair<QString, std::optional<std::uint64_t>> cases[] = {
        {" 42 ", 42},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615u},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto &[typed, expected] : cases) {
        SCOPED_TRACE(typed.toStdString());
        editor.setSeedText(typed);
        runToEnd();
        // Read from the request the engine received, so the field is checked even when the seed
        // cannot be known beforehand. "007" runs as 7 and the field then reads "7".
        const std::uint64_t used = engine->requests().back().seed;
        EXPECT_EQ(editor.seedText(), QString::number(used));
        if (expected) {
            EXPECT_EQ(used, *expected);
        }
    }
}

TEST_F(ImageEditor, TwoQuickStartsMakeOneEdit)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    editor.generate();
    EXPECT_TRUE(editor.isBusy());
    EXPECT_FALSE(editor.canGenerate());
    // No event is handled between the two calls, so the first edit is still busy and this one must
    // be ignored.
    editor.generate();
    ASSERT_TRUE(waitUntil([&] { return !editor.isBusy(); }));
    // A second start that was queued instead of ignored would run here and raise the counts below.
    drainEvents();
    EXPECT_EQ(engine->prepareCalls.load(), 1);
    EXPECT_EQ(engine->editCalls.load(), 1);
}

TEST_F(ImageEditor, ACancelledEditNeverLandsAndCannotDisturbTheNextOne)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    // Parks the fake's edit with editing(1, 2) on show, which gives cancel() a fixed moment
    // instead of a race with the end of the edit.
    engine->holdBefore(2);
    editor.generate();
    ASSERT_TRUE(waitUntil([&] { return editor.state() == State::editing(1, 2); }));
    editor.cancel();
    // The engine is still held at this point, so cancel() has to return to idle without waiting
    // for it.
    EXPECT_EQ(editor.state(), State::idle());
    EXPECT_FALSE(editor.isBusy());
    EXPECT_GE(engine->cancelCalls.load(), 1);

    // The next edit starts at once; whatever the cancelled one still reports is dropped.
    engine->release();
    editor.generate();
    ASSERT_TRUE(waitUntil([&] { return !editor.isBusy(); }));
    drainEvents();
    EXPECT_EQ(editor.state(), State::ready());
    // One call belongs to the cancelled edit and one to the edit that followed.
    EXPECT_EQ(engine->editCalls.load(), 2);

    // A cancel while ready, idle or failed keeps the state.
    editor.cancel();
    EXPECT_EQ(editor.state(), State::ready());
}

TEST_F(ImageEditor, FailuresShowTheirSentenceAndCancellationsDoNot)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    editor.setSeedText("5");
    // A row makes either the preparation or the edit itself fail; nullopt lets that stage pass.
    struct Case {
        const char *name;
        std::optional<ImageEngineFailure> prepare;
        std::optional<ImageEngineFailure> edit;
        State expected;
    };
    const auto download = ImageGenerationEngineError::downloadFailed("The server is unreachable.");
    // Cancellation can come from the engine or from the task, and both lead to idle without a
    // sentence. The other failures take their text from message(), so these rows follow its
    // wording.
    const Case cases[] = {
        {"download", download, std::nullopt, State::failed(message(ImageEngineFailure(download)))},
        {"engine cancelled", ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled),
         std::nullopt, State::idle()},
        {"task cancelled", std::nullopt, TaskCancelled{}, State::idle()},
        {"empty", std::nullopt, ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::emptyOutput),
         State::failed(message(ImageEngineFailure(
             ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::emptyOutput))))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both are assigned for each row, so a failure set by an earlier row cannot reach the next
        // one.
        engine->prepareFailure = c.prepare;
        engine->editFailure = c.edit;
        runToEnd();
        EXPECT_EQ(editor.state(), c.expected);
        EXPECT_FALSE(editor.outputData().has_value());
        EXPECT_EQ(editor.seedText(), "5");
        EXPECT_EQ(editor.prompt(), "make it snow");
        EXPECT_TRUE(editor.canGenerate()) << "a new edit may start at once";
    }
}

TEST_F(ImageEditor, ChoosingAPresetStopsTheEditAndClearsTheResult)
{
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    runToEnd();
    editor.selectPreset(ModelPreset::stableDiffusion15);
    editor.selectPreset(ModelPreset::sdxlTurbo);
    EXPECT_EQ(editor.state(), State::ready()) << "a non-SDXL or the same preset changes nothing";
    EXPECT_TRUE(editor.outputData().has_value());

    // A real change of preset drops the finished result, and ready becomes idle, because the
    // picture no longer belongs to the chosen model.
    editor.selectPreset(ModelPreset::juggernautXLV9);
    EXPECT_EQ(editor.selectedPreset(), ModelPreset::juggernautXLV9);
    EXPECT_EQ(editor.state(), State::idle());
    EXPECT_FALSE(editor.outputData().has_value());
    runToEnd();
    const ImageEditRequest request = engine->requests().back();
    EXPECT_EQ(request.steps, 30);
    EXPECT_EQ(request.guidance, 7.5f);
    EXPECT_EQ(request.maximumEdge, 1024);
    // The strength is still the default 0.55, and 30 × 0.55 is 16.5, reported as 16 whole steps.
    EXPECT_EQ(request.reportedTotalSteps(), 16);
}

TEST_F(ImageEditor, ExportWritesThePngOrShowsWhyItCouldNot)
{
    editor.exportEdit();
    EXPECT_EQ(dialogs->saveCalls, 0) << "nothing to export yet";
    ASSERT_TRUE(load(writePicture("harbour.png")));
    editor.setPrompt("make it snow");
    runToEnd();

    // The fake dialog returns this path as the user's choice.
    dialogs->saveAnswer = dir.filePath("exported.png");
    editor.exportEdit();
    EXPECT_EQ(dialogs->lastProposedName, "harbour-ai-edit.png");
    EXPECT_EQ(dialogs->lastKinds, QList<FileKind>{FileKind::png});
    QFile exported(dir.filePath("exported.png"));
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    // The file must hold the very bytes of the result, so the export may not encode the picture
    // again.
    EXPECT_EQ(exported.readAll(), *editor.outputData());

    // The folder does not exist, so the write fails. Only the start of the sentence is compared,
    // as the reason after it can differ.
    dialogs->saveAnswer = dir.filePath("missing folder/exported.png");
    editor.exportEdit();
    EXPECT_EQ(editor.state().kind, State::Kind::failed);
    EXPECT_TRUE(editor.statusText().startsWith("The edit could not be saved: "));
    EXPECT_TRUE(editor.outputData().has_value()) << "the result stays";
    EXPECT_TRUE(editor.canGenerate());
}

TEST_F(ImageEditor, DestroyingTheEditorMidEditStopsTheEngine)
{
    // Held by pointer so that it can be destroyed in mid-edit, while the engine lives on in the
    // fixture and can still be questioned.
    auto doomed = std::make_unique<GenerativeImageEditor>(engine, dialogs);
    QSignalSpy finished(doomed.get(), &GenerativeImageEditor::sourceLoadFinished);
    ASSERT_TRUE(doomed->loadImage(QUrl::fromLocalFile(writePicture("harbour.png"))));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    doomed->setPrompt("make it snow");
    engine->holdBefore(1);
    doomed->generate();
    ASSERT_TRUE(waitUntil([&] { return engine->isHolding(); }));
    doomed.reset();
    EXPECT_GE(engine->cancelCalls.load(), 1);
    // The test never calls release(), so the engine can only leave its hold through the cancel
    // made by the destructor.
    EXPECT_TRUE(waitUntil([&] { return !engine->isHolding(); }));
    // Delivers reports still queued from the stopped edit, which must not touch the destroyed
    // editor.
    drainEvents();
}

TEST_F(ImageEditor, EachFieldIsAPropertyThatNotifiesOncePerRealChange)
{
    using Notify = void (GenerativeImageEditor::*)();
    struct Case {
        const char *name;
        QVariant value;
        Notify notify;
    };
    // Without a source none of these moves a derived value, so changed() follows each alone.
    const Case cases[] = {
        {"prompt", QStringLiteral("make it snow"), &GenerativeImageEditor::promptChanged},
        {"negativePrompt", QStringLiteral("rain"), &GenerativeImageEditor::negativePromptChanged},
        {"strength", 0.8, &GenerativeImageEditor::strengthChanged},
        {"seedText", QStringLiteral("42"), &GenerativeImageEditor::seedTextChanged},
        {"compareOriginal", true, &GenerativeImageEditor::compareOriginalChanged},
        {"selectedPreset", QVariant::fromValue(ModelPreset::sdxlBase),
         &GenerativeImageEditor::selectedPresetChanged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy own(&editor, c.notify);
        QSignalSpy any(&editor, &GenerativeImageEditor::changed);
        // setProperty() returns true only for a declared property; a misspelt name would create a
        // dynamic one and return false.
        EXPECT_TRUE(editor.setProperty(c.name, c.value));
        EXPECT_EQ(editor.property(c.name), c.value);
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(any.count(), 1);
        // Writing the same value again must succeed without a signal, hence the unchanged counts.
        EXPECT_TRUE(editor.setProperty(c.name, c.value));
        EXPECT_EQ(own.count(), 1);
        EXPECT_EQ(any.count(), 1);
    }

    // The source's location, bytes, picture and name change as one; the run gate opens once.
    QSignalSpy source(&editor, &GenerativeImageEditor::sourceChanged);
    QSignalSpy gate(&editor, &GenerativeImageEditor::canGenerateChanged);
    const QString picture = writePicture("harbour.png");
    ASSERT_TRUE(load(picture));
    EXPECT_EQ(source.count(), 1);
    // The prompt was set by the first row, so the source is the last thing missing and canGenerate
    // changes just once.
    EXPECT_EQ(gate.count(), 1);
    EXPECT_TRUE(editor.property("canGenerate").toBool());
    EXPECT_EQ(editor.property("sourceURL").value<std::optional<QUrl>>(), QUrl::fromLocalFile(picture));
    EXPECT_EQ(editor.property("fileName").toString(), "harbour");
    EXPECT_EQ(editor.property("sourceImage").value<QImage>().size(), QSize(120, 80));
    ASSERT_TRUE(load(picture));
    EXPECT_EQ(source.count(), 1) << "the same file read again is the same source";
    EXPECT_EQ(gate.count(), 1);

    // Busy from the start to the end of the edit, whatever phases it goes through.
    QSignalSpy busy(&editor, &GenerativeImageEditor::isBusyChanged);
    QSignalSpy output(&editor, &GenerativeImageEditor::hasOutputChanged);
    runToEnd();
    // One signal for becoming busy and one for becoming free. hasOutput changes once, since there
    // was no earlier result to clear.
    EXPECT_EQ(busy.count(), 2);
    EXPECT_EQ(output.count(), 1);
    EXPECT_TRUE(editor.property("hasOutput").toBool());
    EXPECT_EQ(editor.property("state").value<State>(), State::ready());
    EXPECT_EQ(editor.property("statusText").toString(), "AI edit ready");
}
