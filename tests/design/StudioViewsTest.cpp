/*
 * Checks the studio's widgets in three ways: by calling their pure layout and formatting
 * functions, by reading their child views and signals after simulated input, and by rendering them
 * to an image and comparing pixels with palette roles. Pixel positions are tied to the size passed
 * to test::render, so the two must change together. The default locale and the colour scheme are
 * shared by the whole process, so tests change them only through scope objects that put them back.
 */
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SeedControl.h"
#include "design/widgets/StatusBar.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"

#include <QDir>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace vm {
namespace {

// Swaps the process-wide default locale for the length of a block. The destructor restores it even
// when an ASSERT leaves the test early, so later tests do not inherit it.
struct LocaleScope {
    // `previous` is initialised before the body runs, so it holds the old default and not the new
    // one.
    explicit LocaleScope(const QLocale &locale) : previous(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(previous); }
    QLocale previous;
};

// What a rendered run button shows inside its border: the fill behind the text, and the runs of
// columns that hold text (the label, then the shortcut hint when there is one).
struct DrawnRunButton {
    QImage image;
    QColor background;
    std::vector<std::pair<int, int>> textRuns; // first and last column of each

    // Renders at 200 x 34 and scans column by column, leaving out the outer two pixels on every
    // side so that the border is not taken for text.
    explicit DrawnRunButton(RunButton &button) : image(test::render(button, {200, 34}))
    {
        // Sampled near the left edge at mid-height, inside the border and left of the centred
        // text. Text reaching this pixel would spoil every comparison below.
        background = image.pixelColor(3, 17);
        // Glyphs of one word lie closer together than the gap between the label and the hint.
        constexpr int wordGap = 6;
        // Starting with a full gap makes the first inked column open a run; otherwise
        // textRuns.back() would be called on an empty vector.
        int blank = wordGap;
        for (int x = 2; x < image.width() - 2; ++x) {
            bool ink = false;
            // One pixel that differs from the fill by more than the tolerance marks the column as
            // inked, and the scan of that column ends there.
            for (int y = 2; y < image.height() - 2 && !ink; ++y)
                ink = !test::near(image.pixelColor(x, y), background, 6);
            if (!ink) {
                ++blank;
                continue;
            }
            // With ink at columns 50, 53 and 60, the two blanks before 53 keep it in the first
            // run, while the six before 60 start a second.
            if (blank >= wordGap)
                textRuns.push_back({x, x});
            textRuns.back().second = x;
            blank = 0;
        }
    }

