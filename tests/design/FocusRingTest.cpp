// The one focus ring of the design: every painted control draws it when it has keyboard focus,
// in the ink colour, visible also on a control filled with ink.

#include "design/FocusRing.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/MiniStepper.h"
#include "design/widgets/RunButton.h"
#include "design/widgets/SegmentedControl.h"
#include "design/widgets/StencilButton.h"
#include "tests/design/WidgetProbe.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPainter>
#include <QTest>

#include <functional>

using namespace vm;
using namespace vm::test;

// The ring has two tones because neither shows everywhere: on an ink fill the ink rows vanish and
// the paper row stands out, and on a paper fill it is the other way round.
TEST(FocusRing, IsInkOnTheEdgeWithPaperInsideSoItShowsOnEveryFill)
{
    for (ColorRole fill : {ColorRole::paper, ColorRole::ink, ColorRole::chrome}) {
        QImage image(40, 30, QImage::Format_ARGB32);
        image.fill(Palette::color(fill));
        {
            // The inner scope ends the painter before the image is read.
            QPainter painter(&image);
            FocusRing::paint(painter, QRectF(0, 0, 40, 30), 0);
        }
        // Column 20 is the middle of the top edge, clear of the corners. Going down it, rows 0 and
        // 1 are ink, row 2 is paper, and row 15 lies well inside the ring.
        EXPECT_TRUE(near(image.pixelColor(20, 0), role(ColorRole::ink), 8)) << Palette::name(fill);
        EXPECT_TRUE(near(image.pixelColor(20, 1), role(ColorRole::ink), 8)) << Palette::name(fill);
        EXPECT_TRUE(near(image.pixelColor(20, 2), role(ColorRole::paper), 60)) << Palette::name(fill);
        EXPECT_EQ(image.pixelColor(20, 15), Palette::color(fill)) << "the inside is left alone";
    }
}

TEST(FocusRing, EveryPaintedControlDrawsItOnlyWhileItHasFocus)
{
    for (AppAppearance mode : {AppAppearance::light, AppAppearance::dark}) {
        SchemeScope scheme(mode);
        // The list holds functions instead of widgets, so each scheme gets newly made controls,
        // and each control is made just before it goes into its own window.
        const std::vector<std::pair<const char *, std::function<QWidget *()>>> controls{
            {"StencilButton",
             [] { return new StencilButton("WRITE PROMPT", 11.5, ColorRole::paper, 34, 12); }},
            {"ConsoleHeaderButton",
             [] { return new ConsoleHeaderButton("EXPORT", QString("square.and.arrow.up")); }},
            {"RunButton", [] { return new RunButton; }},
            {"CardButton", [] { return new CardButton("Download", CardButton::Style::prominent); }},
            {"SegmentedControl",
             [] {
                 return new SegmentedControl({"Images", "Videos"}, 11, 22);
             }},
            {"MiniStepper", [] { return new MiniStepper("Steps"); }},
            {"DisclosureHeader", [] { return new DisclosureHeader("ADVANCED"); }},
        };
        for (const auto &[name, make] : controls) {
            QWidget window;
            auto *row = new QHBoxLayout(&window);
            QWidget *control = make();
            // A second widget that accepts focus gives it somewhere to go, so the control really
            // loses it for the second picture.
            auto *other = new QWidget;
            other->setFocusPolicy(Qt::StrongFocus);
            control->setEnabled(true);
            // Adding the widgets to the layout makes the window their parent, and the window
            // deletes them at the end of the pass.
            row->addWidget(control);
            row->addWidget(other);
            window.show();
            window.activateWindow();
            // A widget reports hasFocus() only in the active window, so the test stops here if the
            // window never becomes active.
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus) << name << " takes focus from Tab";
            // The Tab reason makes this keyboard focus, as opposed to focus gained by a click.
            control->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(control->hasFocus()) << name;
            const QImage focused = control->grab().toImage();
            // Moving the focus away is the only thing done between the two pictures, so a
            // difference between them comes from focus.
            other->setFocus(Qt::TabFocusReason);
            const QImage unfocused = control->grab().toImage();
            EXPECT_NE(focused, unfocused) << name << " in " << rawValue(mode).toStdString();
            // What focus adds is the ring: ink, or its paper line on a control filled with ink.
            bool ringDrawn = false;
            for (int x = 0; x < focused.width() && !ringDrawn; ++x)
                for (int y = 0; y < focused.height() && !ringDrawn; ++y) {
                    const QColor pixel = focused.pixelColor(x, y);
                    // A pixel counts only if it changed with the focus and is close to ink or
                    // paper. Without the first condition, ordinary ink text on the control would
                    // pass as a ring. One such pixel is enough and ends both loops.
                    ringDrawn =
                        pixel != unfocused.pixelColor(x, y) &&
                        (near(pixel, role(ColorRole::ink), 30) || near(pixel, role(ColorRole::paper), 30));
                }
            EXPECT_TRUE(ringDrawn) << name << " in " << rawValue(mode).toStdString();
        }
    }
}
