// The application's style: the standard controls a screen embeds take the design's face and
// keep a visible edge on the dark panel.

#include "design/InstrumentStyle.h"
#include "design/Typography.h"
#include "tests/design/WidgetProbe.h"

#include <QFontInfo>
#include <QSpinBox>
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
