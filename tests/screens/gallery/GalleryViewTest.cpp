/*
 * Runs GalleryView over a session model with histories set by hand and picture files in the rig's
 * history folder, then acts on it by mouse, keyboard and accessibility queries. GalleryRig makes
 * the records and files, show builds a view from the histories present at that moment, and
 * view->grid() exposes card rectangles and thumbnail counts for checking. Thumbnails and deletions
 * finish asynchronously, so tests wait for the outcome before they look at cards or files. The
 * last test uses HistoryItemModel alone, without a view.
 */
#include "screens/gallery/GalleryView.h"

#include "core/HistoryStore.h"
#include "design/Typography.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/TextViews.h"
#include "screens/gallery/HistoryGrid.h"
#include "tests/support/LargePicture.h"
#include "tests/support/VideoTestFiles.h"
#include "tests/workspace/WorkspaceTestSupport.h"
#include "workspace/StudioModel.h"
#include "workspace/ThumbnailService.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <sys/stat.h>

namespace vm {
namespace {

using gallery::HistoryGrid;
using gallery::HistoryMediaType;

QString newID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Holds what a view refers to but does not own: the session model and the thumbnail service. A
// GalleryRig therefore has to outlive the views that show returns, which the tests ensure by
// declaring it first.
struct GalleryRig {
    test::ModelRig rig;
    ThumbnailService thumbnails;

