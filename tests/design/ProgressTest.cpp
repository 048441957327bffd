/*
 * Checks the progress bars, the meters, the work status line and the percentage text, partly by
 * pixels and partly by the values the widgets report. Fractions outside 0 to 1 are clamped when
 * drawn, while the text beside them still shows the number as given. Two things here are global to
 * the process: the default locale, which the percentage text depends on, and the animation switch,
 * which is expected to be off unless a test turns it on. Tests that change either put it back
 * afterwards.
 */
#include "design/Animations.h"
#include "design/Format.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/Meters.h"
#include "design/widgets/TextViews.h"
#include "design/widgets/WorkStatusView.h"
#include "tests/design/WidgetProbe.h"

#include <QLocale>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm;
using test::near;
using test::role;

namespace {

// The number of pixels from the left, along the bar's middle row, that show the tint.
int filledPixels(const QImage &image, ColorRole tint)
{
    // Stops at the first pixel that is not the tint, so a gap ends the count. The width is tested
    // first, which keeps a full bar from being read past its end.
    int filled = 0;
    while (filled < image.width() && near(image.pixelColor(filled, image.height() / 2), role(tint)))
        ++filled;
    return filled;
}

// Percentages below are written the English way.
class EnglishLocale : public ::testing::Test {
protected:
    // The default locale belongs to the whole process, so the destructor sets the system's again
    // for the tests that follow.
    EnglishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ~EnglishLocale() override { QLocale::setDefault(QLocale::system()); }
};

} // namespace

TEST(InstrumentProgress, FillsTheFractionDoneClampedToTheBar)
{
    // On a bar 200 pixels wide 0.25 fills 50. Values above 1 fill all 200, and zero, negative and
    // missing values fill none.
    const std::pair<std::optional<double>, int> cases[] = {
        {0.25, 50}, {0.5, 100}, {1.0, 200}, {1.7, 200}, {0.0, 0}, {-0.2, 0}, {std::nullopt, 0}};
    for (const auto &[value, filled] : cases) {
        InstrumentProgress bar(value, ColorRole::green);
        const QImage image = test::render(bar, {200, 3});
        // Fatal if wrong, because the checks below read row 1 of the image.
        ASSERT_EQ(image.height(), InstrumentProgress::barHeight);
        EXPECT_EQ(filledPixels(image, ColorRole::green), filled) << value.value_or(-1);
        // The last pixel shows the tint only when the bar is full. Otherwise it shows the line
        // colour of the track.
        EXPECT_TRUE(near(image.pixelColor(199, 1), role(filled == 200 ? ColorRole::green : ColorRole::line)));
    }
}

