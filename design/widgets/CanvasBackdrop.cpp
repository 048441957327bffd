/*
 * Fills the widget with the background colour and lays a cached, otherwise transparent grid image
 * over it, so most repaints cost one fill and one image draw.
 */
#include "design/widgets/CanvasBackdrop.h"

#include "design/Palette.h"

#include <QPainter>

namespace vm {

CanvasBackdrop::CanvasBackdrop(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CanvasBackdrop::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::well));
    const int w = width();
    const int h = height();
    if (w <= 0 || h <= 0)
        return;

    const QColor grid = Palette::color(ColorRole::grid);
    const qreal ratio = devicePixelRatioF();
    // The cache is measured in device pixels: at ratio 2 a 100 × 100 widget needs a 200 × 200
    // image. Moving to a screen with another ratio therefore redraws the grid as well.
    if (m_grid.isNull() || m_grid.size() != size() * ratio || m_gridColor != grid.rgba()) {
        m_grid = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        // Set before the painter opens, so the loops below can work in widget coordinates.
        m_grid.setDevicePixelRatio(ratio);
        m_grid.fill(Qt::transparent);
        m_gridColor = grid.rgba();
        QPainter layer(&m_grid);
        layer.setRenderHint(QPainter::Antialiasing);
        for (int x = 0; x < w; x += cell)
            layer.fillRect(QRectF(x, 0, 1, h), grid);
        for (int y = 0; y < h; y += cell)
            layer.fillRect(QRectF(0, y, w, 1), grid);
    }
    painter.drawImage(QPointF(0, 0), m_grid);
}

} // namespace vm
