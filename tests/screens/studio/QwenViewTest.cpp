// The Qwen screen driven as a person would: weights missing or installed, modes, references,
// and renders by the stand-in worker.

#include "QwenScreenRig.h"

#include "core/Telemetry.h"
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/StateChip.h"
#include "design/widgets/StatusBar.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/QwenColumn.h"
#include "screens/studio/QwenReferences.h"
#include "screens/studio/StudioSampler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QShortcut>
#include <QSlider>
#include <QStandardItemModel>
#include <QWheelEvent>

using namespace vm;
using namespace vm::test;

namespace {

qwen::ParameterColumn &column(QwenScreen &s)
{
    return *s.view->column();
}

RunButton &run(QwenScreen &s)
{
    return *column(s).runBar()->button();
}

// Sends real key events to the prompt editor, so the text goes in at the cursor and adds to what
// is already there. Tests that type twice rely on this.
void type(QwenScreen &s, const QString &text)
{
    QPlainTextEdit *editor = column(s).conditioning()->prompt()->editor();
    editor->setFocus();
    QTest::keyClicks(editor, text);
}

TEST(QwenScreen, WithoutWeightsNothingCanRunAndTheBarSaysWhy)
{
    QwenScreen s(false, 64 * gib);
    EXPECT_EQ(s.view->title()->titleView()->text(), "QWEN 2.1");
    EXPECT_EQ(s.view->title()->subtitleView()->text(), "Qwen/Qwen-Image-2.1");
    // The screen's own title, which the window shows while the screen is shown.
    EXPECT_EQ(s.view->windowTitle(), "Qwen Image 2.1");
    EXPECT_EQ(s.view->chip()->label(), "NOT READY");
    EXPECT_EQ(s.view->chip()->lamp(), ColorRole::inkFaint);
    EXPECT_EQ(s.view->variant()->text(), QStringLiteral("Q8_0 \u00B7 8-BIT"));
    EXPECT_FALSE(s.view->exportButton()->isEnabled());
    EXPECT_EQ(s.view->findChild<ConsoleHeader *>("qwen.header")->height(), 46);
    EXPECT_EQ(column(s).width(), 330);

    // The prompt is filled before the run bar is checked, so an empty prompt can't be what keeps
    // RUN disabled.
    type(s, QStringLiteral("a lighthouse"));
    EXPECT_TRUE(column(s).runBar()->blocker()->isVisible());
    EXPECT_EQ(column(s).runBar()->blocker()->text(), "DOWNLOAD WEIGHTS IN MODELS");
    EXPECT_EQ(column(s).runBar()->blocker()->role(), ColorRole::amber);
    EXPECT_FALSE(run(s).isEnabled());
    EXPECT_FALSE(column(s).runBar()->shortcut()->isEnabled());
    // All four precisions are disabled while no weights are installed, yet the box still shows
    // q8_0, the one the variant label names for 64 GiB.
    auto *items = qobject_cast<QStandardItemModel *>(column(s).sampler()->precision()->model());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(items->item(i)->isEnabled()) << i;
    EXPECT_EQ(column(s).sampler()->precision()->currentIndex(), int(QwenImageVariant::q8_0));

    // Without the vision weights and the tiny decoder.
    auto *refs = column(s).conditioning()->references();
    EXPECT_TRUE(refs->visionWarning()->isVisible());
    EXPECT_FALSE(refs->addButton()->isEnabled());
    EXPECT_EQ(refs->countView()->text(), "0/10");
    EXPECT_FALSE(column(s).conditioning()->fastDecode()->box()->isEnabled());
    // The render decodes in full: the box is not ticked, and the setting is kept for later.
    EXPECT_TRUE(s.qwen().fastDecode());
    EXPECT_FALSE(column(s).conditioning()->fastDecode()->box()->isChecked());
    EXPECT_EQ(column(s).conditioning()->fastDecode()->caption()->text(),
              QStringLiteral("Tiny VAE \u00B7 download it in Models (30 MB)"));

    qwen::Viewport &viewport = *s.view->viewport();
    EXPECT_FALSE(viewport.canvas()->showsImage());
    EXPECT_EQ(viewport.canvas()->placeholderText(), QStringLiteral("1024 \u00D7 1024"));
    EXPECT_EQ(viewport.strip()->content().cells.size(), 8u);
    const QStringList fields = viewport.statusBar()->fields();
    ASSERT_EQ(fields.size(), 4);
    EXPECT_TRUE(fields[0].endsWith("Models/Qwen-Image-2.1"));
    EXPECT_EQ(fields[1], "NO OUTPUT");
    EXPECT_EQ(fields[2], "Test CPU");
    EXPECT_EQ(fields[3], QStringLiteral("STABLE-DIFFUSION.CPP \u00B7 CPU"));

    // The screen samples its telemetry only while it is shown.
    EXPECT_TRUE(s.view->telemetry().isRunning());
    // Hiding and showing again checks both directions: sampling has to stop with the screen and
    // start again with it, not just run from the first show.
    s.view->hide();
    EXPECT_FALSE(s.view->telemetry().isRunning());
    s.view->show();
    EXPECT_TRUE(s.view->telemetry().isRunning());
}

TEST(QwenScreen, TurboModesFixStepsAndGuidanceWithoutTouchingTheModel)
{
    QwenScreen s(false, 64 * gib);
    auto &sampler = *column(s).sampler();
    // These two values are set in the model so that the checks after each mode change can tell an
    // override on screen from a change to the stored settings.
    s.qwen().setSteps(20);
    s.qwen().setNegativePrompt(QStringLiteral("blurry"));
    EXPECT_EQ(sampler.profile()->itemText(2), QStringLiteral("Quality \u00B7 2048\u00D72048"));
    EXPECT_EQ(sampler.estimate()->text(), QStringLiteral("\u224810\u201315 min on another computer"));
    // The strip doesn't grow with every step: 20 steps give 16 cells here, while the 8 and 6 steps
    // of the turbo modes below give one cell per step.
    EXPECT_EQ(s.view->viewport()->strip()->content().cells.size(), 16u);

    // Emitting `activated` reports a choice the way a user's pick would, so the screen's own
    // handler changes the model's mode.
    sampler.mode()->activated(int(QwenGenerationMode::qwenTurbo));
    EXPECT_EQ(s.qwen().mode(), QwenGenerationMode::qwenTurbo);
    EXPECT_FALSE(column(s).conditioning()->negativeGroup()->isEnabled());
    EXPECT_TRUE(column(s).conditioning()->turboNote()->isVisible());
    EXPECT_EQ(sampler.steps()->readout()->text(), "8");
    EXPECT_FALSE(sampler.steps()->stepper()->isEnabled());
    // The expected text goes through QLocale because the decimal sign depends on the machine's
    // locale: 1.0 may read "1.0" or "1,0".
    EXPECT_EQ(sampler.guidance()->readout()->text(), QLocale().toString(1.0, 'f', 1));
    EXPECT_FALSE(sampler.guidance()->slider()->isEnabled());
    EXPECT_TRUE(sampler.modeNote()->isVisible());
    EXPECT_EQ(sampler.modeNote()->role(), ColorRole::inkMuted);
    EXPECT_EQ(sampler.estimate()->text(),
              QStringLiteral("Distilled \u00B7 timing varies with this computer and canvas"));
    // No weights are installed at all, but this mode names its own download, whereas the `turbo`
    // mode below asks for the weights in general.
    EXPECT_EQ(column(s).runBar()->blocker()->text(), "DOWNLOAD QWEN TURBO IN MODELS");
    EXPECT_EQ(s.view->viewport()->strip()->content().cells.size(), 8u);
    // The readout says 8 while the model still holds 20, so going back to `base` below can show 20
    // again.
    EXPECT_EQ(s.qwen().steps(), 20);
    EXPECT_EQ(s.qwen().negativePrompt(), "blurry");

    sampler.mode()->activated(int(QwenGenerationMode::turbo));
    EXPECT_EQ(sampler.steps()->readout()->text(), "6");
    EXPECT_EQ(sampler.modeNote()->role(), ColorRole::amber);
    EXPECT_EQ(column(s).runBar()->blocker()->text(), "DOWNLOAD WEIGHTS IN MODELS");
    EXPECT_TRUE(column(s).runBar()->turboNote()->isVisible());
    EXPECT_EQ(s.view->viewport()->strip()->content().cells.size(), 6u);

    sampler.mode()->activated(int(QwenGenerationMode::base));
    EXPECT_TRUE(column(s).conditioning()->negativeGroup()->isEnabled());
    EXPECT_EQ(sampler.steps()->readout()->text(), "20");
    EXPECT_TRUE(sampler.steps()->stepper()->isEnabled());
    // The point is near the top of the stepper, on its upward half, so one click takes the steps
    // from 20 to 21.
    QTest::mouseClick(sampler.steps()->stepper(), Qt::LeftButton, {}, QPoint(6, 3));
    EXPECT_EQ(s.qwen().steps(), 21);

    QTest::mouseClick(sampler.seed()->randomButton(), Qt::LeftButton);
    bool ok = false;
    // The bound keeps the seed within a signed 64-bit integer. `toULongLong` returns 0 for text
    // that isn't a number, which would pass the comparison, so `ok` has to be checked as well.
    EXPECT_LT(s.qwen().seedText().toULongLong(&ok), 1ULL << 63);
    EXPECT_TRUE(ok);
}

TEST(QwenScreen, ReferencesFillUpToTheLimitAndTurboWarnsAboveIt)
{
    QwenScreen s(true);
    // The rig has already refreshed the library by now, so the vision weights added here need
    // another refresh before the screen can take references.
    s.world.installMmproj();
    s.qwen().library().refresh();
    type(s, QStringLiteral("a lighthouse"));
    auto *refs = column(s).conditioning()->references();
    EXPECT_FALSE(refs->visionWarning()->isVisible());
    ASSERT_TRUE(refs->addButton()->isEnabled());

    // The fake dialog's answer has to be in place before the click that opens it. Twelve files are
    // offered and the first ten fill the limit; the other two are dropped.
    s.world.dialogs->openFilesAnswer = s.writeImages(12);
    QTest::mouseClick(refs->addButton(), Qt::LeftButton);
    EXPECT_EQ(s.qwen().referenceImageURLs().size(), 10);
    EXPECT_EQ(refs->countView()->text(), "10/10");
    EXPECT_FALSE(refs->addButton()->isEnabled());
    ASSERT_EQ(refs->thumbs().size(), 10u);
    // Thumbs exist at once but their images load afterwards, so the images can't be read until no
    // thumb is loading.
    ASSERT_TRUE(
        waitFor([&] { return std::ranges::none_of(refs->thumbs(), &qwen::ReferenceThumb::isLoading); }));
    for (const qwen::ReferenceThumb *thumb : refs->thumbs()) {
        EXPECT_FALSE(thumb->image().isNull());
        EXPECT_LE(thumb->image().height(), 2 * qwen::ReferenceThumb::side);
    }
    EXPECT_EQ(refs->thumbs()[0]->accessibleName(), "Reference image ref0.png");

    // The row has no scroll bars: a mouse's vertical wheel brings the last thumbs into view.
    QScrollArea *row = refs->thumbsArea();
    // Builds a wheel event with only a vertical angle, as a plain mouse sends it. Qt counts in
    // eighths of a degree, so 120 is one notch, and a negative angle turns the wheel towards the
    // user. `sendEvent` delivers it before returning, so the scroll position can be read straight
    // away.
    const auto wheel = [&](int angle) {
        const QPointF at(row->viewport()->width() / 2.0, row->viewport()->height() / 2.0);
        QWheelEvent event(at, row->viewport()->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(row->viewport(), &event);
    };
    QWidget *last = refs->thumbs()[9];
    // The last thumb counts as visible once its bottom right corner, mapped into the viewport's
    // coordinates, lies inside the viewport.
    const auto lastInView = [&] {
        return row->viewport()->rect().contains(last->mapTo(row->viewport(), last->rect().bottomRight()));
    };
    ASSERT_FALSE(lastInView());
    // The limit of 20 notches makes a row that doesn't scroll fail the check below instead of
    // looping forever.
    for (int notch = 0; notch < 20 && !lastInView(); ++notch)
        wheel(-120);
    EXPECT_TRUE(lastInView());
    // Turning back past the start does no harm, as the scroll bar stops at its minimum of 0.
    for (int notch = 0; notch < 20; ++notch)
        wheel(120);
    EXPECT_EQ(row->horizontalScrollBar()->value(), 0);

    EXPECT_EQ(column(s).conditioning()->fastDecode()->caption()->text(),
              QStringLiteral("Tiny VAE \u00B7 download it in Models (30 MB)"));
    EXPECT_TRUE(run(s).isEnabled());

    // The limit falls from 10 to 3, but the references already chosen are kept: the count reads
    // "10/3" and RUN stays disabled while there are too many. Removing one below leaves 9, still
    // over the limit.
    column(s).sampler()->mode()->activated(int(QwenGenerationMode::turbo));
    EXPECT_EQ(refs->countView()->text(), "10/3");
    EXPECT_TRUE(refs->limitWarning()->isVisible());
    EXPECT_FALSE(run(s).isEnabled());

    QTest::mouseClick(refs->thumbs()[9]->removeButton(), Qt::LeftButton);
    EXPECT_EQ(s.qwen().referenceImageURLs().size(), 9);
    EXPECT_EQ(refs->countView()->text(), "9/3");
    EXPECT_EQ(refs->thumbs().size(), 9u);
}

// A 1-bit grey PNG of `side` × `side` pixels, all black, written without ever holding its
// pixels: the rows compress to almost nothing.
void writeHugePng(const QString &path, int side)
{
    // The CRC-32 that PNG puts after each chunk, worked out bit by bit. `0u - (c & 1u)` is a mask:
    // all ones when the low bit is set, so the polynomial is mixed in, and zero otherwise, which
    // leaves just the shift.
    const auto crc = [](const QByteArray &bytes) {
        quint32 c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG stores its integers with the highest byte first: 20000 is 0x4E20 and becomes the bytes
    // 00 00 4E 20.
    const auto be32 = [](quint32 v) {
        QByteArray bytes;
        for (int shift : {24, 16, 8, 0})
            bytes.append(char((v >> shift) & 0xFF));
        return bytes;
    };
    // The length counts the data alone, while the CRC covers the type and the data, so the two are
    // taken from different byte arrays.
    const auto chunk = [&](const char *type, const QByteArray &data) {
        const QByteArray body = QByteArray(type) + data;
        return be32(quint32(data.size())) + body + be32(crc(body));
    };
    QByteArray header = be32(quint32(side)) + be32(quint32(side));
    // The size is given because the literal holds zero bytes; without it QByteArray would stop at
    // the first one and the header would be too short.
    header += QByteArray("\x01\x00\x00\x00\x00", 5); // 1 bit grey, deflate, filter method 0, not interlaced
    // Each row is one filter byte plus its pixels at eight to a byte, rounded up. For a side of
    // 20000 that is 1 + 2500 bytes a row and 50,020,000 bytes in all. The cast makes the product a
    // `qsizetype`, so larger sides don't overflow an int.
    const QByteArray raw(qsizetype(side) * (1 + (side + 7) / 8), '\0');
    // `qCompress` puts a four-byte length before the zlib stream. IDAT must hold the stream alone,
    // so those bytes are cut off.
    const QByteArray zlib = qCompress(raw, 9).mid(4);
    QFile file(path);
    // A failed ASSERT leaves this function but not the test that called it, so the caller checks
    // the file's size itself.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) +
               chunk("IEND", {}));
}

// Reads one memory figure of this process, in KiB, from Linux's status file. `field` includes the
// colon: for a line "VmRSS:   51200 kB" the name is cut off, the rest trimmed, and the first word
// gives 51200. Returns -1 if the file can't be opened or has no such line.
std::int64_t statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').front().toLongLong();
    return -1;
}

TEST(QwenScreen, AHugeReferenceIsNeverDecodedAtFullSize)
{
    QwenScreen s(true);
    s.world.installMmproj();
    s.qwen().library().refresh();
    const QString huge = s.world.root() + "/huge.png";
    writeHugePng(huge, 20000);
    // Reads the size from the PNG header without decoding, which shows that the file was written
    // before any memory is measured.
    ASSERT_EQ(QImageReader(huge).size(), QSize(20000, 20000));

    // The peak so far is forgotten; from here the strip's work alone counts.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" makes Linux set the process's peak, VmHWM, back to its current resident size.
    // QFile buffers the write, so the `close` below has to come before the first measurement.
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    const std::int64_t before = statusKiB("VmRSS:");

    s.world.dialogs->openFilesAnswer = QStringList{huge};
    QTest::mouseClick(column(s).conditioning()->references()->addButton(), Qt::LeftButton);
    auto *refs = column(s).conditioning()->references();
    ASSERT_EQ(refs->thumbs().size(), 1u);
    ASSERT_TRUE(waitFor([&] { return !refs->thumbs()[0]->isLoading(); }));
    const QImage &thumb = refs->thumbs()[0]->image();
    // An image the loader gives up on is accepted too: the thumb may stay empty, but one that did
    // load must be small. Either way the reference still counts.
    EXPECT_TRUE(thumb.isNull() || thumb.width() <= 6 * qwen::ReferenceThumb::side);
    EXPECT_EQ(refs->countView()->text(), "1/10");
    // Without the reset, the peak could still include the memory used to write the file, and the
    // comparison below would mean nothing.
    ASSERT_TRUE(peakReset);
    // The limit is 200 MiB above the starting size. At four bytes a pixel, the full 20000 by 20000
    // image would take 1.6 billion bytes.
    EXPECT_LT(statusKiB("VmHWM:") - before, 200 * 1024);
}

TEST(QwenScreen, RenderShowsEachPhaseLocksTheColumnAndEndsWithTheImage)
{
    QwenScreen s(true);
    s.qwen().setProfile(QwenImageProfile::fast);
    type(s, QStringLiteral("a lighthouse at dusk"));
    ASSERT_TRUE(run(s).isEnabled());
    ASSERT_TRUE(column(s).runBar()->shortcut()->isEnabled());

    QSet<QString> chips, overlays;
    bool lockedWhileBusy = true;
    bool cancelWhileBusy = true;
    // Qt runs slots in the order they were connected, so handlers the view connected when it was
    // built have already updated the widgets that are read here.
    QObject::connect(&s.qwen(), &WorkerStudioModel::stateChanged, s.view, [&] {
        chips.insert(s.view->chip()->label());
        if (s.qwen().state().isBusy()) {
            overlays.insert(s.view->viewport()->overlay()->labelView()->text());
            // Both flags are joined with `&&`, so a single busy state with an unlocked column or
            // without CANCEL leaves them false to the end.
            lockedWhileBusy = lockedWhileBusy && !column(s).scrollArea()->isEnabled();
            cancelWhileBusy = cancelWhileBusy && run(s).label() == "CANCEL" && run(s).isEnabled() &&
                              !column(s).runBar()->shortcut()->isEnabled();
        }
    });

    // The scenario is set before the render starts. Its lines move through loading, encoding,
    // sampling and saving, and the delay between chunks gives the screen time to show each phase.
    WorkerScenario worker(QStringLiteral(
        R"({"chunkDelayMs": 5, "image": "rgba", "output": ["Loading model from transformer.gguf",
            "get_learned_condition done", "|=====>     | 1/8 - 1.10s/it", "|========>  | 4/8 - 1.10s/it",
            "|==========>| 8/8 - 1.00s/it", "sampling completed, taking 4.2s", "save image to output"]})"));
    // This goes with the "rgba" image of the scenario: the checkerboard and the RGBA caption
    // checked below depend on a picture with an alpha channel.
    s.qwen().setTransparentBackground(true);
    QWidget *editor = column(s).conditioning()->prompt()->editor();
    s.view->activateWindow();
    // Keyboard focus and shortcuts need an active window, so the test waits for it before giving
    // the editor focus and pressing Ctrl+Return.
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.view));
    editor->setFocus();
    ASSERT_TRUE(editor->hasFocus());
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(s.qwen().state().isBusy());
    // The locked column hands the keyboard to CANCEL, which now ends the render, and RUN keeps it.
    EXPECT_TRUE(run(s).hasFocus());
    ASSERT_TRUE(waitFor([&] { return !s.qwen().state().isBusy(); }));
    EXPECT_TRUE(run(s).hasFocus());
    ASSERT_EQ(s.qwen().state().kind, QwenGenerationState::Kind::completed)
        << s.qwen().errorMessage().toStdString();

    // The sets record which labels appeared, not their order or how often, so repeated state
    // changes within a phase don't matter.
    for (const char *label : {"LOADING", "ENCODING", "SAMPLING", "DECODING", "SAVING", "READY"})
        EXPECT_TRUE(chips.contains(label)) << label;
    for (const char *label : {"LOADING WEIGHTS", "ENCODING PROMPT", "DECODING IMAGE", "SAVING PNG"})
        EXPECT_TRUE(overlays.contains(label)) << label;
    EXPECT_TRUE(lockedWhileBusy);
    EXPECT_TRUE(cancelWhileBusy);
    EXPECT_TRUE(column(s).scrollArea()->isEnabled());
    EXPECT_EQ(run(s).label(), "RUN");
    EXPECT_FALSE(s.view->viewport()->overlay()->isVisible());
    qwen::Viewport &viewport = *s.view->viewport();
    ASSERT_TRUE(viewport.canvas()->showsImage());
    // The `fast` profile chosen at the start sets this canvas; the default would be 1024 by 1024.
    EXPECT_EQ(viewport.canvas()->image().size(), QSize(768, 768));
    EXPECT_TRUE(viewport.canvas()->showsCheckerboard());
    EXPECT_EQ(viewport.canvas()->caption().at(1), QStringLiteral("RGBA \u00B7 8 BIT"));
    EXPECT_TRUE(viewport.statusBar()->fields().at(1).startsWith(QStringLiteral("PNG \u00B7 ")));
    EXPECT_TRUE(s.view->exportButton()->isEnabled());
    EXPECT_EQ(s.root->sessionModel().history().size(), 1u);
}

