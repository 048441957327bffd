/*
 * Replaces the style's check box with one painted from palette roles. The size hint and the
 * painting use the same indicator and gap, so the text starts 22 px from the left in both.
 */
#include "design/widgets/RoleCheckBox.h"

#include "design/FocusRing.h"
#include "design/Palette.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vm {

QSize RoleCheckBox::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {indicator + gap + metrics.horizontalAdvance(text()) + 2,
            std::max(indicator, metrics.height()) + 2};
}

void RoleCheckBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.45);
    // The half-pixel offset centres the 1 px border on whole pixels: a 13 px rectangle plus its
    // stroke covers exactly 14 px. In a widget 20 px high the top is (20 - 14) / 2 + 0.5 = 3.5.
    const QRectF box(0.5, (height() - indicator) / 2.0 + 0.5, indicator - 1, indicator - 1);
    painter.setPen(QPen(Palette::color(hasFocus() ? ColorRole::inkMuted : ColorRole::inkFaint), 1));
    painter.setBrush(Palette::color(isChecked() ? ColorRole::ink : ColorRole::well));
    painter.drawRoundedRect(box, 3, 3);
    if (isChecked()) {
        QPainterPath tick;
        tick.moveTo(box.left() + 3.2, box.center().y() + 0.2);
        tick.lineTo(box.left() + 5.8, box.bottom() - 3.4);
        tick.lineTo(box.right() - 3, box.top() + 3.4);
        painter.setPen(
            QPen(Palette::color(ColorRole::paper), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The brush still holds the ink of the box, and drawPath() would fill the open tick with
        // it.
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(tick);
    }
    painter.setPen(Palette::color(ColorRole::ink));
    painter.setFont(font());
    // Growing the box by half a pixel undoes its inset, so the ring follows the outer 14 px
    // square.
    FocusRing::paintIfFocused(painter, *this, box.adjusted(-0.5, -0.5, 0.5, 0.5), 3);
    painter.drawText(QRectF(indicator + gap, 0, width() - indicator - gap, height()),
                     int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), text());
}

} // namespace vm
