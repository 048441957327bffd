// The video settings column as a person uses it: model menu, modes and attachments (chosen,
// dropped, removed), the direction editor, the acknowledgement rule and the output settings.

#include "VideoScreenRig.h"

#include "design/widgets/IconView.h"
#include "design/widgets/TextViews.h"
#include "screens/video/FormControls.h"
#include "screens/video/SymbolLabel.h"
#include "screens/video/VideoAttachmentPreview.h"
#include "screens/video/VideoControls.h"
#include "screens/video/VideoModelMenu.h"
#include "screens/video/VideoModelStatus.h"
#include "screens/video/VideoOutputSection.h"
#include "screens/video/VideoViewLogic.h"
#include "tests/design/WidgetProbe.h"
#include "video/VideoGenerationLimits.h"
#include "workspace/ThumbnailService.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

using namespace vm;
using namespace vm::test;

namespace {

// Each test builds at least one Column, which puts a real VideoControls over the session of its
// own VideoScreenRig. It then acts from one side and checks the other: clicks, keys, drops and
// file-dialog answers must reach the session, and writes to the session must show in the widgets.
// Models come from the real catalogue, mostly picked by capability, memory need or fit, so what a
// test covers depends on the catalogue's contents. Attachment details and thumbnails arrive later
// than the choice that starts them, so tests wait for these with waitUntil before comparing.
struct Column {
    VideoScreenRig video;
    // Declared after the rig on purpose: members are destroyed in reverse order, so the widget
    // goes first, while the session models it was built from still exist.
    std::unique_ptr<VideoControls> controls;

    explicit Column(MacHardwareProfile profile = machine(64)) : video(false, profile)
    {
        controls = std::make_unique<VideoControls>(VideoScreenModels{
            video.session().sessionModel(), video.session().video(), video.session().videoModelLibrary()});
        controls->resize(360, 1400);
        // isVisible() is false for every child of a window that is not shown, so without this call
        // the visibility checks in the tests would fail or pass for the wrong reason.
        controls->show();
    }
    Session &session() { return video.session(); }
    VideoOutputSection &output() { return *controls->output(); }
    // Only builds a path inside the rig's root folder. The test has to write the file itself.
    QString file(const QString &name) const { return video.rig->root.filePath(name); }
};

// A model of the catalogue whose capabilities hold exactly `modes`, if there is one.
const VideoModel *modelWithModes(const std::set<VideoCapability> &modes)
{
    // The sets must be equal, not merely overlap: asked for text to video alone, this passes over
    // a model that also offers image to video. The result points into the catalogue, and a caller
    // must handle null when no model matches.
    for (const VideoModel &model : videoModelCatalogue())
        if (model.capabilities == modes)
            return &model;
    return nullptr;
}

// The first catalogue model that offers `mode`.
const VideoModel &modelWith(VideoCapability mode)
{
    for (const VideoModel &model : videoModelCatalogue())
        if (model.supports(mode))
            return model;
    // A function that returns a value cannot use the ASSERT macros, so this records the failure
    // and carries on. The first model is returned just to give the caller a valid reference; the
    // test is already marked as failed.
    ADD_FAILURE() << "no catalogue model offers " << rawValue(mode).toStdString();
    return videoModelCatalogue().front();
}

// Plays both halves of a drag and returns true only if the entry and the drop are both accepted. A
// false does not tell which of the two was refused.
bool drop(VideoControls &controls, const QList<QUrl> &urls)
{
    // Both events hold a pointer to this object and not a copy, so it has to outlive them.
    QMimeData data;
    data.setUrls(urls);
    // Qt hands a drop to the widget that accepted the drag's entry.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Clearing the flag first means that a true isAccepted() afterwards comes from the handling of
    // the event and not from the way it was constructed.
    enter.setAccepted(false);
    QApplication::sendEvent(&controls, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    event.setAccepted(false);
    QApplication::sendEvent(&controls, &event);
    return event.isAccepted();
}

// Separators keep their place as "--", so index i here is also the i-th action of the menu. The
// model menu test relies on this when it reads the row at after[1] and then the icon of
// actions()[1].
QStringList actionTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
    return texts;
}

} // namespace

