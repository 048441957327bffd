/*
 * Checks the console header bar and its parts by laying them out, reading back their geometry and
 * looking at rendered pixels. The header places its items from left to right in the order they are
 * added, and a flexible space takes up the spare width. The title view, the button's size and its
 * clicks are tested separately from the bar's layout, while the disabled look is judged by
 * comparing two pictures of the same header.
 */
#include "design/widgets/ConsoleHeader.h"
#include "design/Typography.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"

#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using namespace vm;
using test::near;
using test::role;

namespace {

// How far the most contrasting pixel lies from a background colour, summed over channels.
int strongestContrast(const QImage &image, QColor background)
{
    // Zero is also the result for an image that shows nothing but the background. The largest
    // possible sum is 3 × 255 = 765.
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            strongest = std::max(strongest, std::abs(c.red() - background.red()) +
                                                std::abs(c.green() - background.green()) +
                                                std::abs(c.blue() - background.blue()));
        }
    return strongest;
}

} // namespace

TEST(ConsoleHeader, IsAFortySixPixelChromeBarWithDividersAsTallAsItself)
{
    ConsoleHeader header;
    auto *title = new ConsoleTitle("STUDIO", "stabilityai/sdxl-turbo");
    auto *divider = new ConsoleHeaderDivider;
    auto *button = new ConsoleHeaderButton("EXPORT", QStringLiteral("square.and.arrow.up"));
    header.addItem(title);
    header.addItem(divider);
    header.addFlexibleSpace(12);
    header.addItem(button);
    const QImage image = test::render(header, {900, 46});
    EXPECT_EQ(header.height(), 46);
    EXPECT_EQ(header.sizeHint().height(), 46);
    // QRect::right() is the last column inside the rectangle, so one more is the first free
    // column. A title covering columns 0 to 199 puts the divider at x = 200.
    EXPECT_EQ(divider->geometry(), QRect(title->geometry().right() + 1, 0, 1, 46));
    EXPECT_TRUE(near(image.pixelColor(divider->x(), 0), role(ColorRole::line)));
    EXPECT_TRUE(near(image.pixelColor(divider->x(), 45), role(ColorRole::line)));
    // Five pixels on is past the one-pixel divider and inside the gap, where only the bar's own
    // fill shows.
    EXPECT_TRUE(near(image.pixelColor(divider->x() + 5, 2), role(ColorRole::chrome)));
    // The button takes the bar's full height and sits at the right end after the gap.
    EXPECT_EQ(button->geometry().height(), 46);
    EXPECT_EQ(button->geometry().right(), 899);
}

TEST(ConsoleTitle, InsetsItsRowAndKeepsALongSubtitleOnOneCutLine)
{
    ConsoleTitle title("QWEN 2.1", "Qwen/Qwen-Image-2.1");
    test::render(title);
    EXPECT_EQ(title.titleView()->x(), 82);
    // This counts the columns right of the subtitle: with a width of 300 and right() at 283, 300 -
    // 283 - 1 = 16.
    EXPECT_EQ(title.width() - title.subtitleView()->geometry().right() - 1, 16);
    EXPECT_EQ(title.subtitleView()->displayedLines(title.subtitleView()->width()),
              QStringList{"Qwen/Qwen-Image-2.1"});

    const QString longSubtitle = "black-forest-labs/FLUX.2-klein-4B/with/a/path/that/goes/on/and/on/and/on";
    title.setSubtitle(longSubtitle);
    title.resize(360, title.height());
    // Lets pending layout events run, so that the subtitle has its new width before its lines are
    // read.
    QApplication::processEvents();
    const QStringList lines = title.subtitleView()->displayedLines(title.subtitleView()->width());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QChar(0x2026)));
    // Without its final ellipsis, the shown line must be the beginning of the subtitle, so the cut
    // is at the end and not in the middle.
    EXPECT_TRUE(longSubtitle.startsWith(lines[0].chopped(1)));
    // The title itself is never cut.
    EXPECT_EQ(title.titleView()->displayedLines(title.titleView()->width()), QStringList{"QWEN 2.1"});
}

TEST(ConsoleHeaderButton, WithoutASymbolTheTitleStandsAloneWithTheSameInsets)
{
    ConsoleHeaderButton plain("EXPORT");
    ConsoleHeaderButton withSymbol("EXPORT", QStringLiteral("square.and.arrow.up"));
    const qreal text = QFontMetricsF(Typography::stencil(10.5)).horizontalAdvance("EXPORT");
    EXPECT_EQ(plain.sizeHint(), QSize(int(std::ceil(32 + text)), 46));
    // The symbol adds 13 + 9 = 22 to the width. The sum is rounded up once at the end: a text 50.2
    // wide gives 83 without the symbol and 105 with it.
    EXPECT_EQ(withSymbol.sizeHint().width(), int(std::ceil(32 + text + 13 + 9)));
    EXPECT_EQ(plain.symbol(), "");
    EXPECT_EQ(withSymbol.symbol(), "square.and.arrow.up");
    // An ampersand is a character of the title, not a keyboard shortcut.
    ConsoleHeaderButton ampersand("R&D");
    EXPECT_EQ(ampersand.title(), "R&D");
    // QAbstractButton::setText would take the D after an ampersand as a mnemonic and set a
    // shortcut for it.
    EXPECT_TRUE(ampersand.shortcut().isEmpty());
}

TEST(ConsoleHeaderButton, ClicksAnywhereInItsRectangleOnlyWhileEnabled)
{
    ConsoleHeader header;
    auto *button = new ConsoleHeaderButton("EXPORT", QStringLiteral("square.and.arrow.up"));
    header.addItem(button);
    test::render(header, {300, 46});
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    // The two clicks land near opposite corners, away from the symbol and the text, so the whole
    // rectangle has to respond.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 2, 44));
    EXPECT_EQ(clicks.count(), 2);
    button->setEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_EQ(clicks.count(), 2);
}

TEST(ConsoleHeaderButton, DisabledIsDrawnAtFortyPercent)
{
    ConsoleHeader header;
    auto *button = new ConsoleHeaderButton("EXPORT", QStringLiteral("square.and.arrow.up"));
    header.addItem(button);
    const QImage enabled = test::render(header, {200, 46});
    button->setEnabled(false);
    const QImage disabled = header.grab().toImage();
    const QColor chrome = role(ColorRole::chrome);
    const int full = strongestContrast(enabled, chrome);
    // Without a clear contrast to begin with, the comparison below would also hold for a button
    // that draws nothing.
    ASSERT_GT(full, 100);
    // Drawing at 40% opacity shrinks each channel's distance from the background to 0.4 of itself,
    // and so their sum too. A full contrast of 500 should drop to 200, give or take 25.
    EXPECT_NEAR(strongestContrast(disabled, chrome), 0.4 * full, 0.05 * full);
}
