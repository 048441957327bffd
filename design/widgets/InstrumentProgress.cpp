/*
 * Paints a progress bar in layers: track, fill, then a moving highlight. The value and tint come
 * from the setters, while the highlight's position, m_phase, is driven by a looping animation that
 * showEvent creates or resumes and hideEvent pauses. Each change ends in update(), so paintEvent
 * is the one place where this state meets.
 */
#include "design/widgets/InstrumentProgress.h"

#include "design/Animations.h"

#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace vm {

InstrumentProgress::InstrumentProgress(std::optional<double> value, ColorRole tint, QWidget *parent)
    : QWidget(parent), m_value(value), m_tint(tint)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tells Qt not to clear the background first, so paintEvent has to keep covering the whole
    // rectangle, as its track fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Decoration only: the text beside a bar says how far the job has got.
    setAccessibleName(QString());
}

void InstrumentProgress::setValue(std::optional<double> value)
{
    // Two empty optionals compare equal, so an indeterminate bar set to indeterminate again is not
    // repainted.
    if (value == m_value)
        return;
    m_value = value;
    update();
}

void InstrumentProgress::setTint(ColorRole tint)
{
    if (tint == m_tint)
        return;
    m_tint = tint;
    update();
}

qreal InstrumentProgress::fillWidth(qreal barWidth) const
{
    // The finite test comes before the clamp because std::clamp passes NaN through; an infinite
    // value gives no fill either. At a width of 132, 0.5 fills 66 px and 1.4 fills 132.
    if (!m_value || !std::isfinite(*m_value))
        return 0;
    return barWidth * std::clamp(*m_value, 0.0, 1.0);
}

void InstrumentProgress::paintEvent(QPaintEvent *)
{
    const qreal w = width();
    const qreal h = height();
    QPainter painter(this);
    // A fill that ends inside a pixel blends that pixel rather than rounding the fraction.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(rect());
    painter.fillRect(rect(), Palette::color(ColorRole::line));

    const QColor tint = Palette::color(m_tint);
    const qreal fill = fillWidth(w);
    if (fill > 0)
        painter.fillRect(QRectF(0, 0, fill, h), tint);

    // At phase -0.35 the highlight ends exactly at the left edge, and at 1.0 it begins at the
    // right edge. Both ends of the sweep are thus out of view, which hides the jump when the loop
    // restarts.
    const QRectF highlight(w * m_phase, 0, w * highlightWidth, h);
    if (highlight.right() <= 0 || highlight.left() >= w)
        return;
    QColor clear = tint;
    clear.setAlphaF(0);
    QColor peak = tint;
    // Scales the tint's own alpha, so a translucent tint gets a proportionally weaker highlight.
    peak.setAlphaF(tint.alphaF() * highlightOpacity());
    QLinearGradient gradient(highlight.left(), 0, highlight.right(), 0);
    gradient.setColorAt(0, clear);
    gradient.setColorAt(0.5, peak);
    gradient.setColorAt(1, clear);
    painter.fillRect(highlight, gradient);
}

void InstrumentProgress::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!Animations::enabled())
        return;
    // Created on the first show with animations enabled, then reused, so showing the bar again
    // does not add a second connection.
    if (!m_sweep) {
        m_sweep = new QVariantAnimation(this);
        m_sweep->setStartValue(startPhase);
        m_sweep->setEndValue(1.0);
        m_sweep->setDuration(sweepMilliseconds);
        m_sweep->setLoopCount(-1);
        connect(m_sweep, &QVariantAnimation::valueChanged, this, [this](const QVariant &phase) {
            m_phase = phase.toReal();
            update();
        });
    }
    // A running sweep matches neither branch and is left alone; start() would send a paused one
    // back to the beginning.
    if (m_sweep->state() == QAbstractAnimation::Paused)
        m_sweep->resume();
    else if (m_sweep->state() == QAbstractAnimation::Stopped)
        m_sweep->start();
}

void InstrumentProgress::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // No frames for a bar nobody sees; it goes on where it stood when shown again.
    if (m_sweep && m_sweep->state() == QAbstractAnimation::Running)
        m_sweep->pause();
}

} // namespace vm
