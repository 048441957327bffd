/*
 * Provides a small up/down stepper and a control that combines it with a readout and optional tick
 * marks. Clicks and arrow keys both pass through stepBy, which limits the result to the range and
 * emits valueEdited. Values set by code come in through setValue or setShownValue and emit
 * nothing, so an owner can answer an edit by writing the value back without starting a loop. The
 * control's readout and ticks follow setShownValue, not the stepper's own edits.
 */
#include "design/widgets/MiniStepper.h"

#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace vm {

MiniStepper::MiniStepper(const QString &accessibleName, QWidget *parent) : QWidget(parent)
{
    setAccessibleName(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

// Stores the value as given, even outside the range; the limits apply when the user steps.
void MiniStepper::setValue(std::int64_t value)
{
    if (m_value == value)
        return;
    m_value = value;
    update();
}

void MiniStepper::setRange(std::int64_t minimum, std::int64_t maximum)
{
    m_minimum = minimum;
    // Keeps the maximum at or above the minimum, which std::clamp requires. A range of 5 to 2
    // becomes 5 to 5. The current value is not moved into the new range.
    m_maximum = std::max(minimum, maximum);
    update();
}

// A positive direction steps up, anything else down. A value outside the range lands on the
// nearest limit: with 1 to 8 and a value of 12, stepping either way gives 8.
std::int64_t MiniStepper::steppedValue(int direction) const
{
    const std::int64_t next = direction > 0 ? m_value + 1 : m_value - 1;
    return std::clamp(next, m_minimum, m_maximum);
}

void MiniStepper::stepBy(int direction)
{
    const std::int64_t next = steppedValue(direction);
    // At a limit the step changes nothing, so no edit is reported.
    if (next == m_value)
        return;
    // Stored before the signal, so a slot that reads the value back sees the new one.
    m_value = next;
    update();
    emit valueEdited(next);
}

void MiniStepper::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The upper half of the box counts up and the lower half down, matching the arrows painted
    // there.
    stepBy(event->position().y() < height() / 2.0 ? 1 : -1);
}

void MiniStepper::keyPressEvent(QKeyEvent *event)
{
    // The arrow keys are consumed even at a limit; other keys go to the base class, which lets the
    // parent have them.
    if (event->key() == Qt::Key_Up)
        stepBy(1);
    else if (event->key() == Qt::Key_Down)
        stepBy(-1);
    else
        QWidget::keyPressEvent(event);
}

void MiniStepper::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Insetting by half a pixel centres the 1 px outline on whole pixels, so it stays sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Palette::color(hasFocus() ? ColorRole::inkMuted : ColorRole::line), 1));
    painter.setBrush(Palette::color(ColorRole::raised));
    painter.drawRoundedRect(box, 3, 3);
    painter.drawLine(QPointF(box.left() + 2, box.center().y()), QPointF(box.right() - 2, box.center().y()));

    const auto arrowRole = [&](bool possible) {
        return isEnabled() && possible ? ColorRole::ink : ColorRole::inkFaint;
    };
    const qreal cx = box.center().x();
    const auto arrow = [&](qreal y, bool up, bool possible) {
        QPainterPath path;
        // y grows downwards, so the sign of d flips the chevron: for up, the ends lie at y + 1.5
        // and the tip at y - 1.5.
        const qreal d = up ? -1.5 : 1.5;
        path.moveTo(cx - 2.5, y - d);
        path.lineTo(cx, y + d);
        path.lineTo(cx + 2.5, y - d);
        painter.setPen(
            QPen(Palette::color(arrowRole(possible)), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    // An arrow turns faint when its direction has no room left, and both do while the widget is
    // disabled.
    arrow(height() * 0.27, true, m_value < m_maximum);
    arrow(height() * 0.73, false, m_value > m_minimum);
    FocusRing::paintIfFocused(painter, *this);
}

// A row of 14 px marks at a pitch of 16 px. The count is a plain field, so whoever changes it must
// also call updateGeometry and update, as setShownValue does.
class StepsControl::Ticks : public QWidget {
public:
    using QWidget::QWidget;
    int count = 0;
    // The last mark has no gap after it, hence the -2: four marks take 62 px. Without marks the
    // width is 0 instead of -2.
    QSize sizeHint() const override { return {count > 0 ? count * 16 - 2 : 0, 5}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const QColor ink = Palette::color(ColorRole::ink);
        const int top = (height() - 5) / 2;
        for (int i = 0; i < count; ++i)
            painter.fillRect(QRect(i * 16, top, 14, 5), ink);
    }
};

StepsControl::StepsControl(bool ticks, QWidget *parent)
    : QWidget(parent), m_stepper(new MiniStepper(tr("Steps"))),
      m_readout(new Readout(QString(), 12, ColorRole::ink))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    if (ticks) {
        // Made only on request; the methods below test m_ticks and report or update nothing
        // without it.
        m_ticks = new Ticks;
        m_ticks->setObjectName(QStringLiteral("ticks"));
        row->addWidget(m_ticks, 0, Qt::AlignVCenter);
    }
    m_stepper->setObjectName(QStringLiteral("stepper"));
    m_readout->setObjectName(QStringLiteral("value"));
    m_readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_readout->setMinimumWidth(14);
    row->addWidget(m_stepper, 0, Qt::AlignVCenter);
    row->addWidget(m_readout, 0, Qt::AlignVCenter);
}

int StepsControl::tickCount(std::int64_t steps)
{
    // Clamps before narrowing, so negative counts give 0 and very large ones maximumTicks.
    return int(std::clamp<std::int64_t>(steps, 0, maximumTicks));
}

int StepsControl::shownTicks() const
{
    return m_ticks ? m_ticks->count : 0;
}

void StepsControl::setShownValue(std::int64_t steps)
{
    m_stepper->setValue(steps);
    m_readout->setText(QString::number(steps));
    // Compares the capped count, so moving between two values above maximumTicks changes the
    // readout but causes no new layout. The readout itself shows the uncapped number.
    if (m_ticks && m_ticks->count != tickCount(steps)) {
        m_ticks->count = tickCount(steps);
        m_ticks->updateGeometry();
        m_ticks->update();
    }
}

} // namespace vm