TEST(InstrumentProgress, HighlightIsBrighterWhenIndeterminateAndStartsJustLeftOfTheBar)
{
    // A value of 0.0 is still a known value; only a missing one makes the bar indeterminate.
    InstrumentProgress determinate(0.0, ColorRole::ink);
    InstrumentProgress indeterminate(std::nullopt, ColorRole::ink);
    EXPECT_DOUBLE_EQ(determinate.highlightOpacity(), 0.5);
    EXPECT_DOUBLE_EQ(indeterminate.highlightOpacity(), 0.95);
    // With animations off the sweep stays at its start, wholly outside the bar.
    test::render(indeterminate, {200, 3});
    EXPECT_DOUBLE_EQ(indeterminate.phase(), -0.35);
    // Going from indeterminate to a known value must not restart or move the sweep.
    indeterminate.setValue(0.4);
    EXPECT_DOUBLE_EQ(indeterminate.phase(), -0.35);
    EXPECT_EQ(indeterminate.sizeHint().height(), 3);
    EXPECT_EQ(indeterminate.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

TEST(InstrumentMeter, GaugeFillsClampedFractionOfSixtyTwoPixels)
{
    // The gauge is 62 pixels wide, so 0.25 covers 15.5 of them. Fifteen are wholly tinted, and the
    // half-covered next one is not near enough to the tint to count.
    const std::pair<double, int> cases[] = {{0.25, 15}, {0.5, 31}, {1.4, 62}, {-0.1, 0}, {0, 0}};
    for (auto [fraction, filled] : cases) {
        InstrumentMeter meter("VRAM", fraction, "6.00/24.0", ColorRole::amber);
        // Rendered first so that the gauge has been laid out before it is grabbed alone.
        test::render(meter);
        const QImage gauge = meter.gauge()->grab().toImage();
        ASSERT_EQ(gauge.size(), QSize(62, 3));
        EXPECT_EQ(filledPixels(gauge, ColorRole::amber), filled) << fraction;
    }
    InstrumentMeter quarter("VRAM", 0.25, "", ColorRole::inkSecondary);
    // The width is kept unrounded, which is why the pixel count above is 15 and not 16.
    EXPECT_DOUBLE_EQ(quarter.gauge()->fillWidth(), 15.5);
}

TEST(InstrumentMeter, ReadingIsInkForTheSecondaryTintAndTheTintOtherwise)
{
    InstrumentMeter meter("VRAM", 0.5, "3.00 GB", ColorRole::inkSecondary);
    // The secondary tint is the neutral one and leaves the reading in plain ink. A tint such as
    // amber colours the reading too.
    EXPECT_EQ(meter.valueView()->role(), ColorRole::ink);
    EXPECT_EQ(meter.labelView()->role(), ColorRole::inkMuted);
    EXPECT_EQ(meter.accessibleName(), "VRAM 3.00 GB");
    meter.setReading(0.5, "3.00 GB", ColorRole::amber);
    EXPECT_EQ(meter.valueView()->role(), ColorRole::amber);
}

TEST(StepMeter, LightsTheFirstStepSegmentsInTheTint)
{
    // Step, total and lit segments. The step is held between 0 and the total, so 9 of 4 lights
    // four and -1 lights none.
    const std::tuple<int, int, int> cases[] = {{0, 4, 0}, {1, 4, 1}, {3, 4, 3},
                                               {4, 4, 4}, {9, 4, 4}, {-1, 4, 0}};
    for (auto [step, total, lit] : cases) {
        StepMeter meter("THERMAL", step, total, "NOMINAL", ColorRole::red);
        test::render(meter);
        const QImage segments = meter.segments()->grab().toImage();
        // Four segments of 14 pixels with three gaps of 2 make 62, the same width as the gauge
        // above.
        ASSERT_EQ(segments.size(), QSize(14 * 4 + 2 * 3, 3));
        // A segment and its gap take 16 pixels, so i * 16 + 7 falls in the middle of segment i: 7,
        // 23, 39 and 55.
        for (int i = 0; i < total; ++i)
            EXPECT_TRUE(
                near(segments.pixelColor(i * 16 + 7, 1), role(i < lit ? ColorRole::red : ColorRole::line)))
                << step << " segment " << i;
        EXPECT_EQ(meter.valueView()->role(), ColorRole::red);
    }
    StepMeter empty("THERMAL", 2, 0, "", ColorRole::ink);
    // No segments need a case of their own: the usual sum would count minus one gap and give -2.
    EXPECT_EQ(empty.segments()->sizeHint().width(), 0);
}

TEST_F(EnglishLocale, WorkStatusShowsProgressWithItsPercentageAndNeverADeterminateZero)
{
    struct Case {
        WorkState state;
        QString label;
        QString percent;
        std::optional<double> bar;
    };
    // The percentage is the fraction as it stands, even -50% or 300%, but a fraction of zero or
    // less leaves the bar without a value. A total of 0 counts as 1, so step 3 of 0 is 3.0. Half a
    // percent rounds up to 1%.
    const Case cases[] = {
        {WorkState::generating(5, 20), "STEP 5 / 20", "25%", 0.25},
        {WorkState::generating(0, 0), "STEP 0 / 0", "0%", std::nullopt},
        {WorkState::generating(3, 0), "STEP 3 / 0", "300%", 3.0},
        {WorkState::downloading(0.42, 2.5e6), "DOWNLOADING", "42%", 0.42},
        {WorkState::downloading(0), "DOWNLOADING", "0%", std::nullopt},
        {WorkState::loading(-0.5), "LOADING", "-50%", std::nullopt},
        {WorkState::loading(0.005), "LOADING", "1%", 0.005},
    };
    // One view goes through all the states, so each must replace whatever the one before it left
    // behind.
    WorkStatusView view;
    for (const Case &c : cases) {
        view.setState(c.state);
        // Asks isHidden and not isVisible because the view is never shown here, and isVisible
        // would be false for all its children.
        EXPECT_FALSE(view.progressLabel()->parentWidget()->isHidden());
        EXPECT_TRUE(view.statusView()->isHidden());
        EXPECT_EQ(view.progressLabel()->text(), c.label);
        EXPECT_EQ(view.percentView()->text(), c.percent) << c.label.toStdString();
        // Compares optionals, so a missing value is not equal to 0.0. The 3.0 arrives unclamped,
        // as the bar limits it only when drawing.
        EXPECT_EQ(view.bar()->value(), c.bar) << c.label.toStdString();
        EXPECT_EQ(view.bar()->tint(), ColorRole::ink);
    }
}

TEST_F(EnglishLocale, WorkStatusShowsADownloadRateOnlyWhenItIsKnownAndPositive)
{
    WorkStatusView view(WorkState::downloading(0.5, 2.5e6));
    EXPECT_FALSE(view.rateView()->isHidden());
    EXPECT_EQ(view.rateView()->text(), "2.5 MB/s");
    EXPECT_EQ(view.rateView()->role(), ColorRole::inkMuted);
    // Missing, zero, negative, infinite and not-a-number rates all hide the view, since none of
    // them can be shown as a speed.
    for (std::optional<double> rate :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-10.0),
          std::optional<double>(std::numeric_limits<double>::infinity()), std::optional<double>(NAN)}) {
        view.setState(WorkState::downloading(0.5, rate));
        EXPECT_TRUE(view.rateView()->isHidden());
    }
    // The fraction of a byte is dropped and not rounded, so 999.9 reads 999 and not 1000. It also
    // shows that the view comes back after being hidden.
    view.setState(WorkState::downloading(0.5, 999.9));
    EXPECT_EQ(view.rateView()->text(), "999 bytes/s");
    // Loading has no rate, so the one left from the download must disappear.
    view.setState(WorkState::loading(0.5));
    EXPECT_TRUE(view.rateView()->isHidden());
}