TEST(VideoControls, TheModelMenuListsInstalledThenAvailableThenTheLeftOutAndDispatchesAChoice)
{
    // 17 GiB: some catalogue models need more.
    Column column(machine(17));
    Session &session = column.session();
    VideoModelMenu &menu = *column.controls->modelMenu();
    const auto &catalogue = videoModelCatalogue();
    EXPECT_EQ(menu.button()->text(), session.video().selectedVideoModel().name);
    EXPECT_FALSE(menu.downloadMark()->isHidden());

    const QStringList texts = actionTexts(menu.menu());
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.front(), "No models downloaded yet");
    EXPECT_EQ(texts[2], "Available — not downloaded");
    // The last row is worked out from the catalogue instead of being written down: with ten models
    // of which seven need 17 GB or less, it must read "3 more need more than 17 GB". A model that
    // needs exactly 17 counts as fitting.
    long compatible =
        std::ranges::count_if(catalogue, [](const VideoModel &m) { return m.minimumMemoryGB <= 17; });
    // At least one model must be left out, or there would be no such last row to check.
    ASSERT_LT(compatible, long(catalogue.size()));
    EXPECT_EQ(texts.back(), QString("%1 more need more than 17 GB").arg(catalogue.size() - compatible));

    // Installing one moves it up under "Installed", checked as the selected model.
    column.video.rig->library->install(catalogue.front(), column.file("weights"));
    // The prompt's text does not matter. The install goes straight to the rig's library, and this
    // is the session write after which the menu is read again.
    session.video().setVideoPrompt("refresh");
    const QStringList after = actionTexts(menu.menu());
    EXPECT_EQ(after[0], "Installed");
    EXPECT_EQ(after[1], catalogue.front().name);
    // No model has been selected by the test so far, so this check and the next need the session's
    // starting model to be the catalogue's first, which is the one just installed.
    EXPECT_FALSE(menu.menu()->actions()[1]->icon().isNull());
    EXPECT_TRUE(menu.downloadMark()->isHidden());

    // Choosing a model that is not installed selects it and shows the Models screen.
    const VideoModel &other = catalogue[1];
    // A model that needs more memory would only be counted in the last row and have no row of its
    // own to choose.
    ASSERT_LE(other.minimumMemoryGB, 17);
    // The row is found by the id in its data, because its text carries the size after the name. If
    // no row matches, the pointer stays null and the assertion below stops the test.
    QAction *row = nullptr;
    for (QAction *action : menu.menu()->actions())
        if (action->data().toString() == other.id)
            row = action;
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->text().startsWith(other.name + " · "));
    EXPECT_TRUE(row->text().endsWith(" GB"));
    row->trigger();
    EXPECT_EQ(session.video().selectedVideoModel(), other);
    EXPECT_EQ(session.sessionModel().selection(), WorkspaceSection::models);
    EXPECT_TRUE(session.sessionModel().takeVideoModelsRequest())
        << "the Models screen should open on the video models";
    EXPECT_EQ(menu.button()->text(), other.name);
}

