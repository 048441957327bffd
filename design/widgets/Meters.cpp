/*
 * Draws labelled readings in two forms, a continuous bar and a row of segments. Each meter is a
 * composite: setReading passes the scale to its bar widget, the text to a Readout, and joins label
 * and text into the accessible name. The bar widgets hold the numbers they paint and repaint only
 * when these change. Both meters share one layout helper, so they line up side by side.
 */
#include "design/widgets/Meters.h"

#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

// The meters' shared column: label, 3 px, then the bar and the reading 7 px apart.
void layOutMeter(QWidget *meter, Stencil *label, QWidget *bar, Readout *value)
{
    // Installing the layout on the meter also makes the label, bar and reading its children, which
    // is how they get an owner after being created without one.
    auto *column = new QVBoxLayout(meter);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(label, 0, Qt::AlignLeft);
    auto *row = new QHBoxLayout;
    row->setSpacing(7);
    row->addWidget(bar, 0, Qt::AlignVCenter);
    row->addWidget(value, 0, Qt::AlignVCenter);
    // Takes up spare width on the right, so the reading stays next to its bar when the label above
    // is wider.
    row->addStretch(1);
    column->addLayout(row);
    meter->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

} // namespace

// Fixed, so that a crowded row cuts its texts rather than shortening the scale.
MeterGauge::MeterGauge(QWidget *parent) : QWidget(parent)
{
    setFixedSize(gaugeWidth, gaugeHeight);
}

void MeterGauge::set(double fraction, ColorRole tint)
{
    if (fraction == m_fraction && tint == m_tint)
        return;
    m_fraction = fraction;
    m_tint = tint;
    update();
}

// NaN and infinities give an empty bar; the test is needed because std::clamp would return NaN
// unchanged. A fraction of 0.25 fills 15.5 of the 62 px.
qreal MeterGauge::fillWidth() const
{
    if (!std::isfinite(m_fraction))
        return 0;
    return gaugeWidth * std::clamp(m_fraction, 0.0, 1.0);
}

void MeterGauge::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A fill that ends inside a pixel blends that pixel rather than rounding the reading.
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 0, gaugeWidth, gaugeHeight);
    painter.fillRect(track, Palette::color(ColorRole::line));
    painter.fillRect(QRectF(0, 0, fillWidth(), gaugeHeight), Palette::color(m_tint));
}

StepSegments::StepSegments(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StepSegments::set(std::int64_t step, std::int64_t total, ColorRole tint)
{
    // A negative total counts as none. This happens before the comparison, so passing -1 again is
    // seen as no change.
    total = std::max<std::int64_t>(0, total);
    if (step == m_step && total == m_total && tint == m_tint)
        return;
    // Has to be worked out before m_total is overwritten. Only the total affects the width, so a
    // new step or tint needs a repaint but no new layout.
    const bool resized = total != m_total;
    m_step = step;
    m_total = total;
    m_tint = tint;
    if (resized)
        updateGeometry();
    update();
}

QSize StepSegments::sizeHint() const
{
    // The cap is applied in 64 bits before narrowing, so a huge total cannot wrap to a wrong int.
    const int count = int(std::min(m_total, maximumSegments));
    // Four segments take 14 * 4 + 2 * 3 = 62 px, the width of a MeterGauge. Zero is handled apart
    // because the formula would give -2.
    return {count == 0 ? 0 : segmentWidth * count + segmentGap * (count - 1), segmentHeight};
}

void StepSegments::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QColor lit = Palette::color(m_tint);
    const QColor unlit = Palette::color(ColorRole::line);
    const int count = int(std::min(m_total, maximumSegments));
    // The step is not clamped when stored; the comparison copes with that. Zero or less lights
    // nothing, and a step beyond the total lights each segment drawn.
    for (int i = 0; i < count; ++i)
        painter.fillRect(QRectF(i * (segmentWidth + segmentGap), 0, segmentWidth, segmentHeight),
                         i < m_step ? lit : unlit);
}

InstrumentMeter::InstrumentMeter(const QString &label, double fraction, const QString &value, ColorRole tint,
                                 QWidget *parent)
    : QWidget(parent), m_label(new Stencil(label, 8.5, ColorRole::inkMuted)), m_gauge(new MeterGauge),
      m_value(new Readout({}, 10, ColorRole::ink))
{
    layOutMeter(this, m_label, m_gauge, m_value);
    // Goes through setReading so that the first colours and accessible name follow the same rules
    // as later ones.
    setReading(fraction, value, tint);
}

void InstrumentMeter::setReading(double fraction, const QString &value, ColorRole tint)
{
    m_gauge->set(fraction, tint);
    m_value->setText(value);
    // inkSecondary is the neutral tint and would leave the figure dim, so the text goes to full
    // ink; a warning colour such as amber carries over to the text.
    m_value->setRole(tint == ColorRole::inkSecondary ? ColorRole::ink : tint);
    setAccessibleName(m_label->text() + QLatin1Char(' ') + value);
}

StepMeter::StepMeter(const QString &label, std::int64_t step, std::int64_t total, const QString &value,
                     ColorRole tint, QWidget *parent)
    : QWidget(parent), m_label(new Stencil(label, 8.5, ColorRole::inkMuted)), m_segments(new StepSegments),
      m_value(new Readout({}, 10, tint))
{
    layOutMeter(this, m_label, m_segments, m_value);
    setReading(step, total, value, tint);
}

void StepMeter::setReading(std::int64_t step, std::int64_t total, const QString &value, ColorRole tint)
{
    m_segments->set(step, total, tint);
    m_value->setText(value);
    m_value->setRole(tint);
    setAccessibleName(m_label->text() + QLatin1Char(' ') + value);
}

} // namespace vm
