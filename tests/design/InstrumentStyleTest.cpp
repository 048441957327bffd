// The application's style: the standard controls a screen embeds take the design's face and
// keep a visible edge on the dark panel.

#include "design/InstrumentStyle.h"
#include "design/Typography.h"
#include "tests/design/WidgetProbe.h"

#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace vm;

TEST(InstrumentStyle, ASpinBoxOnTheDarkPanelShowsItsEdgeInTheLineColourAndTheBodyFace)
{
    test::SchemeScope dark(AppAppearance::dark);
    InstrumentStyle style;
    QSpinBox box;
    box.setStyle(&style);
    box.setFont(Typography::body());
    box.setRange(1, 100);
    box.setValue(30);
    const QImage image = test::render(box, {80, 24});
    // The middle of the top edge and of the left edge.
    EXPECT_TRUE(test::near(image.pixelColor(20, 0), Palette::color(ColorRole::line), 6));
    EXPECT_TRUE(test::near(image.pixelColor(0, 12), Palette::color(ColorRole::line), 6));
    EXPECT_EQ(QFontInfo(box.font()).family(), QFontInfo(Typography::system(13)).family());
    EXPECT_NE(QFontInfo(box.font()).family(), "DejaVu Sans");
}

// Controls whose focus Fusion marks faintly or not at all wear the design's ring along their
// edge while they have the keyboard: a slider (a video's scrubber, on the black of the video)
// and the multi-line text editors, whose caret alone is no ring.
TEST(InstrumentStyle, FocusedSlidersAndTextEditorsWearTheRingAlongTheirEdge)
{
    InstrumentStyle style;
    QWidget window;
    window.setStyle(&style);
    auto *layout = new QVBoxLayout(&window);
    auto *other = new QLineEdit;
    auto *slider = new QSlider(Qt::Horizontal);
    auto *plain = new QPlainTextEdit;
    auto *rich = new QTextEdit;
    layout->addWidget(other);
    for (QWidget *control : std::initializer_list<QWidget *>{slider, plain, rich}) {
        control->setStyle(&style);
        control->setFixedSize(160, 40);
        layout->addWidget(control);
    }
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    for (QWidget *control : std::initializer_list<QWidget *>{slider, plain, rich}) {
        const char *name = control->metaObject()->className();
        const QPoint edge(control->width() / 2, 0);
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus()) << name;
        EXPECT_TRUE(
            test::near(control->grab().toImage().pixelColor(edge), Palette::color(ColorRole::ink), 24))
            << name;
        other->setFocus(Qt::TabFocusReason);
        EXPECT_FALSE(
            test::near(control->grab().toImage().pixelColor(edge), Palette::color(ColorRole::ink), 24))
            << name;
    }
}