TEST(VideoControls, ModesShowOnlyWhatTheModelCanAndAttachmentsBelongToTheirMode)
{
    Column column;
    Session &session = column.session();
    session.video().selectVideoModel(modelWith(VideoCapability::imageToVideo));
    // The picker is kept by reference, but its segments are looked up afresh by mode name each
    // time. The set changes with the model, and a mode the model lacks gives null.
    SegmentedPicker &modes = *column.controls->modePicker();
    ASSERT_TRUE(modes.segment("imageToVideo"));
    EXPECT_EQ(modes.segment("textToVideo")->text(), "Text to Video");
    EXPECT_TRUE(column.controls->chooseButton()->isHidden() || !column.controls->chooseButton()->isVisible());

    QTest::mouseClick(modes.segment("imageToVideo"), Qt::LeftButton);
    EXPECT_EQ(session.video().videoMode(), VideoCapability::imageToVideo);
    EXPECT_TRUE(column.controls->chooseButton()->isVisible());
    EXPECT_EQ(column.controls->chooseButton()->text(), "Choose an image…");

    // Choosing through the panel attaches the image; its preview loads its summary.
    const QString image = column.file("start.png");
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(image));
    // The answer has to be in place before the click, because the dialog is asked while the click
    // is being handled.
    column.video.rig->dialogs->answers = {image};
    QTest::mouseClick(column.controls->chooseButton(), Qt::LeftButton);
    // The URL and the file name are expected as soon as the click returns. The size line and the
    // thumbnail come from loading the file, so they are waited for.
    EXPECT_EQ(session.video().videoReferenceImageURL(), QUrl::fromLocalFile(image));
    VideoAttachmentPreview &preview = *column.controls->attachment();
    EXPECT_TRUE(preview.isVisible());
    EXPECT_EQ(preview.nameView()->text(), "start.png");
    ASSERT_TRUE(waitUntil([&] { return preview.details().startsWith("64 × 32 · "); }))
        << preview.details().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !preview.thumbnail().isNull(); }));

    // Video to video shows its own (empty) attachment; the image stays.
    const QString movie = column.file("source.mp4");
    // An empty result means the movie was written. Its 12 frames at 24 per second give the 0.5 sec
    // expected in the details below.
    ASSERT_TRUE(writeTestVideo(movie, 80, 48, 24, 12).isEmpty());
    const VideoModel &videoModel = modelWith(VideoCapability::videoToVideo);
    // If the model chosen for image to video is also the first that offers video to video, it is
    // already selected and is not chosen again.
    if (!(videoModel == session.video().selectedVideoModel()))
        session.video().selectVideoModel(videoModel);
    ASSERT_TRUE(modes.segment("videoToVideo"));
    QTest::mouseClick(modes.segment("videoToVideo"), Qt::LeftButton);
    EXPECT_EQ(column.controls->chooseButton()->text(), "Choose a video…");
    EXPECT_TRUE(drop(*column.controls, {QUrl::fromLocalFile(movie)}));
    EXPECT_EQ(session.video().videoSourceVideoURL(), QUrl::fromLocalFile(movie));
    ASSERT_TRUE(waitUntil([&] {
        return preview.details() == "80 × 48 · 0.5 sec · " + videoview::fileSizeText(QFileInfo(movie).size());
    })) << preview.details().toStdString();
    QTest::mouseClick(preview.removeButton(), Qt::LeftButton);
    // Removing clears the attachment of the current mode alone: the movie goes, while the image
    // chosen earlier in the other mode is still there.
    EXPECT_FALSE(session.video().videoSourceVideoURL());
    EXPECT_EQ(session.video().videoReferenceImageURL(), QUrl::fromLocalFile(image));
    EXPECT_TRUE(column.controls->chooseButton()->isVisible());

    // A model with text to video alone: one segment, no attachment row.
    if (const VideoModel *textOnly = modelWithModes({VideoCapability::textToVideo})) {
        session.video().selectVideoModel(*textOnly);
        EXPECT_FALSE(modes.segment("imageToVideo"));
        // The mode was video to video when this model was selected, so the checked segment shows
        // the choice falling back to a mode the new model has.
        EXPECT_TRUE(modes.segment("textToVideo")->isChecked());
        EXPECT_FALSE(column.controls->chooseButton()->isVisible());
    }
}