TEST(WorkStatusView, SettledStatesShowOneColouredLine)
{
    // A view built without a state is idle.
    WorkStatusView view;
    EXPECT_EQ(view.statusView()->text(), "IDLE");
    EXPECT_EQ(view.statusView()->role(), ColorRole::inkFaint);
    // The label's parent holds the whole progress row, so this one check covers the label, the
    // percentage and the bar.
    EXPECT_TRUE(view.progressLabel()->parentWidget()->isHidden());

    view.setState(WorkState::ready(ModelPreset::sdxlTurbo));
    EXPECT_EQ(view.statusView()->text(), "RESIDENT");
    EXPECT_EQ(view.statusView()->role(), ColorRole::green);

    // Long enough to need more than two lines at a width of 220.
    const QString message = "The weights of this model could not be read: the file "
                            "unet/diffusion_pytorch_model.safetensors ends before its header says it does, "
                            "so download the model again.";
    view.setState(WorkState::failed(message));
    EXPECT_EQ(view.statusView()->text(), message);
    EXPECT_EQ(view.statusView()->role(), ColorRole::red);
    const QStringList lines = view.statusView()->displayedLines(220);
    // Fatal if wrong, since the next check reads the second line.
    ASSERT_EQ(lines.size(), 2);
    // The last line allowed ends in an ellipsis, the sign that text was cut.
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    // A screen reader still gets the full message, although the display cuts it.
    EXPECT_EQ(view.accessibleName(), message);
}

