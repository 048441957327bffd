/*
 * Paints an arc over a ring and turns it with a timer that starts on show and stops on hide, so a
 * hidden spinner asks for no repaints.
 */
#include "screens/video/BusySpinner.h"

#include "design/Animations.h"
#include "design/Palette.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>

namespace vm {

BusySpinner::BusySpinner(int diameter, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_timer(new QTimer(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer->setInterval(40);
    // Twelve degrees every 40 ms make a full turn in 30 ticks, or 1.2 seconds.
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void BusySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, m_diameter / 10.0);
    const QRectF ring = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    QColor track = Palette::color(ColorRole::line);
    painter.setPen(QPen(track, pen));
    painter.drawEllipse(ring);
    painter.setPen(QPen(Palette::color(ColorRole::inkSecondary), pen, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles counter-clockwise in sixteenths of a degree, so negating the growing
    // angle turns the arc clockwise; it spans 100 degrees.
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}

void BusySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (Animations::enabled())
        m_timer->start();
}

void BusySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

} // namespace vm