TEST(VideoControls, OnlyLocalRegularFilesOfTheModesKindAreAcceptedAsDrops)
{
    Column column;
    const QString image = column.file("start.png");
    QImage(8, 8, QImage::Format_RGB32).save(image);
    const QString text = column.file("notes.txt");
    writeFile(text, "just words");
    const QString movie = column.file("clip.mp4");
    writeFile(movie, "not checked beyond its kind");
    const QString fifo = column.file("pipe.png");
    // The name ends in .png, so its suffix alone would let it through. Opening a pipe for reading
    // normally blocks until a writer appears, so it has to be refused by its file type before
    // anything reads it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    using M = VideoCapability;
    struct Case {
        QList<QUrl> urls;
        M mode;
        bool accepted;
    };
    // The same image is accepted or refused depending on the mode alone, and text to video takes
    // no attachment. A list of two files is refused even though one of them would fit, and an
    // empty list is refused too.
    const std::vector<Case> cases = {
        {{QUrl::fromLocalFile(image)}, M::imageToVideo, true},
        {{QUrl::fromLocalFile(text)}, M::imageToVideo, false},
        {{QUrl::fromLocalFile("/dev/zero")}, M::imageToVideo, false},
        {{QUrl::fromLocalFile("/dev/zero")}, M::videoToVideo, false},
        {{QUrl::fromLocalFile(fifo)}, M::imageToVideo, false},
        {{QUrl::fromLocalFile(column.video.rig->root.path())}, M::imageToVideo, false},
        {{QUrl("https://example.org/start.png")}, M::imageToVideo, false},
        {{QUrl::fromLocalFile(image)}, M::textToVideo, false},
        {{QUrl::fromLocalFile(image)}, M::videoToVideo, false},
        {{QUrl::fromLocalFile(movie)}, M::videoToVideo, true},
        {{QUrl::fromLocalFile(text), QUrl::fromLocalFile(image)}, M::imageToVideo, false},
        {{}, M::imageToVideo, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.urls.isEmpty() ? QString() : c.urls.front().toString()).toStdString());
        EXPECT_EQ(VideoControls::droppedAttachment(c.urls, c.mode).has_value(), c.accepted);
    }

    // Through the widget: a refused drop leaves the attachment alone.
    column.session().video().selectVideoModel(modelWith(VideoCapability::imageToVideo));
    column.session().video().selectVideoMode(VideoCapability::imageToVideo);
    EXPECT_FALSE(drop(*column.controls, {QUrl::fromLocalFile(text)}));
    EXPECT_FALSE(drop(*column.controls, {QUrl::fromLocalFile("/dev/zero")}));
    // Checked before the good image is dropped, while the attachment is still empty, so that a
    // refused file that slipped through would show here.
    EXPECT_FALSE(column.session().video().videoReferenceImageURL());
    EXPECT_TRUE(drop(*column.controls, {QUrl::fromLocalFile(image)}));
    EXPECT_EQ(column.session().video().videoReferenceImageURL(), QUrl::fromLocalFile(image));
}

TEST(VideoControls, TheDirectionEditorCountsWarnsAndTakesPresets)
{
    Column column;
    Session &session = column.session();
    QPlainTextEdit &editor = *column.controls->promptEditor();
    auto *count = child<Readout>(*column.controls, "video.form.count");
    auto *warning = child<SymbolLabel>(*column.controls, "video.form.ageWarning");
    EXPECT_EQ(editor.placeholderText(), "Describe the subject, motion, camera, lighting, and mood…");
    EXPECT_EQ(editor.accessibleName(), "Creative direction");
    EXPECT_GE(editor.height(), 110);
    EXPECT_FALSE(warning->isVisible());

    // Blanks are counted and stored as typed. Trimming on either side would give a count of 0 or
    // an empty prompt.
    QTest::keyClicks(&editor, "   ");
    EXPECT_EQ(count->text(), "3");
    EXPECT_EQ(session.video().videoPrompt(), "   ");
    // This time the text is set in the session and not typed, so the count and the editor must
    // follow the model. The length of 1234 also makes the thousands separator visible.
    session.video().setVideoPrompt(QString(1234, QLatin1Char('x')));
    EXPECT_EQ(count->text(), "1,234");
    EXPECT_EQ(editor.toPlainText().size(), 1234);

    session.video().setVideoPrompt("a 12 year old girl on a beach");
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->text(),
              "This prompt describes someone under 18. Use clearly adult subjects, 18 or older. "
              "The app will not generate that content.");
    auto *product = child<QPushButton>(*column.controls, "video.form.preset.product");
    EXPECT_EQ(product->toolTip(),
              "Premium product reveal, controlled studio lighting, slow orbital camera, polished "
              "reflections");
    // The preset replaces the whole prompt instead of adding to it. The result equals the tooltip
    // exactly, and the warning raised by the earlier text disappears.
    QTest::mouseClick(product, Qt::LeftButton);
    EXPECT_EQ(session.video().videoPrompt(), product->toolTip());
    EXPECT_EQ(editor.toPlainText(), product->toolTip());
    EXPECT_FALSE(warning->isVisible());
}

