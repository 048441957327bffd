/*
 * Checks the look and layout of the plain surface widgets by rendering each at a known size and
 * comparing single pixels with palette roles, or by reading the geometry of its child views.
 * Colours are looked up for the scheme in force, so a test that changes the scheme holds a
 * SchemeScope while it draws and compares. Geometry is read after test::render, because a layout
 * places its children only once the widget has been given its size.
 */
#include "design/widgets/ArtboardCaption.h"
#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"

#include <QCheckBox>
#include <gtest/gtest.h>

using namespace vm;
using test::near;
using test::role;

namespace {

// The x positions of vertical grid lines along one row of a backdrop image.
std::vector<int> verticalLines(const QImage &image, int y)
{
    // The positions come out in ascending order. The row must lie between horizontal grid lines,
    // since on such a line every x would match; the callers use rows 22 and 20 for that reason.
    std::vector<int> xs;
    for (int x = 0; x < image.width(); ++x)
        if (near(image.pixelColor(x, y), role(ColorRole::grid)))
            xs.push_back(x);
    return xs;
}

} // namespace

TEST(CanvasBackdrop, DrawsGridLinesEveryFortyFourPixelsOnTheWell)
{
    for (auto mode : {AppAppearance::light, AppAppearance::dark}) {
        test::SchemeScope scheme(mode);
        CanvasBackdrop backdrop;
        const QImage image = test::render(backdrop, {200, 100});
        // The lines are the multiples of 44 below the width: 176 is the last under 200, and 220
        // would be outside.
        EXPECT_EQ(verticalLines(image, 22), (std::vector<int>{0, 44, 88, 132, 176}));
        // Column 22 is halfway between two vertical lines, so grid colour there can only come from
        // a horizontal one.
        for (int y : {0, 44, 88})
            EXPECT_TRUE(near(image.pixelColor(22, y), role(ColorRole::grid))) << y;
        EXPECT_TRUE(near(image.pixelColor(22, 22), role(ColorRole::well)));
        // Right beside the line at 0, so this fails if lines grow wider than one pixel.
        EXPECT_TRUE(near(image.pixelColor(1, 22), role(ColorRole::well)));
        EXPECT_TRUE(near(image.pixelColor(199, 99), role(ColorRole::well)));
    }
}

TEST(CanvasBackdrop, ANewLineBeginsOnlyWhereACellBegins)
{
    // Widths on both sides of a cell edge. At 44 the last column is 43, so only the line at 0
    // fits; at 45 column 44 exists and gets its line. The same happens between 88 and 89.
    const std::pair<int, std::vector<int>> cases[] = {
        {44, {0}}, {45, {0, 44}}, {88, {0, 44}}, {89, {0, 44, 88}}};
    for (const auto &[width, lines] : cases) {
        CanvasBackdrop backdrop;
        EXPECT_EQ(verticalLines(test::render(backdrop, {width, 30}), 20), lines) << width;
    }
}

TEST(CanvasBackdrop, RedrawsItsGridInTheOtherSchemeAfterASwitch)
{
    CanvasBackdrop backdrop;
    // Draws once before the switch, so that a grid kept from this first drawing would be caught
    // with its old colours below.
    test::render(backdrop, {100, 100});
    test::SchemeScope dark(AppAppearance::dark);
    const QImage image = backdrop.grab().toImage();
    // The dark scheme is named outright here, so the check does not depend on which scheme the
    // role helper reads.
    EXPECT_TRUE(near(image.pixelColor(44, 10), Palette::value(ColorRole::grid, ColorScheme::dark)));
    EXPECT_TRUE(near(image.pixelColor(10, 10), Palette::value(ColorRole::well, ColorScheme::dark)));
}

TEST(SurfaceCard, PanelFillWithAnOutlineInLineOrInkSecondaryWhenEmphasized)
{
    auto *content = new QWidget;
    // The same size as the rendering below, so the edge pixels sit at known places: row 0, column
    // 0 and column 119.
    content->setMinimumSize(120, 60);
    SurfaceCard card(content);
    QImage image = test::render(card, {120, 60});
    EXPECT_TRUE(near(image.pixelColor(60, 30), role(ColorRole::panel)));
    EXPECT_TRUE(near(image.pixelColor(60, 0), role(ColorRole::line)));
    EXPECT_TRUE(near(image.pixelColor(0, 30), role(ColorRole::line)));
    // One pixel inside the top edge the panel fill is back, so the outline is a single pixel wide.
    EXPECT_TRUE(near(image.pixelColor(60, 1), role(ColorRole::panel)));

    card.setEmphasized(true);
    // Grabbed again because the earlier image is a copy and does not follow the change.
    image = card.grab().toImage();
    EXPECT_TRUE(near(image.pixelColor(60, 0), role(ColorRole::inkSecondary)));
    EXPECT_TRUE(near(image.pixelColor(119, 30), role(ColorRole::inkSecondary)));
    // The corners are rounded: the very corner pixel is not the stroke's full colour.
    EXPECT_FALSE(near(image.pixelColor(0, 0), role(ColorRole::inkSecondary), 20));
}

