/*
 * Draws a flat button from a title, colour roles and a dimmed flag, while QAbstractButton supplies
 * the click handling. The setters return early when nothing changes and otherwise schedule a
 * repaint; only a new title also asks for a new layout, since the width hint is measured from it.
 */
#include "design/widgets/StencilButton.h"

#include "design/FocusRing.h"
#include "design/Typography.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vm {

StencilButton::StencilButton(const QString &title, qreal size, ColorRole textRole, int height, int inset,
                             QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_size(size), m_textRole(textRole), m_height(height),
      m_inset(inset)
{
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void StencilButton::setTitle(const QString &title)
{
    if (m_title == title)
        return;
    m_title = title;
    setAccessibleName(title);
    updateGeometry();
    update();
}

void StencilButton::setColors(ColorRole text, std::optional<ColorRole> fill, std::optional<ColorRole> frame)
{
    // An empty optional equals only another empty one, so adding or removing a fill or frame
    // counts as a change.
    if (m_textRole == text && m_fill == fill && m_frame == frame)
        return;
    m_textRole = text;
    m_fill = fill;
    m_frame = frame;
    update();
}

// Changes the look only; whether the button is enabled stays as it was.
void StencilButton::setDimmed(bool dimmed)
{
    if (m_dimmed == dimmed)
        return;
    m_dimmed = dimmed;
    update();
}

QSize StencilButton::sizeHint() const
{
    const QFontMetricsF metrics(Typography::stencil(m_size));
    // Rounding up keeps the last glyph from being clipped: a title 41.3 px wide with an inset of
    // 12 gives 42 + 24 = 66.
    return {int(std::ceil(metrics.horizontalAdvance(m_title))) + 2 * m_inset, m_height};
}

void StencilButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Set before any drawing so that fill, frame and title fade alike.
    painter.setOpacity(m_dimmed ? dimmedOpacity : 1.0);
    if (m_fill)
        painter.fillRect(rect(), Palette::color(*m_fill));
    if (m_frame) {
        painter.setPen(QPen(Palette::color(*m_frame), 1));
        // The half-pixel inset centres the 1 px pen on the outermost pixels, so no side of the
        // frame is clipped or blurred.
        painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
    painter.setFont(Typography::stencil(m_size));
    painter.setPen(Palette::color(m_textRole));
    painter.drawText(rect().adjusted(m_inset, 0, -m_inset, 0), Qt::AlignCenter | Qt::TextSingleLine, m_title);
    FocusRing::paintIfFocused(painter, *this);
}

} // namespace vm
