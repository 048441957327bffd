/*
 * Draws a ring of round-capped spokes whose brightness trails off behind the current step. A timer
 * advances the step and requests a repaint, and painting works out each spoke from that step
 * alone. The timer starts on show, if animations are enabled at that moment, and stops on hide, so
 * a hidden spinner causes no wakeups.
 */
#include "design/widgets/ActivitySpinner.h"

#include "design/Animations.h"

#include <QPainter>
#include <QTimer>

namespace vm {

namespace {
constexpr int spokes = 12;
}

ActivitySpinner::ActivitySpinner(int diameter, ColorRole role, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_role(role), m_timer(new QTimer(this))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer->setInterval(1000 / spokes);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % spokes;
        update();
    });
}

void ActivitySpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (Animations::enabled())
        m_timer->start();
}

void ActivitySpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(QRectF(rect()).center());
    const qreal outer = m_diameter / 2.0;
    const QColor base = Palette::color(m_role);
    for (int i = 0; i < spokes; ++i) {
        QColor color = base;
        // Adding spokes before the remainder keeps the age from going negative. With m_step 2,
        // spoke 11 has age 3 and 81% of the base alpha; the oldest, age 11, keeps 31%.
        const int age = (m_step - i + spokes) % spokes;
        color.setAlphaF(base.alphaF() * (1.0 - 0.75 * age / spokes));
        painter.setPen(QPen(color, std::max(1.5, m_diameter / 10.0), Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * i / spokes);
        painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer * 0.9));
        painter.restore();
    }
}

} // namespace vm