TEST(VideoControls, TheAcknowledgementIsWithdrawnByTheRenderShapeButNotByGuidanceSeedOrPrompt)
{
    Column column;
    Session &session = column.session();
    // Returns what the session stored and not what was asked for, so asserting on it proves that
    // the acknowledgement was really taken.
    const auto accept = [&] {
        session.video().setVideoExperimentalAccepted(true);
        return session.video().videoExperimentalAccepted();
    };
    ASSERT_TRUE(accept());
    session.video().setVideoGuidance(session.video().videoGuidance() + 0.5);
    session.video().setVideoSeedText("42");
    session.video().setVideoPrompt("still accepted");
    session.video().setVideoEnhancePrompt(!session.video().videoEnhancePrompt());
    EXPECT_TRUE(session.video().videoExperimentalAccepted());

    const std::vector<std::function<void()>> changes = {
        [&] { session.video().setVideoFrames(session.video().videoFrames() + 8); },
        [&] { session.video().setVideoFPS(session.video().videoFPS() + 1); },
        [&] { session.video().setVideoSteps(session.video().videoSteps() + 1); },
        [&] { session.video().setVideoWidth(session.video().videoWidth() + 64); },
        [&] { session.video().setVideoHeight(session.video().videoHeight() + 64); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Each change withdraws the acknowledgement, so it is given again before the next one.
        // Without that, the flag would already be false and the later entries would prove nothing.
        ASSERT_TRUE(accept());
        changes[i]();
        EXPECT_FALSE(session.video().videoExperimentalAccepted()) << "change " << i;
    }
}

TEST(VideoControls, TheExperimentalToggleShowsOnlyForAnExperimentalFit)
{
    // Find a machine size and model on which the default profile is experimental.
    for (const std::int64_t gib : {16, 24, 32, 48, 64}) {
        Column column(machine(gib));
        for (const VideoModel &model : videoModelCatalogue()) {
            column.session().video().selectVideoModel(model);
            auto *toggle = column.controls->experimentalToggle();
            const VideoCompatibility fit = column.session().video().videoMemoryFit();
            EXPECT_EQ(toggle->isVisible(), fit == VideoCompatibility::experimental) << model.id.toStdString();
            if (fit != VideoCompatibility::experimental)
                continue;
            EXPECT_EQ(toggle->text(), "Allow this experimental model and profile");
            column.session().video().setVideoPrompt("a calm sea");
            // A check box reacts only over its box and label, so the click goes near the left
            // edge. The centre of a widget stretched wider than its label could miss.
            QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
            EXPECT_TRUE(column.session().video().videoExperimentalAccepted());
            auto *status = column.controls->modelStatus();
            EXPECT_EQ(status->fitView()->text(), "Experimental · Try anyway");
            return;
        }
    }
    // Without a matching pair the toggle was never clicked, so the test reports a skip and not a
    // pass.
    GTEST_SKIP() << "no experimental combination in the catalogue";
}

namespace {

// The largest difference of one channel between a pixel of `area` and `background`.
int largestContrast(const QImage &image, const QRect &area, const QColor &background)
{
    // Channels are compared one by one and the largest difference wins: a pixel of (30, 75, 32) on
    // (30, 30, 30) gives 45. The area must lie inside the image; an empty one gives 0.
    int largest = 0;
    // QRect's bottom() and right() name the last row and column inside the rectangle, hence <= in
    // both loops.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            largest =
                std::max({largest, std::abs(c.red() - background.red()),
                          std::abs(c.green() - background.green()), std::abs(c.blue() - background.blue())});
        }
    }
    return largest;
}

} // namespace