    // The colour of the glyphs' cores in a run of text: its pixel furthest from the background
    // (antialiased edges lie between the two).
    QColor strongest(std::pair<int, int> run) const
    {
        // Sum of the three channel differences, so from 0 for the background itself up to 765
        // between black and white.
        const auto distance = [this](QColor c) {
            return std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                   std::abs(c.blue() - background.blue());
        };
        // Beginning at distance 0 with a strict comparison means a run without ink returns the
        // background, and equally distant pixels keep the first one found.
        QColor found = background;
        for (int x = run.first; x <= run.second; ++x)
            for (int y = 2; y < image.height() - 2; ++y)
                if (const QColor c = image.pixelColor(x, y); distance(c) > distance(found))
                    found = c;
        return found;
    }
};

// The opaque colour seen when `top` is painted at `opacity` on `bottom`. White at 0.55 on black
// gives 0.55 in each channel, about 140 of 255. An opacity of 1 returns `top` unchanged.
QColor over(QColor top, qreal opacity, QColor bottom)
{
    return QColor::fromRgbF(top.redF() * opacity + bottom.redF() * (1 - opacity),
                            top.greenF() * opacity + bottom.greenF() * (1 - opacity),
                            top.blueF() * opacity + bottom.blueF() * (1 - opacity));
}

TEST(RunButtonLook, DrawsFillLabelHintAndBorderByKindAndWhetherARunMayStart)
{
    enum class Shown { runnable, notRunnable, cancel };
    struct Case {
        Shown shown;
        // nullopt means no fill of its own. The test then only requires that the background is
        // neither ink nor well.
        std::optional<ColorRole> fill;
        ColorRole label;
        std::optional<std::pair<ColorRole, qreal>> hint; // its role and opacity
        bool border;
    };
    const Case cases[] = {
        {Shown::runnable, ColorRole::ink, ColorRole::paper, std::pair{ColorRole::paper, 0.55}, false},
        {Shown::notRunnable, ColorRole::well, ColorRole::inkMuted, std::pair{ColorRole::inkFaint, 1.0}, true},
        {Shown::cancel, std::nullopt, ColorRole::ink, std::nullopt, true},
    };
    for (const AppAppearance scheme : {AppAppearance::light, AppAppearance::dark}) {
        // Lives for one pass of the loop, so the button is built, drawn and compared with the
        // palette under the same scheme.
        test::SchemeScope inScheme(scheme);
        for (const Case &c : cases) {
            RunButton button;
            if (c.shown == Shown::cancel)
                button.showCancel();
            else
                button.showRun(c.shown == Shown::runnable);
            const DrawnRunButton drawn(button);
            const auto where = ::testing::Message() << "case " << int(c.shown) << ", scheme " << int(scheme);

            if (c.fill)
                EXPECT_TRUE(test::near(drawn.background, test::role(*c.fill))) << where;
            else
                for (ColorRole filled : {ColorRole::ink, ColorRole::well})
                    EXPECT_FALSE(test::near(drawn.background, test::role(filled))) << where;
            // The leftmost pixel at mid-height lies on the border. Comparing the match with
            // c.border also proves that a runnable button has no line there.
            EXPECT_EQ(test::near(drawn.image.pixelColor(0, 17), test::role(ColorRole::line)), c.border)
                << where;

            // An ASSERT, because the indexing into textRuns below needs these runs to exist.
            ASSERT_EQ(drawn.textRuns.size(), c.hint ? 2u : 1u) << where;
            EXPECT_TRUE(test::near(drawn.strongest(drawn.textRuns[0]), test::role(c.label), 8)) << where;
            if (c.hint) {
                // A translucent hint never shows its role's plain colour, so the expected colour
                // is blended with the fill measured in the image.
                const QColor hint = over(test::role(c.hint->first), c.hint->second, drawn.background);
                EXPECT_TRUE(test::near(drawn.strongest(drawn.textRuns[1]), hint, 8)) << where;
                // Label and hint together sit in the middle of the box.
                const int left = drawn.textRuns.front().first;
                // Columns right of the text: if the last inked column is 149 of 200, 50 remain,
                // which matches a first inked column of 50.
                const int right = drawn.image.width() - 1 - drawn.textRuns.back().second;
                EXPECT_NEAR(left, right, 4) << where;
            }
        }
    }
    EXPECT_EQ(RunButton::shortcutHint(), QStringLiteral("Ctrl+\u21A9"));
}

TEST(RunButtonWidget, CancelIsAlwaysEnabledAndRunOnlyWhenARunMayStart)
{
    RunButton button;
    button.showRun(false);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.label(), "RUN");
    // Called on a button that showRun(false) has just disabled, so this proves that showCancel
    // enables it again and does not merely leave it alone.
    button.showCancel();
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.label(), "CANCEL");
    button.showRun(true);
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.sizeHint().height(), 34);

    // The enabled RUN box is filled with ink; the disabled one with the well.
    const QImage on = test::render(button, {200, 34});
    // Column 5 is past the border but still left of the label, so it shows the bare fill.
    EXPECT_TRUE(test::near(on.pixelColor(5, 17), test::role(ColorRole::ink)));
    button.showRun(false);
    const QImage off = test::render(button, {200, 34});
    EXPECT_TRUE(test::near(off.pixelColor(5, 17), test::role(ColorRole::well)));
    EXPECT_TRUE(test::near(off.pixelColor(0, 17), test::role(ColorRole::line)));
}