    // Makes a record and, unless writePicture is false, a red 64 by 64 picture for it. With false
    // the history folder is still created, but the record names a file that the test has to make
    // itself or leave missing. An empty fileName becomes the id plus .png, so such records do not
    // share a file.
    GenerationRecord image(const QString &prompt, const QString &fileName = {}, bool writePicture = true)
    {
        GenerationRecord record;
        record.id = newID();
        record.prompt = prompt;
        record.width = 64;
        record.height = 64;
        record.seed = 7;
        record.imageFilename = fileName.isEmpty() ? record.id + ".png" : fileName;
        QDir().mkpath(rig.historyFolder());
        if (writePicture) {
            QImage picture(64, 64, QImage::Format_RGB32);
            picture.fill(Qt::red);
            // EXPECT is needed here because ASSERT macros return without a value and do not
            // compile in a function that returns one.
            EXPECT_TRUE(picture.save(QDir(rig.historyFolder()).filePath(record.imageFilename)));
        }
        return record;
    }
    // Only fills in the record; no file is written at videoPath, so a test that wants a first
    // frame has to write the video itself. The values describe a landscape clip of about five
    // seconds, 121 frames at 24 per second.
    VideoGenerationRecord video(const QString &prompt)
    {
        VideoGenerationRecord record;
        record.id = newID();
        record.prompt = prompt;
        record.modelID = "ltx-video";
        record.width = 768;
        record.height = 512;
        record.frames = 121;
        record.fps = 24;
        record.videoPath = rig.root.filePath(record.id + ".mp4");
        return record;
    }
    std::unique_ptr<GalleryView> show()
    {
        auto view = std::make_unique<GalleryView>(rig.model->sessionModel(), thumbnails);
        view->resize(1000, 700);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return view;
    }
    void settle()
    {
        // Workers finish first, then the event loop delivers their results. The second pass picks
        // up events that were posted while the first one ran.
        thumbnails.waitForIdle();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
};

QString subtitle(const GalleryView &view)
{
    return view.findChild<ConsoleTitle *>("history.title")->subtitleView()->text();
}

QWidget *body(const GalleryView &view)
{
    return view.findChild<QStackedWidget *>()->currentWidget();
}

TEST(GalleryView, EmptyHistoryOffersTheStudioAndOpensOnVideosWhenOnlyVideosExist)
{
    GalleryRig g;
    g.rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
    {
        // This view ends with the block, so the next one is built when videos already exist and
        // has to choose its media type from the histories.
        auto view = g.show();
        EXPECT_EQ(body(*view)->objectName(), "history.empty");
        EXPECT_EQ(view->findChild<Stencil *>("history.empty.title")->text(), "NO IMAGES");
        EXPECT_EQ(view->findChild<TextView *>("history.empty.text")->text(),
                  "Images you generate in Studio appear here.");
        EXPECT_EQ(subtitle(*view), "0 RECORDS");
        auto *open = view->findChild<QPushButton *>("history.empty.open");
        EXPECT_EQ(open->text(), "Open Studio");
        QTest::mouseClick(open, Qt::LeftButton);
        EXPECT_EQ(g.rig.model->sessionModel().selection(), WorkspaceSection::studio);
    }
    g.rig.model->sessionModel().setVideoHistory({g.video("waves"), g.video("forest")});
    auto view = g.show();
    EXPECT_EQ(view->mediaType(), HistoryMediaType::videos);
    EXPECT_EQ(body(*view)->objectName(), "history.grid");
    EXPECT_EQ(subtitle(*view), "2 RECORDS");
    QTest::mouseClick(view->findChild<QWidget *>("history.media.images"), Qt::LeftButton);
    EXPECT_EQ(view->mediaType(), HistoryMediaType::images);
    EXPECT_EQ(view->findChild<Stencil *>("history.empty.title")->text(), "NO IMAGES");
    QTest::mouseClick(view->findChild<QWidget *>("history.media.videos"), Qt::LeftButton);
    EXPECT_EQ(body(*view)->objectName(), "history.grid");
}

TEST(GalleryView, SearchFiltersCountsAndShowsNoMatches)
{
    GalleryRig g;
    g.rig.model->sessionModel().setHistory({g.image("a black cat"), g.image("a dog"), g.image("CATHEDRAL")});
    auto view = g.show();
    EXPECT_EQ(subtitle(*view), "3 RECORDS");
    auto *search = view->findChild<QLineEdit *>("history.search");
    EXPECT_EQ(search->placeholderText(), "Search prompts");
    // cat matches a black cat and, ignoring case, CATHEDRAL. Typing x after it searches for catx,
    // which matches none.
    QTest::keyClicks(search, "cat");
    EXPECT_EQ(subtitle(*view), "2 RECORDS");
    EXPECT_EQ(view->grid()->items().size(), 2u);
    QTest::keyClicks(search, "x");
    EXPECT_EQ(subtitle(*view), "0 RECORDS");
    EXPECT_EQ(body(*view)->objectName(), "history.noMatches");
    search->clear();
    EXPECT_EQ(body(*view)->objectName(), "history.grid");
    EXPECT_EQ(subtitle(*view), "3 RECORDS");
}

TEST(GalleryView, ThumbnailsLoadOffTheGuiThreadAndAnEscapingNameStaysMissing)
{
    GalleryRig g;
    // A file outside the history folder that the escaping record names.
    QImage outside(8, 8, QImage::Format_RGB32);
    outside.fill(Qt::blue);
    QDir().mkpath(g.rig.historyFolder());
    // cleanPath turns the name into a plain sibling of the history folder. The file has no suffix
    // to tell its type, so the PNG format is named.
    ASSERT_TRUE(outside.save(QDir::cleanPath(g.rig.historyFolder() + "/../x"), "PNG"));
    GenerationRecord escaping = g.image("escaping", "../x", false);
    g.rig.model->sessionModel().setHistory({g.image("one"), escaping, g.image("gone", {}, false)});
    auto view = g.show();
    // The counter reaching 0 means that no thumbnail is pending; settle then waits for the service
    // and delivers what is still queued, so the counts below are final.
    ASSERT_TRUE(test::waitUntil([&] { return view->grid()->loadingThumbnailCount() == 0; }));
    g.settle();
    // Only the record with its picture in the folder shows one.
    EXPECT_EQ(view->grid()->heldThumbnailCount(), 1);
    // Row 1 is the escaping record. Its path is left empty, so the grid has nothing to load
    // although the picture outside the folder exists.
    EXPECT_EQ(view->grid()->items()[1].picturePath, "");
    EXPECT_GT(view->grid()->heldThumbnailBytes(), 0);
}

TEST(GalleryView, ThumbnailsThatCanNeverLoadSayNoPreviewInsteadOfSpinning)
{
    GalleryRig g;
    QDir().mkpath(g.rig.historyFolder());
    const QDir folder(g.rig.historyFolder());
    GenerationRecord fifo = g.image("a pipe", "pipe.png", false);
    // Opening a pipe for reading normally blocks until a writer comes, so a plain open here would
    // leave a thumbnail worker hanging.
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath("pipe.png")).constData(), 0600), 0);
    GenerationRecord device = g.image("a device", "zero.png", false);
    // /dev/zero never ends, so reading it to the end would not finish.
    ASSERT_TRUE(QFile::link("/dev/zero", folder.filePath("zero.png")));
    GenerationRecord directory = g.image("a folder", "folder.png", false);
    ASSERT_TRUE(folder.mkpath("folder.png"));
    GenerationRecord huge = g.image("too large", "huge.png", false);
    // 20000 by 20000 is 400 million pixels, which at four bytes each would take 1.6 GB once
    // decoded.
    ASSERT_TRUE(test::writeLargeBlackPng(folder.filePath("huge.png"), 20000, 20000));
    GenerationRecord escaping = g.image("escaping", "../x", false);
    // The order sets the card numbers used below: 0 is the good picture, 1 to 5 are the ones that
    // cannot load.
    g.rig.model->sessionModel().setHistory({g.image("one"), fifo, device, directory, huge, escaping});
    auto view = g.show();
    ASSERT_TRUE(test::waitUntil([&] { return view->grid()->loadingThumbnailCount() == 0; }));
    g.settle();
    EXPECT_FALSE(view->grid()->showsNoPreview(0));
    for (int card = 1; card <= 5; ++card)
        EXPECT_TRUE(view->grid()->showsNoPreview(card)) << card;
    // The spinner's timer stops once nothing in view is loading.
    auto *timer = view->grid()->findChild<QTimer *>(QStringLiteral("history.spinner"));
    ASSERT_TRUE(timer);
    EXPECT_TRUE(test::waitUntil([&] { return !timer->isActive(); }));
}

