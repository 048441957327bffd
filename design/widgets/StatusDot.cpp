/*
 * Paints one filled circle whose colour is looked up from its role at each paint. The diameter
 * only sets the size hints; the circle drawn follows the widget's actual rectangle.
 */
#include "design/widgets/StatusDot.h"

#include <QPainter>

#include <algorithm>

namespace vm {

StatusDot::StatusDot(int diameter, ColorRole role, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_role(role)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusDot::setRole(ColorRole role)
{
    if (m_role == role)
        return;
    m_role = role;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(m_role));
    const QRectF square = QRectF(rect()).adjusted(0, 0, 0, 0);
    // The shorter side keeps it a circle: in 8 × 12 px it is 8 px wide and starts at y = 2.
    const qreal side = std::min(square.width(), square.height());
    painter.drawEllipse(QRectF(square.center().x() - side / 2, square.center().y() - side / 2, side, side));
}

} // namespace vm