TEST(DenoiseContent, SlotsBarsAndSummaryFollowTheDurations)
{
    // The slot count is held between 1 and 16: zero and negative step counts still give one slot,
    // and 30 steps give 16.
    EXPECT_EQ(Denoise::slotCount(0), 1);
    EXPECT_EQ(Denoise::slotCount(4), 4);
    EXPECT_EQ(Denoise::slotCount(30), 16);
    EXPECT_EQ(Denoise::slotCount(-3), 1);

    // Without durations the slots are still laid out and numbered, but their bar heights stay
    // unset, which is different from a height of zero.
    const DenoiseStripContent empty = Denoise::content(4, {});
    EXPECT_EQ(empty.summary, "AWAITING RUN");
    ASSERT_EQ(empty.cells.size(), 4u);
    EXPECT_EQ(empty.cells[0].number, "01");
    EXPECT_EQ(empty.cells[3].number, "04");
    EXPECT_FALSE(empty.cells[0].barHeight);

    // Bars scale to the longest step at 40 px, so 0.25 s beside 0.5 s gives 20. The summary takes
    // the mean, 0.75 / 2 = 375 ms, and its inverse, 1 / 0.375 = 2.67, shown as 2.7 it/s. The last
    // duration is the newest.
    const DenoiseStripContent two = Denoise::content(2, {0.5, 0.25});
    EXPECT_EQ(two.summary, QStringLiteral("0.75 s TOTAL \u00B7 375 ms / STEP \u00B7 2.7 it/s"));
    EXPECT_EQ(two.cells[0].barHeight, 40.0);
    EXPECT_FALSE(two.cells[0].newest);
    EXPECT_EQ(two.cells[1].barHeight, 20.0);
    EXPECT_TRUE(two.cells[1].newest);
    EXPECT_EQ(two.cells[0].duration, "500ms");
    EXPECT_EQ(two.cells[1].duration, "250ms");

    // A short step next to a long one still shows 3 px; tiny steps divide by 0.001 s.
    EXPECT_EQ(Denoise::content(2, {10, 0.001}).cells[1].barHeight, 3.0);
    // The longest step is exactly 0.001 s here, so 0.0005 / 0.001 of 40 px is 20.
    EXPECT_EQ(Denoise::content(2, {0.0005, 0.001}).cells[0].barHeight, 20.0);

    // A longest step beyond the sixteenth slot shortens every visible bar.
    std::vector<double> thirty(30, 1.0);
    // The 30th step is the longest, so a one-second bar is 1 / 4 of 40 px, or 10. The total is 29
    // + 4 = 33 s and the mean 1.1 s, which gives 0.9 it/s.
    thirty[29] = 4.0;
    const DenoiseStripContent many = Denoise::content(30, thirty);
    ASSERT_EQ(many.cells.size(), 16u);
    EXPECT_EQ(many.cells[0].barHeight, 10.0);
    // The newest step is the 30th, which has no slot, so the last visible cell must not be marked
    // in its place.
    EXPECT_FALSE(many.cells[15].newest);
    EXPECT_EQ(many.summary, QStringLiteral("33.00 s TOTAL \u00B7 1100 ms / STEP \u00B7 0.9 it/s"));
}

TEST(DenoiseContent, NumbersIgnoreTheUsersLocale)
{
    // German writes a decimal comma and groups thousands with dots, so any formatting through the
    // default locale would show up in both texts below.
    LocaleScope german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Denoise::summary({0.5, 0.25}),
              QStringLiteral("0.75 s TOTAL \u00B7 375 ms / STEP \u00B7 2.7 it/s"));
    EXPECT_EQ(Denoise::content(1, {1234.5}).cells[0].duration, "1234500ms");
}

TEST(BusyOverlayWidget, PercentShowsOnlyWithAValueInTheUsersLocale)
{
    BusyOverlay overlay;
    overlay.setContent({"DOWNLOADING WEIGHTS", std::nullopt});
    // The overlay is never shown in this test, so isVisible would be false for every child.
    // isVisibleTo asks whether the view would appear if the overlay did.
    EXPECT_FALSE(overlay.percentView()->isVisibleTo(&overlay));
    EXPECT_FALSE(overlay.bar()->value());
    overlay.setContent({"STEP 2 / 4", 0.5});
    EXPECT_TRUE(overlay.percentView()->isVisibleTo(&overlay));
    EXPECT_EQ(overlay.percentView()->text(), "50%");
    EXPECT_EQ(overlay.labelView()->text(), "STEP 2 / 4");
    EXPECT_EQ(overlay.bar()->width(), 240);
    // The percentage needs both a value and this switch; turning the switch off hides it although
    // 0.5 is still set.
    overlay.setShowsPercent(false);
    EXPECT_FALSE(overlay.percentView()->isVisibleTo(&overlay));
    {
        LocaleScope german(QLocale(QLocale::German, QLocale::Germany));
        overlay.setShowsPercent(true);
        // Set after the locale has changed, so that the percentage is formatted anew under German
        // rules.
        overlay.setContent({"STEP 1 / 4", 0.42});
        // German puts a no-break space before the sign.
        EXPECT_EQ(overlay.percentView()->text(),
                  QLocale().toString(42) + QChar(0x00A0) + QLocale().percent());
    }
}