TEST(GalleryView, VideoCardsShowTheirFirstFrameAndTallerCardsForPortraitVideos)
{
    GalleryRig g;
    VideoGenerationRecord wide = g.video("waves");
    VideoGenerationRecord portrait = g.video("tower");
    portrait.width = 512;
    portrait.height = 768;
    ASSERT_EQ(test::writeTestVideo(wide.videoPath, 96, 64, 24, 4), "");
    VideoGenerationRecord missing = g.video("missing");
    g.rig.model->sessionModel().setVideoHistory({wide, portrait, missing});
    auto view = g.show();
    ASSERT_EQ(view->mediaType(), HistoryMediaType::videos);
    ASSERT_TRUE(test::waitUntil([&] { return view->grid()->loadingThumbnailCount() == 0; }));
    g.settle();
    EXPECT_EQ(view->grid()->heldThumbnailCount(), 1);
    // Cards of one row share its height; the portrait thumbnail is what makes it taller.
    const QRect wideCard = view->grid()->cardRect(0);
    EXPECT_EQ(wideCard.height(), view->grid()->cardRect(1).height());
    // With the portrait card gone, the same wide card is measured alone. Its row loses the height
    // that the 512 by 768 video had given it.
    g.rig.model->sessionModel().setVideoHistory({wide});
    EXPECT_LT(view->grid()->cardRect(0).height(), wideCard.height());

    // A click opens the video in the video workspace.
    QTest::mouseClick(view->grid()->canvas(), Qt::LeftButton, {}, view->grid()->openButtonRect(0).center());
    EXPECT_EQ(g.rig.model->sessionModel().selection(), WorkspaceSection::video);
}