TEST(VideoControls, TheStatusRowWrapsWholeAtTheNarrowestColumnAndTheToggleReadsInDark)
{
    // Set before any column is built and held to the end of the test, so the widgets are created
    // and grabbed in the dark scheme.
    SchemeScope dark(AppAppearance::dark);
    for (const std::int64_t gib : {16, 24, 32, 48, 64}) {
        Column column(machine(gib));
        column.controls->resize(340, 1400);
        for (const VideoModel &model : videoModelCatalogue()) {
            column.session().video().selectVideoModel(model);
            if (column.session().video().videoMemoryFit() != VideoCompatibility::experimental)
                continue;
            // Layout changes are carried out through posted events. Reading the geometry before
            // they are handled could give the positions from before the model was selected.
            QApplication::processEvents();
            auto *status = column.controls->modelStatus();
            ASSERT_EQ(status->fitView()->text(), "Experimental · Try anyway");
            const std::vector<TextView *> parts{status->fitView(), status->availabilityView(),
                                                status->verificationView()};
            for (TextView *part : parts) {
                ASSERT_TRUE(part->isVisible());
                // One displayed line equal to the full text means that the part was neither
                // shortened nor broken across lines. Only whole parts may move to a new line.
                EXPECT_EQ(part->displayedLines(part->width()), QStringList{part->text()}) << "cut";
                EXPECT_LE(part->geometry().right(), status->width() - 1);
            }
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                EXPECT_FALSE(parts[i]->geometry().intersects(parts[i + 1]->geometry()));
            // The row holds every line it wraps onto.
            EXPECT_GE(status->height(), parts.back()->geometry().bottom() + 1);

            // The toggle's box stands out from the form behind it.
            QCheckBox *toggle = column.controls->experimentalToggle();
            ASSERT_TRUE(toggle->isVisible());
            const QImage form = column.controls->grab().toImage();
            // The picture is of the whole column, so the toggle's corner is converted to the
            // column's coordinates before any pixel is read.
            const QPoint origin = toggle->mapTo(column.controls.get(), QPoint(0, 0));
            // A point near the top right corner of the toggle, away from the box at its left,
            // serves as the background colour.
            const QColor behind = form.pixelColor(origin + QPoint(toggle->width() - 2, 1));
            // A square of 14 by 14 at the left edge, centred in height: for a toggle 20 high it
            // starts at row 3 and ends at row 16.
            const QRect box(origin + QPoint(0, toggle->height() / 2 - 7), QSize(14, 14));
            EXPECT_GE(largestContrast(form, box, behind), 40);
            return;
        }
    }
    GTEST_SKIP() << "no experimental combination in the catalogue";
}

