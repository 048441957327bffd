/*
 * Fills the widget with its role's palette colour, looked up afresh at each paint.
 */
#include "design/widgets/RoleSurface.h"

#include <QPainter>

namespace vm {

RoleSurface::RoleSurface(ColorRole role, QWidget *parent) : QWidget(parent), m_role(role)
{
}

void RoleSurface::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(m_role));
}

} // namespace vm
