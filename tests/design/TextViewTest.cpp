/*
 * Checks how the text widgets choose fonts, measure themselves and break or cut their text. Most
 * tests ask a view for the lines it would show at a width and compare them, or its size hints,
 * with font metrics computed here from the view's own font. One test also renders a view and looks
 * for ink, since measuring alone does not prove what is drawn. Font registration is checked first,
 * and the family and size checks after it depend on the fonts being found.
 */
#include "design/Typography.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <gtest/gtest.h>

#include <cmath>

using namespace vm;

TEST(Typography, DesignSizesArePixels)
{
    EXPECT_TRUE(Typography::registerFonts()) << "Inter, JetBrains Mono and the icon font are installed";
    for (qreal px : {9.0, 10.5, 12.0, 13.0, 17.0})
        EXPECT_NEAR(QFontInfo(Typography::readout(px)).pixelSize(), px, 0.5) << px;
    EXPECT_EQ(QFontInfo(Typography::system(13)).family(), "Inter");
    EXPECT_EQ(QFontInfo(Typography::readout(10)).family(), "JetBrains Mono");
}

TEST(Stencil, TracksByOneSixBelowNineAndAHalfPixelsAndOneNineFromThere)
{
    // The step lies exactly at 9.5: 9.49 still tracks by 1.6, and 9.5 itself by 1.9.
    const std::pair<qreal, qreal> cases[] = {{8.5, 1.6}, {9, 1.6},    {9.49, 1.6},
                                             {9.5, 1.9}, {10.5, 1.9}, {11.5, 1.9}};
    for (auto [size, tracking] : cases) {
        Stencil stencil("VRAM", size, ColorRole::inkMuted);
        EXPECT_DOUBLE_EQ(stencil.tracking(), tracking) << size;
        EXPECT_EQ(stencil.textFont().letterSpacingType(), QFont::AbsoluteSpacing);
        // Qt stores letter spacing in 64ths of a pixel, so 1.6 comes back as about 1.594; the
        // stencil's own tracking() is exact.
        EXPECT_NEAR(stencil.textFont().letterSpacing(), tracking, 1.0 / 64);
        EXPECT_EQ(stencil.textFont().weight(), QFont::DemiBold);
    }
    // The tracking widens the label: each of its characters carries it.
    Stencil tracked("ABCDEFGH", 10, ColorRole::ink);
    Readout plain("ABCDEFGH", 10, ColorRole::ink);
    // Eight characters at 1.9 add 15.2 pixels; the 1 taken off allows for the rounding of the two
    // hints.
    EXPECT_GE(tracked.sizeHint().width(), plain.sizeHint().width() + 8 * 1.9 - 1);
}

TEST(TextView, MarkupIsShownAsTheCharactersItIsMadeOf)
{
    const QString markup = "<b>x</b>";
    Readout readout(markup, 12, ColorRole::ink);
    Readout plainX("x", 12, ColorRole::ink);
    const QFontMetricsF metrics(readout.textFont());
    EXPECT_EQ(readout.displayedLines(400), QStringList{markup});
    // Eight monospaced characters wide, not the one bold "x" that rich text would draw.
    EXPECT_NEAR(readout.sizeHint().width(), metrics.horizontalAdvance(markup), 1);
    // Compared with a real "x" as well, so the check does not rest on the metrics alone; six
    // rather than eight leaves room for rounding and for any fixed extra width in both hints.
    EXPECT_GT(readout.sizeHint().width(), 6 * plainX.sizeHint().width());

    // The same for every kind of text view, and for mnemonics and entities.
    for (const QString &text :
         {QStringLiteral("<img src='file:///etc/passwd'>"), QStringLiteral("&amp; &File")}) {
        Stencil stencil(text, 10, ColorRole::ink);
        SectionLabel label(text);
        EXPECT_EQ(stencil.displayedLines(1000), QStringList{text});
        EXPECT_EQ(label.displayedLines(1000), QStringList{text});
    }

    // What is drawn covers the whole literal: ink reaches into the last character's cell.
    const QImage image = test::render(readout);
    const QColor paper = image.pixelColor(0, 0);
    bool inkInLastCell = false;
    // The advance of the first seven characters is where the eighth, the closing ">", begins.
    const int lastCell = int(metrics.horizontalAdvance(markup.left(7)));
    for (int x = lastCell; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            inkInLastCell |= !test::near(image.pixelColor(x, y), paper, 40);
    EXPECT_TRUE(inkInLastCell);
}

TEST(TextView, SizeHintGrowsWithTheText)
{
    Readout readout("12", 10, ColorRole::ink);
    const QSize two = readout.sizeHint();
    readout.setText("12345");
    const QSize five = readout.sizeHint();
    EXPECT_GT(five.width(), two.width());
    EXPECT_EQ(five.height(), two.height());
    // A newline starts a second line: the height grows, while the width stays that of the longest
    // line, "12345".
    readout.setText("12345\n6");
    EXPECT_GT(readout.sizeHint().height(), five.height());
    EXPECT_EQ(readout.sizeHint().width(), five.width());
}

TEST(TextView, ALineLimitCutsTheRestWithAnEllipsis)
{
    const QString message =
        "The model could not be loaded because one of its weight files is shorter than its header says; "
        "download it again from the Models screen and try once more.";
    Readout failure(message, 10.5, ColorRole::red);
    failure.setWordWrap(true);
    // Taken before the limit is set, to prove that the message needs more than two lines and to
    // give the first line to compare with: cutting may change the last line kept, not those above
    // it.
    const QStringList unlimited = failure.displayedLines(180);
    ASSERT_GT(unlimited.size(), 2);

    failure.setLineLimit(2);
    const QStringList lines = failure.displayedLines(180);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], unlimited[0]);
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    // The ellipsis counts towards the width, so words must give way to make room for it.
    EXPECT_LE(QFontMetricsF(failure.textFont()).horizontalAdvance(lines[1]), 180);
    EXPECT_EQ(failure.heightForWidth(180),
              int(std::ceil(2 * QFontMetricsF(failure.textFont()).lineSpacing())));

    // A message that fits keeps its words.
    failure.setText("Out of memory.");
    // The limit of two lines is still set here; it adds no ellipsis when nothing is cut.
    EXPECT_EQ(failure.displayedLines(180), QStringList{"Out of memory."});
}

TEST(TextView, AnElidedLineEndsInAnEllipsisWithinItsWidth)
{
    Readout subtitle("stable-diffusion-v1-5/stable-diffusion-v1-5-with-a-very-long-name", 11,
                     ColorRole::inkSecondary);
    subtitle.setElideMode(Qt::ElideRight);
    const QStringList lines = subtitle.displayedLines(120);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("stable"));
    EXPECT_TRUE(lines[0].endsWith(QChar(0x2026)));
    // Eliding lets the view shrink far below its text, so a long name cannot force its layout
    // wider.
    EXPECT_LT(subtitle.minimumSizeHint().width(), 20);
}

TEST(WorkspaceIntro, WrapsToTheWidthItIsGiven)
{
    WorkspaceIntro intro("Describe the image. Both models follow long, specific prompts well, and the "
                         "turbo variants finish in a handful of steps.");
    EXPECT_TRUE(intro.hasHeightForWidth());
    // A narrow column needs more lines and so more height; a layout learns this through
    // heightForWidth, which it asks for when hasHeightForWidth is true.
    EXPECT_GT(intro.heightForWidth(150), intro.heightForWidth(2000));
    EXPECT_EQ(intro.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(intro.role(), ColorRole::inkSecondary);
}