TEST(VideoControls, TheOutputSectionEditsTheModelsSettings)
{
    Column column;
    Session &session = column.session();
    VideoOutputSection &output = column.output();
    // Advanced starts collapsed.
    EXPECT_FALSE(output.advanced()->isVisible());
    QTest::mouseClick(output.advancedToggle(), Qt::LeftButton);
    EXPECT_TRUE(output.advanced()->isVisible());

    // 121 frames at 24 per second last 5.04 seconds, which reads as "5.0 sec".
    session.video().setVideoFrames(121);
    session.video().setVideoFPS(24);
    EXPECT_EQ(output.durationView()->text(), "5.0 sec");
    EXPECT_EQ(output.framesView()->text(), "121");
    EXPECT_EQ(output.sizeView()->text(),
              QString("%1 × %2").arg(session.video().videoWidth()).arg(session.video().videoHeight()));

    // Profiles: every one of the model's, choosing one applies it.
    auto *quick = output.profilePicker()->segment("quick");
    ASSERT_TRUE(quick);
    QTest::mouseClick(quick, Qt::LeftButton);
    EXPECT_EQ(session.video().selectedVideoProfileID(), "quick");
    EXPECT_EQ(output.profilePicker()->chosen(), "quick");

    // The stepper moves by the model's frame step and stays in range.
    const int frames = session.video().videoFrames();
    const VideoGenerationConstraints limits = constraints(session.video().selectedVideoModel());
    QTest::mouseClick(output.framesStepper()->incrementButton(), Qt::LeftButton);
    // The expected value stops at the upper limit: with a step of 8 and a limit of 121, 97 would
    // go to 105 and 121 would stay where it is.
    EXPECT_EQ(session.video().videoFrames(), std::min(frames + limits.frameStep, limits.frameRange.upper));

    // A stored size that no canvas matches chooses no resolution; choosing one writes both.
    session.video().setVideoWidth(1234);
    EXPECT_EQ(output.resolution()->currentIndex(), -1);
    EXPECT_EQ(output.sizeView()->text(), QString("1234 × %1").arg(session.video().videoHeight()));
    ASSERT_GT(output.resolution()->count(), 0);
    const QSize first = output.resolution()->itemData(0).toSize();
    output.resolution()->setCurrentIndex(0);
    // Setting the index from code does not emit activated, which QComboBox sends only when a user
    // chooses. The test therefore emits it by hand, as a real choice would.
    emit output.resolution()->activated(0);
    EXPECT_EQ(QSize(session.video().videoWidth(), session.video().videoHeight()), first);
    // Changing the size by hand leaves the chosen profile's id as it was.
    EXPECT_EQ(session.video().selectedVideoProfileID(), "quick");

    // Seed: typed text goes as typed; the refresh button draws one below 2^31.
    QTest::keyClicks(output.seed(), "+7");
    EXPECT_EQ(session.video().videoSeedText(), "+7");
    QTest::mouseClick(output.newSeedButton(), Qt::LeftButton);
    bool number = false;
    // Parsed as 64 bits so that a seed beyond 2147483647 would be seen as too large. The flag is
    // needed because a failed parse also returns 0, which is within the range.
    const qint64 seed = session.video().videoSeedText().toLongLong(&number);
    EXPECT_TRUE(number);
    EXPECT_GE(seed, 0);
    EXPECT_LE(seed, 2147483647);
    EXPECT_EQ(output.seed()->text(), session.video().videoSeedText());
    EXPECT_EQ(output.newSeedButton()->toolTip(), "Create a random seed");

    // Guidance moves in halves and reads with one digit.
    session.video().setVideoGuidance(3.0);
    EXPECT_EQ(output.guidanceView()->text(), "3.0");
    // A slider holds whole numbers only, so one step of it stands for 0.5 of guidance, and 3.0
    // becomes 3.5.
    output.guidance()->setValue(output.guidance()->value() + 1);
    EXPECT_DOUBLE_EQ(session.video().videoGuidance(), 3.5);

    // The Gemma toggle only for LTX models without "2.5" in their id.
    for (const VideoModel &model : videoModelCatalogue()) {
        session.video().selectVideoModel(model);
        EXPECT_EQ(output.enhanceToggle()->isVisible(),
                  model.runtime == VideoRuntime::ltxMLX && !model.id.contains("2.5"))
            << model.id.toStdString();
    }
}