TEST(QwenScreen, CancelDuringDenoisingReturnsToIdleWithNothingSaved)
{
    QwenScreen s(true);
    type(s, QStringLiteral("a lighthouse at dusk"));
    // After its first step the worker sleeps for 20 seconds, so the render is still going when the
    // second click arrives.
    WorkerScenario worker(QStringLiteral(
        R"({"chunkDelayMs": 5, "output": ["get_learned_condition done", "|=====>     | 1/8 - 1.10s/it"],
            "sleepMs": 20000})"));
    QTest::mouseClick(&run(s), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s.qwen().state().kind == QwenGenerationState::Kind::generating; }));
    EXPECT_EQ(run(s).label(), "CANCEL");
    EXPECT_EQ(s.view->chip()->label(), "SAMPLING");
    // The same button now cancels. The worker takes a moment to stop, so the test waits for the
    // busy state to end before checking the result.
    QTest::mouseClick(&run(s), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !s.qwen().state().isBusy(); }));
    EXPECT_EQ(s.qwen().state().kind, QwenGenerationState::Kind::idle);
    EXPECT_EQ(run(s).label(), "RUN");
    EXPECT_FALSE(s.view->viewport()->canvas()->showsImage());
    // A cancelled render counts as neither a result nor a fault: no history file is left and no
    // error is presented.
    EXPECT_TRUE(s.world.historyFiles().isEmpty());
    EXPECT_FALSE(s.qwen().isPresentingError());
}

