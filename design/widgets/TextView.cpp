/*
 * Breaks a text into lines and draws them one by one. displayedLines() is the single source for
 * both painting and heightForWidth(), so the height reported to a layout matches what is drawn.
 * Setters that affect size go through changed(), which asks for a new layout and a repaint; those
 * for colour, opacity and alignment only repaint. The wrap flag also decides the size policy,
 * which updatePolicy() replaces as a whole.
 */
#include "design/widgets/TextView.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace vm {

namespace {

const QString ellipsis = QStringLiteral("\u2026");

// One wrapped line: where it starts in its paragraph and how many characters it holds.
struct Span {
    int paragraph;
    int start;
    int length;
};

} // namespace

TextView::TextView(const QString &text, const QFont &font, ColorRole role, QWidget *parent)
    : QWidget(parent), m_text(text), m_font(font), m_role(role)
{
    setAccessibleName(m_text);
    updatePolicy();
}

void TextView::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setAccessibleName(m_text);
    changed();
}

void TextView::setTextFont(const QFont &font)
{
    // Letter spacing is compared explicitly as well, so a font that differs only in its tracking
    // is still taken over.
    if (font == m_font && font.letterSpacing() == m_font.letterSpacing())
        return;
    m_font = font;
    changed();
}

void TextView::setRole(ColorRole role)
{
    if (role == m_role)
        return;
    m_role = role;
    update();
}

void TextView::setOpacity(qreal opacity)
{
    if (opacity == m_opacity)
        return;
    m_opacity = opacity;
    update();
}

void TextView::setLineLimit(int lines)
{
    if (lines == m_lineLimit)
        return;
    // A negative count is stored as 0, which means no limit.
    m_lineLimit = std::max(0, lines);
    changed();
}

void TextView::setWordWrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    // The policy must follow the wrap flag, or layouts would not ask for a height that depends on
    // the width.
    updatePolicy();
    changed();
}

void TextView::setElideMode(Qt::TextElideMode mode)
{
    if (mode == m_elide)
        return;
    m_elide = mode;
    changed();
}

void TextView::setAlignment(Qt::Alignment alignment)
{
    if (alignment == m_alignment)
        return;
    m_alignment = alignment;
    update();
}

// Works in two passes: first it collects the spans of all lines, then it turns those within the
// limit into strings. The spans have to be complete first, since only their total tells whether
// the last line shown needs an ellipsis.
QStringList TextView::displayedLines(qreal width) const
{
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    const QFontMetricsF metrics(m_font);

    std::vector<Span> spans;
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QString &paragraph = paragraphs[p];
        // An empty paragraph still gets a span of length 0, so blank lines keep their height. A
        // width of 0 or less cannot be wrapped to, so each paragraph then stays whole.
        if (!m_wrap || width <= 0 || paragraph.isEmpty()) {
            spans.push_back({p, 0, int(paragraph.size())});
            continue;
        }
        QTextLayout layout(paragraph, m_font);
        QTextOption option;
        // Breaks between words where possible and inside a word that is wider than the line, such
        // as a long path.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            spans.push_back({p, line.textStart(), line.textLength()});
        }
        layout.endLayout();
    }

    // With a limit of 2, "a\nb\nc" has three spans, so it is cut and shown as "a" and "b…".
    const bool cut = m_lineLimit > 0 && int(spans.size()) > m_lineLimit;
    const std::size_t shown = cut ? std::size_t(m_lineLimit) : spans.size();
    QStringList lines;
    for (std::size_t i = 0; i < shown; ++i) {
        const Span &span = spans[i];
        QString line = paragraphs[span.paragraph].mid(span.start, span.length);
        if (cut && i + 1 == shown) {
            // The last line shown carries the rest of its paragraph and ends in "…".
            line = paragraphs[span.paragraph].mid(span.start).trimmed();
            const qreal room = width > 0 ? width : metrics.horizontalAdvance(line);
            // The ellipsis is appended before eliding because the rest of the paragraph may fit by
            // itself while later paragraphs are still left out. This line is cut at the right
            // whatever the elide mode.
            line = metrics.elidedText(line + ellipsis, Qt::ElideRight, room);
            if (!line.endsWith(ellipsis))
                line += ellipsis;
        } else if (m_wrap) {
            // Spaces left at a break would otherwise shift centred or right-aligned lines.
            line = line.trimmed();
        } else if (m_elide != Qt::ElideNone && width > 0) {
            line = metrics.elidedText(line, m_elide, width);
        }
        lines << line;
    }
    return lines;
}