TEST(InstrumentProgress, SweepsWhileShownAndStandsStillWhileHidden)
{
    // The destructor switches animations off again even when a fatal check leaves the test early.
    // Other tests count on the sweep standing at its start.
    struct AnimationsOn {
        AnimationsOn() { Animations::setEnabled(true); }
        ~AnimationsOn() { Animations::setEnabled(false); }
    } on;
    InstrumentProgress bar(0.3, ColorRole::ink);
    test::render(bar, {200, 3});
    // The sweep is found as a child object of the bar, so the bar needs no accessor for it.
    auto *sweep = bar.findChild<QVariantAnimation *>();
    ASSERT_NE(sweep, nullptr);
    EXPECT_EQ(sweep->state(), QAbstractAnimation::Running);
    EXPECT_EQ(sweep->duration(), 1250);
    // In Qt a loop count of -1 repeats until stopped.
    EXPECT_EQ(sweep->loopCount(), -1);
    EXPECT_DOUBLE_EQ(sweep->startValue().toDouble(), -0.35);
    EXPECT_DOUBLE_EQ(sweep->endValue().toDouble(), 1.0);

    bar.hide();
    // Paused and not Stopped: a paused animation keeps its place, so showing the bar again goes on
    // from there.
    EXPECT_EQ(sweep->state(), QAbstractAnimation::Paused);
    bar.show();
    EXPECT_EQ(sweep->state(), QAbstractAnimation::Running);
    // A new value leaves the sweep where it is.
    bar.setValue(0.8);
    // The same object as before, so setting a value has not replaced the animation with a new one.
    EXPECT_EQ(bar.findChild<QVariantAnimation *>(), sweep);
    EXPECT_EQ(sweep->state(), QAbstractAnimation::Running);
}

TEST(FormatPercent, PutsTheSignWhereTheUsersLocalePutsIt)
{
    struct Row {
        const char *locale;
        double fraction;
        QString before; // text before the digits
        QString digits;
        bool spaced; // one space between the digits and the sign
        QString after;
    };
    // Covers a sign directly after the digits, after a space, and in front of them. 0.425 is 42.5
    // percent and rounds up to 43.
    const Row rows[] = {
        {"en_US", 0.25, "", "25", false, "%"}, {"fr_FR", 0.25, "", "25", true, "%"},
        {"de_DE", 0.425, "", "43", true, "%"}, {"tr_TR", 0.25, "%", "25", false, ""},
        {"en_US", 0.005, "", "1", false, "%"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.locale);
        // Set before formatting, because the percentage is given no locale and takes the default
        // one.
        QLocale::setDefault(QLocale(QString::fromLatin1(row.locale)));
        const QString text = Format::percent(row.fraction);
        QString expected = row.before + row.digits;
        EXPECT_TRUE(text.startsWith(expected)) << text.toStdString();
        const QString rest = text.mid(expected.size());
        if (row.spaced) {
            // Exactly one character more than the sign, which also makes sure that rest[0] exists.
            ASSERT_EQ(rest.size(), row.after.size() + 1) << text.toStdString();
            // Any space character will do, since locales may use a no-break space here instead of
            // the ordinary one.
            EXPECT_TRUE(rest[0].isSpace()) << text.toStdString();
            EXPECT_EQ(rest.mid(1), row.after);
        } else {
            EXPECT_EQ(rest, row.after) << text.toStdString();
        }
    }
    // This test has no fixture to restore the locale, so it does so itself.
    QLocale::setDefault(QLocale::system());
}