TEST(PromptBoxWidget, PlaceholderOnlyForAnExactlyEmptyTextAndEditsAreReported)
{
    PromptBox box(QStringLiteral("Describe the image"), 84, QStringLiteral("Prompt"));
    // Rendering comes first because isVisible is false for a child whose window is not shown.
    test::render(box, {300, 84});
    QSignalSpy edits(&box, &PromptBox::textEdited);
    EXPECT_TRUE(box.placeholderView()->isVisible());
    EXPECT_EQ(box.placeholderView()->text(), "Describe the image");
    // A single space already counts as text: the placeholder tests for emptiness, not for blank
    // content.
    QTest::keyClick(box.editor(), Qt::Key_Space);
    EXPECT_FALSE(box.placeholderView()->isVisible());
    ASSERT_EQ(edits.size(), 1);
    EXPECT_EQ(edits[0][0].toString(), " ");
    // A value from the model shows without being reported back; an equal one keeps the cursor.
    box.setText(QStringLiteral("a cat"));
    EXPECT_EQ(edits.size(), 1);
    box.editor()->moveCursor(QTextCursor::Start);
    box.setText(QStringLiteral("a cat"));
    EXPECT_EQ(box.editor()->textCursor().position(), 0);
    // Besides bringing the placeholder back, this empties the box for the Ctrl+Return check at the
    // end, where a new line would leave the text non-empty.
    box.setText(QString());
    EXPECT_TRUE(box.placeholderView()->isVisible());
    EXPECT_EQ(box.editor()->accessibleName(), "Prompt");
    EXPECT_EQ(box.minimumSizeHint().height(), 84);
    // Ctrl+Return in the editor adds no line.
    QTest::keyClick(box.editor(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(box.text(), QString());
}

TEST(DisclosureGroupWidget, StartsCollapsedAndShowsItsContentWhenOpened)
{
    auto *content = new QWidget;
    DisclosureGroup group(QStringLiteral("NEGATIVE \u2014 EMPTY"), content);
    // The group has to be on screen before the visibility checks, or the content would count as
    // hidden even when expanded.
    test::render(group, {300, 120});
    EXPECT_FALSE(group.isExpanded());
    EXPECT_FALSE(content->isVisible());
    QTest::mouseClick(group.header(), Qt::LeftButton);
    EXPECT_TRUE(group.isExpanded());
    EXPECT_TRUE(content->isVisible());
    // The disabled state shows in the title's colour role, which must return to its former value
    // when the group is enabled again.
    group.setEnabled(false);
    EXPECT_EQ(group.titleView()->role(), ColorRole::inkFaint);
    group.setEnabled(true);
    EXPECT_EQ(group.titleView()->role(), ColorRole::inkMuted);
}

TEST(StepsControlWidget, TicksFollowTheCountAndTheStepperKeepsItsRange)
{
    // One tick per step, held between 0 and 12: -1 gives none and 30 gives 12.
    const std::pair<std::int64_t, int> ticks[] = {{-1, 0}, {0, 0}, {1, 1}, {4, 4}, {12, 12}, {30, 12}};
    for (auto [steps, count] : ticks)
        EXPECT_EQ(StepsControl::tickCount(steps), count) << steps;

    StepsControl control(true);
    test::render(control);
    control.stepper()->setRange(1, 4);
    control.setShownValue(4);
    EXPECT_EQ(control.readout()->text(), "4");
    EXPECT_EQ(control.shownTicks(), 4);
    QSignalSpy edits(control.stepper(), &MiniStepper::valueEdited);
    // A click near the top of the stepper raises the value and one near the bottom lowers it. With
    // the range 1 to 4 and the value at 4, this first click has nowhere to go and must stay
    // silent.
    QTest::mouseClick(control.stepper(), Qt::LeftButton, {}, QPoint(6, 3));
    EXPECT_EQ(edits.size(), 0); // already at the top of the range
    QTest::mouseClick(control.stepper(), Qt::LeftButton, {}, QPoint(6, 19));
    ASSERT_EQ(edits.size(), 1);
    // One step down from 4, carried by the signal as a 64-bit integer.
    EXPECT_EQ(edits[0][0].value<std::int64_t>(), 3);
    EXPECT_EQ(control.stepper()->accessibleName(), "Steps");
}

TEST(SeedControlWidget, FieldAndRandomButtonReportTheUser)
{
    SeedControl seed;
    test::render(seed);
    QSignalSpy edits(&seed, &SeedControl::textEdited);
    QSignalSpy random(&seed, &SeedControl::randomRequested);
    // Setting the text from code is not an edit, so the spy stays empty until a key is pressed.
    seed.setText(QStringLiteral("42"));
    EXPECT_EQ(edits.size(), 0);
    // The key lands behind the existing "42", and the signal carries the whole text, "427", not
    // just the new character.
    QTest::keyClicks(seed.field(), "7");
    ASSERT_EQ(edits.size(), 1);
    EXPECT_EQ(edits[0][0].toString(), "427");
    QTest::mouseClick(seed.randomButton(), Qt::LeftButton);
    EXPECT_EQ(random.size(), 1);
    EXPECT_EQ(seed.field()->placeholderText(), "random");
    EXPECT_EQ(seed.randomButton()->toolTip(), "New random seed");
    EXPECT_LE(seed.field()->maximumWidth(), 132);
}

TEST(StatusBarWidget, FieldsThenOffline)
{
    StatusBar bar;
    bar.setFields({"~/History", "NO OUTPUT", "Test CPU"});
    test::render(bar, {900, 24});
    EXPECT_EQ(bar.fields(), QStringList({"~/History", "NO OUTPUT", "Test CPU"}));
    EXPECT_EQ(bar.offlineView()->text(), "OFFLINE");
    EXPECT_EQ(bar.offlineView()->role(), ColorRole::green);
    EXPECT_EQ(bar.height(), 24);
    // Eliding in the middle keeps both the start and the end of a long path readable.
    EXPECT_EQ(bar.field(0)->elideMode(), Qt::ElideMiddle);
    // Going from three fields to two must leave nothing of the third behind.
    bar.setFields({"a", "b"});
    EXPECT_EQ(bar.fields(), QStringList({"a", "b"}));
}

TEST(CanvasAreaGeometry, ImageFitsInsideTheInsetAndTheCheckerboardFillsIt)
{
    // An inset of 46 on each side leaves 508 x 308 of the 600 x 400 area. The square image is
    // limited by the height, so it becomes 308 x 308 and is centred across the width at x = 46 +
    // 100 = 146.
    const QRectF fitted = CanvasArea::imageRect({600, 400}, {1000, 1000}, false);
    EXPECT_EQ(fitted, QRectF(46 + (508 - 308) / 2.0, 46, 308, 308));
    // With the last argument true the image's proportions no longer matter and the whole inset
    // area is returned.
    EXPECT_EQ(CanvasArea::imageRect({600, 400}, {1000, 1000}, true), QRectF(46, 46, 508, 308));

    // 25 × 15: three columns and two rows, filled where row plus column is even.
    const std::vector<QRectF> squares = CanvasArea::checkerSquares({25, 15});
    // Squares keep their full 10 px at the edges: the one at x = 20 runs to 30 although the area
    // ends at 25.
    const std::vector<QRectF> expected = {{0, 0, 10, 10}, {20, 0, 10, 10}, {10, 10, 10, 10}};
    EXPECT_EQ(squares, expected);
}

TEST(CanvasAreaWidget, CheckerboardShowsRaisedSquaresBehindATransparentImage)
{
    CanvasArea area;
    QImage clear(100, 100, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so it must be filled before it can count as
    // transparent.
    clear.fill(Qt::transparent);
    area.setImage(clear);
    area.setCheckerboard(true);
    area.setCaption({"1024 \u00D7 1024 PX", "RGBA \u00B7 8 BIT"});
    const QImage shot = test::render(area, {400, 300});
    // The pattern begins at the inset, 46. Five pixels in is row 0, column 0, an even sum and so a
    // raised square; fifteen pixels across is column 1, which is left as the well.
    EXPECT_TRUE(test::near(shot.pixelColor(46 + 5, 46 + 5), test::role(ColorRole::raised), 3));
    EXPECT_TRUE(test::near(shot.pixelColor(46 + 15, 46 + 5), test::role(ColorRole::well), 3));
    EXPECT_EQ(area.caption(), QStringList({"1024 \u00D7 1024 PX", "RGBA \u00B7 8 BIT"}));
}

} // namespace
} // namespace vm