int TextView::heightForLines(int lines) const
{
    // Rounds the total, not each line: three lines of 14.4 px need 43.2, so 44 rather than 45. At
    // least one line is counted, so the height never falls to zero.
    return int(std::ceil(QFontMetricsF(m_font).lineSpacing() * std::max(1, lines)));
}

QSize TextView::sizeHint() const
{
    // The natural size: every paragraph on one line.
    const QFontMetricsF metrics(m_font);
    const QStringList paragraphs = m_text.split(QLatin1Char('\n'));
    qreal width = 0;
    for (const QString &paragraph : paragraphs)
        width = std::max(width, metrics.horizontalAdvance(paragraph));
    int lines = int(paragraphs.size());
    if (m_lineLimit > 0)
        lines = std::min(lines, m_lineLimit);
    // The width is rounded up so that a view given exactly its hint does not have to elide.
    return {int(std::ceil(width)), heightForLines(lines)};
}

QSize TextView::minimumSizeHint() const
{
    // There are three cases: wrapped text may shrink to about twelve average characters, elided
    // text to a lone "…", and other text not at all.
    const QSize natural = sizeHint();
    if (m_wrap) {
        // Narrow enough for a column; the layout asks heightForWidth for the height at the
        // width it actually gives.
        const int width = int(std::ceil(QFontMetricsF(m_font).averageCharWidth() * 12));
        return {std::min(natural.width(), width), heightForLines(1)};
    }
    if (m_elide != Qt::ElideNone)
        return {int(std::ceil(QFontMetricsF(m_font).horizontalAdvance(ellipsis))), natural.height()};
    return natural;
}

int TextView::heightForWidth(int width) const
{
    if (!m_wrap)
        return sizeHint().height();
    // A narrower width gives more lines and so a taller result, up to the line limit.
    return heightForLines(int(displayedLines(width).size()));
}

void TextView::paintEvent(QPaintEvent *)
{
    const QStringList lines = displayedLines(width());
    const qreal lineHeight = QFontMetricsF(m_font).lineSpacing();
    const qreal textHeight = lineHeight * lines.size();
    qreal y = 0;
    // Text taller than the view gets a negative y here: 30 px of text in 20 px starts at -5,
    // losing as much at the top as at the bottom. With top alignment y stays 0.
    if (m_alignment & Qt::AlignVCenter)
        y = (height() - textHeight) / 2;
    else if (m_alignment & Qt::AlignBottom)
        y = height() - textHeight;

    QColor color = Palette::color(m_role);
    // Multiplies instead of replacing, so a role at alpha 0.5 with opacity 0.5 is drawn at 0.25.
    color.setAlphaF(color.alphaF() * m_opacity);
    QPainter painter(this);
    painter.setFont(m_font);
    painter.setPen(color);
    // Only the horizontal part is passed on, as y already places the block vertically.
    const Qt::Alignment horizontal = m_alignment & Qt::AlignHorizontal_Mask;
    for (const QString &line : lines) {
        // Plain drawText: no markup, no mnemonics, one line per call.
        painter.drawText(QRectF(0, y, width(), lineHeight),
                         int(horizontal | Qt::AlignVCenter | Qt::TextSingleLine), line);
        y += lineHeight;
    }
}

void TextView::updatePolicy()
{
    // Wrapped text may grow taller than its one-line hint, never shorter than its lines.
    QSizePolicy policy(QSizePolicy::Preferred, m_wrap ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    policy.setHeightForWidth(m_wrap);
    setSizePolicy(policy);
}

void TextView::changed()
{
    updateGeometry();
    update();
}

} // namespace vm