TEST(GalleryView, OpenDeleteAndCancelActOnTheCard)
{
    GalleryRig g;
    GenerationRecord cat = g.image("a black cat");
    GenerationRecord dog = g.image("a dog");
    g.rig.model->sessionModel().setHistory({cat, dog});
    g.rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
    auto view = g.show();
    QWidget *canvas = view->grid()->canvas();

    // The card's context menu offers Open, a divider and Delete.
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, view->grid()->cardRect(0).center(),
                                canvas->mapToGlobal(view->grid()->cardRect(0).center()));
    // sendEvent returns once the canvas has handled the event, and the menu is looked up right
    // after, so the menu must open without blocking in exec.
    QCoreApplication::sendEvent(canvas, &menuEvent);
    auto *menu = canvas->findChild<QMenu *>("history.card.menu");
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->actions()[0]->text(), "Open");
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    EXPECT_EQ(menu->actions()[2]->text(), "Delete");
    menu->close();

    // Delete, then Cancel: nothing goes.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, view->grid()->deleteButtonRect(1).center());
    // deleteAlert gives the open alert, or null when there is none. The alert must not block the
    // click that opens it, or the test could not go on to press its buttons.
    QMessageBox *alert = view->deleteAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Delete generation?");
    EXPECT_EQ(alert->informativeText(),
              QString::fromUtf8("“a dog” will be permanently removed from this computer."));
    // As rich text, a prompt containing tags would be rendered instead of quoted. The label is
    // found by the object name that QMessageBox gives it.
    auto *informative = alert->findChild<QLabel *>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    QTest::mouseClick(alert->findChild<QPushButton *>("history.deleteAlert.cancel"), Qt::LeftButton);
    // A delete, had Cancel started one, would still be on its way.
    ASSERT_TRUE(test::waitUntilWorkHasEnded());
    EXPECT_EQ(g.rig.model->sessionModel().history().size(), 2u);
    EXPECT_TRUE(QFile::exists(QDir(g.rig.historyFolder()).filePath(dog.imageFilename)));
    EXPECT_EQ(view->deleteAlert(), nullptr);

    // Delete, then Delete: the card goes and the count drops.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, view->grid()->deleteButtonRect(1).center());
    alert = view->deleteAlert();
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->findChild<QPushButton *>("history.deleteAlert.delete"), Qt::LeftButton);
    // Deletion is asynchronous, and this waits for the history to shrink. The files are checked
    // with no further wait, so the dog's picture must be gone by then.
    ASSERT_TRUE(test::waitUntil([&] { return g.rig.model->sessionModel().history().size() == 1u; }));
    EXPECT_EQ(subtitle(*view), "1 RECORDS");
    EXPECT_FALSE(QFile::exists(QDir(g.rig.historyFolder()).filePath(dog.imageFilename)));
    EXPECT_TRUE(QFile::exists(QDir(g.rig.historyFolder()).filePath(cat.imageFilename)));

    // A click on the card opens it in the Studio.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, view->grid()->cardRect(0).center());
    ASSERT_TRUE(
        test::waitUntil([&] { return g.rig.model->sessionModel().selection() == WorkspaceSection::studio; }));
    EXPECT_EQ(g.rig.model->studio().currentRecord(), cat);
}