TEST(QwenScreen, AFailedRenderShowsTheRedLineAndTheScreensOwnAlert)
{
    QwenScreen s(true);
    type(s, QStringLiteral("a lighthouse at dusk"));
    // The worker prints markup and exits with code 3. The tags are there for the alert: its label
    // has to use plain text, as QLabel would otherwise guess the format and could render them.
    WorkerScenario worker(QStringLiteral(R"({"chunkDelayMs": 1, "output": ["<b>boom</b>"], "exit": 3})"));
    QTest::mouseClick(&run(s), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return s.qwen().state().kind == QwenGenerationState::Kind::failed; }));
    EXPECT_EQ(s.view->chip()->label(), "FAULT");
    EXPECT_EQ(s.view->chip()->lamp(), ColorRole::red);
    Readout *line = column(s).runBar()->blocker();
    EXPECT_EQ(line->text(), s.qwen().state().message);
    EXPECT_EQ(line->role(), ColorRole::red);
    ASSERT_TRUE(s.qwen().isPresentingError());
    // The alert may open after the state has turned to `failed`, so its pointer is waited for
    // before it is used.
    ASSERT_TRUE(waitFor([&] { return s.view->alert() != nullptr; }));
    QDialog *alert = s.view->alert();
    EXPECT_EQ(alert->windowTitle(), "Something went wrong");
    auto *message = alert->findChild<QLabel *>("alert.message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), s.qwen().errorMessage());
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    ASSERT_EQ(alert->findChildren<QPushButton *>().size(), 1);
    auto *ok = alert->findChild<QPushButton *>("alert.ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    QTest::mouseClick(ok, Qt::LeftButton);
    // Closing the alert has to clear the error in the model too, and that may happen after the
    // click returns.
    EXPECT_TRUE(waitFor([&] { return !s.qwen().isPresentingError(); }));

    // Editing the prompt it failed with takes the red line and the FAULT lamp away.
    type(s, QStringLiteral(", in rain"));
    // The same line also shows other blockers, so it may stay visible as long as it isn't red.
    EXPECT_FALSE(line->isVisible() && line->role() == ColorRole::red) << line->text().toStdString();
    EXPECT_NE(s.view->chip()->label(), "FAULT");
}

} // namespace
