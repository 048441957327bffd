#pragma once

#include <QWidget>

#include <cstdint>

namespace vm {

// A small up-and-down stepper (13 × 22 px): the upper half adds the step, the lower half takes
// it away, within the range; the arrow keys do the same while it has focus. A value set from
// outside is shown as it is (clamped only when the user steps) and is not reported;
// valueEdited() reports the user's steps.
class MiniStepper : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qint64 value READ value)

public:
    explicit MiniStepper(const QString &accessibleName, QWidget *parent = nullptr);

    std::int64_t value() const { return m_value; }
    void setValue(std::int64_t value);
    std::int64_t minimum() const { return m_minimum; }
    std::int64_t maximum() const { return m_maximum; }
    void setRange(std::int64_t minimum, std::int64_t maximum);

    // What one step up or down gives from the current value, within the range.
    std::int64_t steppedValue(int direction) const;
    void stepBy(int direction);

    QSize sizeHint() const override { return {13, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void valueEdited(std::int64_t value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::int64_t m_value = 0;
    std::int64_t m_minimum = 0;
    std::int64_t m_maximum = 100;
};

class Readout;

// The trailing control of a steps row: an optional tick strip (one 14 × 5 px tick in ink per
// step, 2 px apart, at most `maximumTicks`), the stepper and the value as a 12 px readout at
// least 14 px wide, aligned right; 10 px between them.
class StepsControl : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumTicks = 12;

    StepsControl(bool ticks, QWidget *parent = nullptr);

    MiniStepper *stepper() const { return m_stepper; }
    Readout *readout() const { return m_readout; }
    // The ticks drawn for a step count: none below 1, at most twelve.
    static int tickCount(std::int64_t steps);
    int shownTicks() const;
    // Shows a count; the stepper takes it as its value.
    void setShownValue(std::int64_t steps);

private:
    class Ticks;
    Ticks *m_ticks = nullptr;
    MiniStepper *m_stepper;
    Readout *m_readout;
};

} // namespace vm
