#include "design/widgets/Hairline.h"

#include <QPainter>

namespace vm {

Hairline::Hairline(Qt::Orientation orientation, ColorRole role, QWidget *parent)
    : QWidget(parent), m_orientation(orientation), m_role(role)
{
    if (orientation == Qt::Horizontal)
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    else
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

// One pixel thick; the length is whatever the layout offers.
QSize Hairline::sizeHint() const
{
    return {1, 1};
}

void Hairline::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(m_role));
}

} // namespace vm