TEST(GalleryView, DeletingAnEscapingRecordRemovesNothingOutsideTheFolder)
{
    GalleryRig g;
    QDir().mkpath(g.rig.historyFolder());
    const QString outside = QDir::cleanPath(g.rig.historyFolder() + "/../x");
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(outside, "PNG"));
    // false keeps the rig from writing a picture through the name ../x, so the file at stake is
    // the blue one saved above.
    GenerationRecord escaping = g.image("escaping", "../x", false);
    g.rig.model->sessionModel().setHistory({escaping});
    auto view = g.show();
    QTest::mouseClick(view->grid()->canvas(), Qt::LeftButton, {}, view->grid()->deleteButtonRect(0).center());
    QMessageBox *alert = view->deleteAlert();
    ASSERT_NE(alert, nullptr);
    QTest::mouseClick(alert->findChild<QPushButton *>("history.deleteAlert.delete"), Qt::LeftButton);
    // The session may either drop the record or report an error; both count as finished. Without
    // the wait, the file could still be there merely because the deletion had not run yet.
    ASSERT_TRUE(test::waitUntil([&] {
        return g.rig.model->sessionModel().history().empty() ||
               g.rig.model->sessionModel().isPresentingError();
    }));
    EXPECT_TRUE(QFile::exists(outside));
}

TEST(GalleryView, HistoryWorksFromTheKeyboardAloneOpenDeleteWithConfirmationAndTheCardMenu)
{
    GalleryRig g;
    GenerationRecord cat = g.image("a black cat");
    GenerationRecord dog = g.image("a dog");
    GenerationRecord fox = g.image("a red fox");
    g.rig.model->sessionModel().setHistory({cat, dog, fox});
    g.rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
    auto view = g.show();
    // Keyboard focus needs an active window, so the test has to wait for activation before it
    // sends keys to the focused widget.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    HistoryGrid *grid = view->grid();

    // Tab reaches the grid, on its first card.
    view->findChild<QLineEdit *>("history.search")->setFocus(Qt::TabFocusReason);
    // Ten steps are a limit, so a broken tab order fails at the assertion instead of looping for
    // ever. Each key goes to whichever widget has the focus at that moment.
    for (int i = 0; i < 10 && !grid->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(grid->hasFocus());
    EXPECT_EQ(grid->currentIndex().row(), 0);

    // A screen reader reads a list of cards named by their prompts.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(grid);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 3);
    EXPECT_EQ(list->child(1)->text(QAccessible::Name), "a dog");
    EXPECT_TRUE(list->child(1)->text(QAccessible::Description).contains("SEED 7"));

    // The focused card carries the ring; the grid without focus draws none.
    const QImage focused = grid->viewport()->grab(grid->cardRect(0).adjusted(-2, -2, 2, 2)).toImage();

    // Right moves to the dog; Delete asks, Return answers the default, Cancel: nothing goes.
    QTest::keyClick(grid, Qt::Key_Right);
    EXPECT_EQ(grid->currentIndex().row(), 1);
    QTest::keyClick(grid, Qt::Key_Delete);
    QMessageBox *alert = view->deleteAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->informativeText(),
              QString::fromUtf8("“a dog” will be permanently removed from this computer."));
    ASSERT_TRUE(QTest::qWaitForWindowActive(alert));
    // The key goes to the widget the alert has focused, not to a button the test picks, so this
    // shows that Cancel is the default.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(view->deleteAlert(), nullptr);
    ASSERT_TRUE(test::waitUntilWorkHasEnded());
    EXPECT_EQ(g.rig.model->sessionModel().history().size(), 3u);
    EXPECT_TRUE(QFile::exists(QDir(g.rig.historyFolder()).filePath(dog.imageFilename)));

    // Delete again, Tab to "Delete" and press Space: the dog goes, the keyboard stays on the
    // card that took its place.
    QTRY_VERIFY(grid->hasFocus());
    QTest::keyClick(grid, Qt::Key_Delete);
    alert = view->deleteAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(alert));
    auto *remove = alert->findChild<QPushButton *>("history.deleteAlert.delete");
    for (int i = 0; i < 5 && QApplication::focusWidget() != remove; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), remove);
    QTest::keyClick(remove, Qt::Key_Space);
    QTRY_COMPARE(g.rig.model->sessionModel().history().size(), 2u);
    // The history holds cat and fox now, so the fox has moved from index 2 to 1, and the current
    // row stays 1 while the card under it changes.
    EXPECT_EQ(g.rig.model->sessionModel().history()[1].id, fox.id);
    QTRY_VERIFY(grid->hasFocus());
    EXPECT_EQ(grid->currentIndex().row(), 1);
    // list was obtained before the deletion, so the same accessible object has to follow the
    // model.
    EXPECT_EQ(list->childCount(), 2);

    // The Menu key opens the card's menu of Open and Delete.
    QTest::keyClick(grid, Qt::Key_Menu);
    auto *menu = grid->findChild<QMenu *>("history.card.menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->actions()[0]->text(), "Open");
    EXPECT_EQ(menu->actions()[2]->text(), "Delete");
    menu->close();
    QCoreApplication::processEvents();

    // Return opens the fox in the Studio.
    grid->setFocus(Qt::TabFocusReason);
    QTest::keyClick(grid, Qt::Key_Return);
    EXPECT_EQ(g.rig.model->sessionModel().selection(), WorkspaceSection::studio);
    EXPECT_EQ(g.rig.model->studio().currentRecord(), fox);

    view->findChild<QLineEdit *>("history.search")->setFocus(Qt::TabFocusReason);
    // The first picture was taken of card 0, so the current index returns there. Both grabs then
    // cover the same card plus 2 pixels on each side, which takes in a ring drawn around its edge.
    grid->setCurrentIndex(grid->model()->index(0, 0));
    const QImage unfocused = grid->viewport()->grab(grid->cardRect(0).adjusted(-2, -2, 2, 2)).toImage();
    EXPECT_NE(focused, unfocused);
}