TEST(VideoControls, AnAttachmentReplacedBeforeItsPreviewLoadedShowsOnlyTheNewFile)
{
    Column column;
    VideoAttachmentPreview preview(nullptr, nullptr);
    const QString first = column.file("first.mp4");
    const QString second = column.file("second.png");
    ASSERT_TRUE(writeTestVideo(first, 64, 48, 24, 6).isEmpty());
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    ASSERT_TRUE(picture.save(second));
    EXPECT_EQ(preview.details(), "Loading details…");

    preview.setFile(QUrl::fromLocalFile(first), true);
    // The second file is set with no event handling in between, so results of the first load can
    // still arrive afterwards and must be dropped. The two files differ in size, 64 × 48 against
    // 30 × 20, so a mix-up would show.
    preview.setFile(QUrl::fromLocalFile(second), false);
    ASSERT_TRUE(
        waitUntil([&] { return preview.details() != "Loading details…" && !preview.thumbnail().isNull(); }));
    // The new file is already showing here. Letting the thumbnail work finish and then delivering
    // the queued events gives a late result of the first file its chance to overwrite the second,
    // which the checks below would catch.
    ThumbnailService::shared().waitForIdle();
    drainEvents();
    EXPECT_TRUE(preview.details().startsWith("30 × 20 · ")) << preview.details().toStdString();
    EXPECT_EQ(preview.thumbnail().size(), QSize(30, 20));
    EXPECT_EQ(preview.nameView()->text(), "second.png");

    // A file that cannot be shown: its own summary, and no thumbnail.
    const QString text = column.file("notes.png");
    writeFile(text, "not an image");
    preview.setFile(QUrl::fromLocalFile(text), false);
    ASSERT_TRUE(waitUntil([&] { return preview.thumbnail().isNull(); }));
    // The file holds 12 bytes of text, so there are no dimensions to report and the summary is the
    // file size alone.
    ASSERT_TRUE(waitUntil([&] { return preview.details() == videoview::fileSizeText(12); }))
        << preview.details().toStdString();
    EXPECT_FALSE(preview.isLoading()) << "the spinner turns for ever";
}

TEST(VideoControls, AStartingImageThatDoesNotDecodeIsRefusedWithItsReason)
{
    Column column;
    Session &session = column.session();
    session.video().selectVideoModel(modelWith(VideoCapability::imageToVideo));
    session.video().selectVideoMode(VideoCapability::imageToVideo);
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString good = column.file("good.png");
    ASSERT_TRUE(picture.save(good));
    const QString text = column.file("text.png");
    writeFile(text, "33 bytes of text, named a picture");
    const QString truncated = column.file("cut.png");
    // The first 60 bytes of a PNG hold its signature (8 bytes) and its header chunk (25 bytes), so
    // the dimensions can still be read while the picture data is cut off. Reading the header alone
    // would not reveal the damage.
    writeFile(truncated, readFile(good).first(60));
    VideoAttachmentPreview &preview = *column.controls->attachment();
    for (const QString &path : {text, truncated}) {
        SCOPED_TRACE(path.toStdString());
        // Cleared for each file. Otherwise the wait below would end at once on the error left by
        // the previous one.
        session.sessionModel().setIsPresentingError(false);
        column.video.rig->dialogs->answers = {path};
        QTest::mouseClick(column.controls->chooseButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return session.sessionModel().isPresentingError(); }));
        EXPECT_EQ(session.sessionModel().errorMessage(),
                  "\u201C" + QFileInfo(path).fileName() +
                      "\u201D is not a picture that can be opened here (PNG, JPEG, HEIC, "
                      "TIFF or WebP), or it is damaged.");
        EXPECT_FALSE(session.video().videoReferenceImageURL());
        // The button has to remain available after a refusal, and the next pass of the loop clicks
        // it again.
        EXPECT_TRUE(column.controls->chooseButton()->isVisible());
        EXPECT_FALSE(preview.isLoading());
    }
    // A HEIC photo is a starting image like any other.
    const QString heic = QStringLiteral(VELLUMARK_TEST_FIXTURES "/gradient-64x48.heic");
    EXPECT_TRUE(VideoControls::droppedAttachment({QUrl::fromLocalFile(heic)}, VideoCapability::imageToVideo));
    column.video.rig->dialogs->answers = {heic};
    // The loop above ended with an error showing. It is cleared so that the last check proves that
    // choosing this photo raised none.
    session.sessionModel().setIsPresentingError(false);
    QTest::mouseClick(column.controls->chooseButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return preview.details().startsWith("64 × 48 · "); }))
        << preview.details().toStdString();
    EXPECT_FALSE(preview.thumbnail().isNull());
    EXPECT_FALSE(session.sessionModel().isPresentingError());
}
