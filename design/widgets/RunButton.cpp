/*
 * Draws the run bar's button from a look worked out when it is needed. showRun() and showCancel()
 * store the kind and set the enabled state; look() turns that pair into label, colours, border and
 * hint. Painting and label() both go through look(), so the text drawn and the text reported
 * agree.
 */
#include "design/widgets/RunButton.h"

#include "design/FocusRing.h"
#include "design/Typography.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vm {

namespace {
constexpr qreal labelSize = 11.5;
constexpr qreal hintSize = 10;
constexpr qreal labelGap = 10;
} // namespace

RunButton::RunButton(QWidget *parent) : QAbstractButton(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(boxHeight);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // The button starts as a disabled RUN and stays so until showRun(true) or showCancel().
    showRun(false);
}

QString RunButton::shortcutHint()
{
    return QCoreApplication::translate("RunButton", "Ctrl+\u21A9");
}

RunButtonLook RunButton::look(Kind kind, bool canRun)
{
    // The values follow the field order of RunButtonLook. CANCEL ignores canRun, and its hint role
    // and opacity have no effect because showsHint is false.
    if (kind == Kind::cancel)
        return {tr("CANCEL"), ColorRole::ink, false, ColorRole::ink, 1, std::nullopt, true};
    if (canRun)
        return {tr("RUN"), ColorRole::paper, true, ColorRole::paper, 0.55, ColorRole::ink, false};
    return {tr("RUN"), ColorRole::inkMuted, true, ColorRole::inkFaint, 1, ColorRole::well, true};
}

void RunButton::showRun(bool canRun)
{
    m_kind = Kind::run;
    // The enabled state is the only record of canRun: paintEvent() and label() read it back
    // through isEnabled().
    setEnabled(canRun);
    setAccessibleName(tr("RUN"));
    // Going from CANCEL to a RUN that can start leaves the enabled state as it was, so the repaint
    // has to be asked for here.
    update();
}

void RunButton::showCancel()
{
    m_kind = Kind::cancel;
    // An earlier showRun(false) may have left the button disabled, and CANCEL has to take clicks.
    setEnabled(true);
    setAccessibleName(tr("CANCEL"));
    update();
}

QSize RunButton::sizeHint() const
{
    // The width is measured with the CANCEL label plus the hint, though the two are not shown
    // together, so the size hint stays the same when the kind changes.
    const qreal label = QFontMetricsF(Typography::stencil(labelSize)).horizontalAdvance(tr("CANCEL"));
    const qreal hint = QFontMetricsF(Typography::monospaced(hintSize)).horizontalAdvance(shortcutHint());
    return {int(std::ceil(label + labelGap + hint + 32)), boxHeight};
}

QSize RunButton::minimumSizeHint() const
{
    return {0, boxHeight};
}

void RunButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const RunButtonLook l = look(m_kind, isEnabled());
    const QRectF box = rect();
    if (l.fill)
        painter.fillRect(box, Palette::color(*l.fill));
    if (l.border) {
        painter.setPen(QPen(Palette::color(ColorRole::line), 1));
        painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    // Set after the fill and the border, so a press fades the label and the hint but not the box.
    if (isDown())
        painter.setOpacity(0.75);

    const QFont labelFont = Typography::stencil(labelSize);
    const QFont hintFont = Typography::monospaced(hintSize);
    const qreal labelWidth = QFontMetricsF(labelFont).horizontalAdvance(l.label);
    const qreal hintWidth = l.showsHint ? QFontMetricsF(hintFont).horizontalAdvance(shortcutHint()) : 0;
    const qreal total = labelWidth + (l.showsHint ? labelGap + hintWidth : 0);
    // Label and hint are centred as one group. In a box 200 px wide, a 40 px label and a 50 px
    // hint make 100 with the gap: the label starts at 50 and the hint at 100.
    qreal x = (box.width() - total) / 2;
    const int flags = int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine);

    painter.setFont(labelFont);
    painter.setPen(Palette::color(l.labelRole));
    painter.drawText(QRectF(x, 0, labelWidth + 2, box.height()), flags, l.label);
    if (l.showsHint) {
        x += labelWidth + labelGap;
        QColor hint = Palette::color(l.hintRole);
        // Multiplying keeps any transparency the palette colour already has.
        hint.setAlphaF(hint.alphaF() * l.hintOpacity);
        painter.setFont(hintFont);
        painter.setPen(hint);
        painter.drawText(QRectF(x, 0, hintWidth + 2, box.height()), flags, shortcutHint());
    }
    FocusRing::paintIfFocused(painter, *this, box, 0);
}

} // namespace vm