TEST(GalleryView, ALongSeedIsShownWholeOnANarrowCardAndAVideoCardReadsAsAVideoPreview)
{
    GalleryRig g;
    GenerationRecord record = g.image("a lighthouse");
    record.seed = 18446744073709551615ull;
    record.width = record.height = 10000;
    g.rig.model->sessionModel().setHistory({record});
    g.rig.model->sessionModel().setVideoHistory({g.video("waves at dusk")});
    auto view = g.show();
    view->resize(268, 700); // one column at its narrowest
    QCoreApplication::processEvents();
    HistoryGrid *grid = view->grid();
    const int content = grid->columnWidth() - 2 * HistoryGrid::cardPadding;
    // The text is measured in the font this check assumes for the size line. If it fitted the
    // content width, nothing would wrap and the height comparison below would mean nothing.
    ASSERT_GT(QFontMetricsF(Typography::readout(10)).horizontalAdvance(gallery::imageSizeText(record)),
              content)
        << "the size line must not fit on one line for this check";
    // The size line wraps to a second line rather than cut the seed: the card grows by a line.
    GenerationRecord shortSeed = record;
    // The copy keeps the id, prompt and dimensions, so only the seed can account for a difference
    // in height. The long card is measured before the history is replaced.
    shortSeed.seed = 7;
    const int longHeight = grid->cardRect(0).height();
    g.rig.model->sessionModel().setHistory({shortSeed});
    QCoreApplication::processEvents();
    EXPECT_GT(longHeight, grid->cardRect(0).height());

    view->setMediaType(HistoryMediaType::videos);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(grid);
    ASSERT_EQ(list->childCount(), 1);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), "waves at dusk");
    EXPECT_TRUE(list->child(0)->text(QAccessible::Description).startsWith("Video preview"));
}