TEST(ParameterRow, ADisabledRowFadesItsTitleAndLeavesItsControlAlone)
{
    auto *control = new QCheckBox;
    ParameterRow row("Guidance", control);
    // Affects the title only: its role fades while the control stays usable, so a caller that
    // wants the control disabled must do that itself.
    row.setTitleEnabled(false);
    EXPECT_EQ(row.titleView()->role(), ColorRole::inkFaint);
    EXPECT_TRUE(control->isEnabled());
    row.setTitleEnabled(true);
    EXPECT_EQ(row.titleView()->role(), ColorRole::inkSecondary);

    // Title at the left, control at the right end, 9 px above and below.
    test::render(row, {300, row.sizeHint().height()});
    EXPECT_EQ(row.titleView()->x(), 0);
    // QRect::right is the last column inside the rectangle, so a control flush with the end of a
    // 300 px row gives 299.
    EXPECT_EQ(control->geometry().right(), 299);
    EXPECT_EQ(row.sizeHint().height(),
              std::max(row.titleView()->sizeHint().height(), control->sizeHint().height()) + 18);
}

TEST(SectionHeading, TitleLeftIndexRightInsideItsInsets)
{
    SectionHeading heading("SAMPLER", "02");
    test::render(heading, {330, heading.sizeHint().height()});
    EXPECT_EQ(heading.titleView()->x(), 14);
    // The 14 px inset mirrors the title's x on the left, and the extra 1 is there because right()
    // names the last column inside: 330 - 14 - 1 = 315.
    EXPECT_EQ(heading.indexView()->geometry().right(), 330 - 14 - 1);
    EXPECT_EQ(heading.titleView()->role(), ColorRole::inkMuted);
    EXPECT_EQ(heading.indexView()->role(), ColorRole::inkFaint);
    // The height follows the title's own size hint plus 21 px of vertical space, so a change of
    // font does not break the check.
    EXPECT_EQ(heading.sizeHint().height(), heading.titleView()->sizeHint().height() + 21);
}

TEST(ArtboardCaption, ShowsTheDimensionsAsGivenAndWhetherAnImageIsThere)
{
    ArtboardCaption caption(1024, 768, false);
    EXPECT_EQ(caption.dimensionsView()->text(), QString::fromUtf8("1024 \u00D7 768"));
    EXPECT_EQ(caption.stateView()->text(), "EMPTY");
    // The same caption is updated in place. The dimensions stay as they were, so only the flag can
    // have changed the state text.
    caption.setCanvas(1024, 768, true);
    EXPECT_EQ(caption.stateView()->text(), "RENDERED");
    // Negative and zero sizes are shown as they come, neither clamped nor replaced by a dash.
    caption.setCanvas(-5, 0, false);
    EXPECT_EQ(caption.dimensionsView()->text(), QString::fromUtf8("-5 \u00D7 0"));
    // Six digits appear without a thousands separator, so the number is not grouped.
    caption.setCanvas(123456, 7, false);
    EXPECT_EQ(caption.dimensionsView()->text(), QString::fromUtf8("123456 \u00D7 7"));
}

TEST(Hairline, FieldDividerIsOnePixelOfTheDividerColourAcrossTheWidth)
{
    FieldDivider divider;
    // Rendered at the height the divider itself asks for, so the image height of 1 tests its size
    // hint. The two end pixels then show that the line has no side margins.
    const QImage image = test::render(divider, {200, divider.sizeHint().height()});
    EXPECT_EQ(image.height(), 1);
    EXPECT_TRUE(near(image.pixelColor(0, 0), role(ColorRole::divider)));
    EXPECT_TRUE(near(image.pixelColor(199, 0), role(ColorRole::divider)));
}
