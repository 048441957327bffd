// Text at the design's fractional sizes: widths follow the size asked for, and the readouts'
// monospaced face shows programming ligatures as the characters they are.

#include "design/Typography.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/TextViews.h"
#include "tests/design/WidgetProbe.h"

#include <QGlyphRun>
#include <QHBoxLayout>
#include <QTextLayout>
#include <gtest/gtest.h>

using namespace vm;

namespace {

QVector<quint32> glyphsOf(const QFont &font, const QString &text)
{
    // The glyph indexes of the text as the font shapes it on one line, joined run by run. A
    // ligature shows up as indexes that differ from those of its characters laid out alone.
    QTextLayout layout(text, font);
    layout.beginLayout();
    // Without a line the layout has no glyph runs, and two empty lists would compare equal.
    layout.createLine();
    layout.endLayout();
    QVector<quint32> glyphs;
    for (const QGlyphRun &run : layout.glyphRuns())
        glyphs += run.glyphIndexes();
    return glyphs;
}

} // namespace

TEST(FractionalType, TextAtAFractionalSizeIsAsWideAsThatSizeAsksWithinTwoPercent)
{
    // A long line, so that small roundings of single advances average out.
    const QString text = QStringLiteral("DENOISE · 42 STEPS · stabilityai/sdxl-turbo");
    for (qreal px : {8.5, 9.5, 10.5, 11.5, 12.5}) {
        // The unary plus turns the lambda into a plain function pointer, so both entries have the
        // one type the list needs.
        for (auto make : {&Typography::readout, +[](qreal size) { return Typography::system(size); }}) {
            // The whole-pixel reference: twice the size, measured at half.
            const qreal reference = QFontMetricsF(make(px * 2)).horizontalAdvance(text) / 2;
            const qreal width = QFontMetricsF(make(px)).horizontalAdvance(text);
            // A size rounded to whole pixels would fail: 8.5 drawn as 9 is about 6 percent too
            // wide, and 12.5 drawn as 13 is 4 percent.
            EXPECT_NEAR(width / reference, 1.0, 0.02) << px;
        }
    }
    // A Stencil at 8.5 is narrower than at 9.
    const Stencil small(QStringLiteral("VIDEO RENDER"), 8.5, ColorRole::ink);
    const Stencil whole(QStringLiteral("VIDEO RENDER"), 9, ColorRole::ink);
    EXPECT_LT(small.sizeHint().width(), whole.sizeHint().width());
}

TEST(FractionalType, AReadoutDrawsArrowsAndComparisonsAsSeparateCharacters)
{
    const QFont font = Typography::readout(11);
    for (const QString &pair :
         {QStringLiteral("->"), QStringLiteral("!="), QStringLiteral("</"), QStringLiteral("///")}) {
        // The pair is shaped in one layout and then each character in its own, where nothing can
        // join it to a neighbour.
        const QVector<quint32> joined = glyphsOf(font, pair);
        QVector<quint32> apart;
        for (QChar c : pair)
            apart += glyphsOf(font, QString(c));
        EXPECT_EQ(joined, apart) << pair.toStdString();
    }
}

TEST(FractionalType, TheConsoleTitleTakesNoSpareWidthSoTheNextDividerFollowsTheSubtitle)
{
    ConsoleHeader header;
    auto *title = new ConsoleTitle(QStringLiteral("STUDIO"), QStringLiteral("stabilityai/sdxl-turbo"));
    auto *divider = new ConsoleHeaderDivider;
    header.addItem(title);
    header.addItem(divider);
    // The flexible space is there to take up the bar's spare width. If the title took a share, the
    // divider would move right.
    header.addFlexibleSpace(12);
    test::render(header, {1280, ConsoleHeader::barHeight});
    // The right end of the text itself, from the subtitle's size hint, since the view's actual
    // width could hide a stretch.
    const int subtitleRight =
        title->subtitleView()->mapTo(&header, QPoint(0, 0)).x() + title->subtitleView()->sizeHint().width();
    EXPECT_NEAR(divider->x() - subtitleRight, 16, 1);
}