TEST(GalleryView, OnlyCardsNearTheViewHoldThumbnailsWhereverTheGridIsScrolled)
{
    GalleryRig g;
    std::vector<GenerationRecord> records;
    for (int i = 0; i < 90; ++i)
        records.push_back(g.image(QStringLiteral("a study number %1").arg(i)));
    g.rig.model->sessionModel().setHistory(records);
    auto view = g.show();
    HistoryGrid *grid = view->grid();
    QScrollBar *bar = grid->verticalScrollBar();
    // With less to scroll, the kept range could cover the whole list, and the test could not show
    // that distant cards let go of their pictures.
    ASSERT_GT(bar->maximum(), 3 * grid->canvas()->height()) << "the history must be several screens long";
    for (const int value : {0, bar->maximum() / 2, bar->maximum(), bar->maximum() / 3}) {
        SCOPED_TRACE(value);
        bar->setValue(value);
        ASSERT_TRUE(test::waitUntil([&] { return grid->loadingThumbnailCount() == 0; }));
        g.settle();
        // The cards in view and a screen above and below: those and only those.
        const QRect shown = grid->canvas()->rect();
        // cardRect is in canvas coordinates and changes with the scroll position, so the band can
        // be fixed: one view height above the canvas, the canvas itself, and one below.
        const QRect near = shown.adjusted(0, -shown.height(), 0, shown.height());
        QStringList expected;
        QStringList held;
        for (int row = 0; row < int(grid->items().size()); ++row) {
            const QString &id = grid->items()[std::size_t(row)].id();
            if (grid->cardRect(row).intersects(near))
                expected << id;
            if (!grid->picture(id).isNull())
                held << id;
        }
        // These bounds keep the comparison meaningful: an empty list would match an empty one, and
        // 60 or more of the 90 cards would mean that the band excludes too few.
        EXPECT_GT(expected.size(), 0);
        EXPECT_LT(expected.size(), 60);
        EXPECT_EQ(held, expected);
    }
}

TEST(GalleryView, CardLinesAreWrappedAgainWhenTheColumnNarrows)
{
    GalleryRig g;
    GenerationRecord record =
        g.image("a lighthouse on a granite headland at dusk with gulls circling the lamp");
    record.seed = 18446744073709551615ull;
    record.width = record.height = 10000;
    g.rig.model->sessionModel().setHistory({record});
    auto view = g.show();
    HistoryGrid *grid = view->grid();
    // Copied as a list of its own, because narrowing the grid wraps the card again and the earlier
    // lines would be gone.
    const QStringList wide = grid->cardTexts(0).prompt;
    view->resize(268, 700);
    QCoreApplication::processEvents();
    const HistoryGrid::CardTexts &narrow = grid->cardTexts(0);
    const int content = grid->columnWidth() - 2 * HistoryGrid::cardPadding;
    EXPECT_NE(narrow.prompt, wide);
    for (const QString &line : narrow.prompt)
        EXPECT_LE(QFontMetricsF(Typography::system(13, QFont::Medium)).horizontalAdvance(line), content + 0.5)
            << line.toStdString();
    EXPECT_EQ(narrow.size.size(), 2) << "the long seed wraps at the narrow width";
}

TEST(GalleryView, RecordsDroppedFromTheListGoInRunsOfNeighbours)
{
    GalleryRig g;
    std::vector<gallery::HistoryItem> items;
    for (int i = 0; i < 10; ++i)
        items.push_back({g.image(QString::number(i), {}, false), std::nullopt, {}});
    gallery::HistoryItemModel model;
    model.setItems(items);
    std::vector<std::pair<int, int>> removed;
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [&](const QModelIndex &, int first, int last) { removed.emplace_back(first, last); });
    std::vector<gallery::HistoryItem> kept{items[0], items[4], items[5], items[9]};
    model.setItems(kept);
    // Rows 1 to 3 and 6 to 8 drop out, and each run is reported once, the later one first.
    // Removing 6 to 8 leaves the numbers 1 to 3 valid; the other way round, the second run would
    // have moved to 3 to 5 by then.
    EXPECT_EQ(removed, (std::vector<std::pair<int, int>>{{6, 8}, {1, 3}}));
    ASSERT_EQ(model.rowCount(), 4);
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(model.data(model.index(row), Qt::DisplayRole).toString(), kept[std::size_t(row)].prompt());
}

} // namespace
} // namespace vm
