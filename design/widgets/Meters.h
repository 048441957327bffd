#pragma once

#include "design/Palette.h"

#include <QWidget>

#include <cstdint>

namespace vm {

class Readout;
class Stencil;

// The bar of an InstrumentMeter: 62 × 3 px, a track in the line colour and a fill in the tint
// for the fraction clamped to 0…1. No highlight, no animation.
class MeterGauge : public QWidget {
    Q_OBJECT
public:
    static constexpr int gaugeWidth = 62;
    static constexpr int gaugeHeight = 3;

    explicit MeterGauge(QWidget *parent = nullptr);

    double fraction() const { return m_fraction; }
    ColorRole tint() const { return m_tint; }
    void set(double fraction, ColorRole tint);
    qreal fillWidth() const;

    QSize sizeHint() const override { return {gaugeWidth, gaugeHeight}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction = 0;
    ColorRole m_tint = ColorRole::inkSecondary;
};

// The segments of a StepMeter: `total` rectangles of 14 × 3 px, 2 px apart; the first
// `step` of them in the tint, the rest in the line colour.
class StepSegments : public QWidget {
    Q_OBJECT
public:
    static constexpr int segmentWidth = 14;
    static constexpr int segmentHeight = 3;
    static constexpr int segmentGap = 2;
    // More segments than this are not drawn: a bar wider than any screen helps nobody.
    static constexpr std::int64_t maximumSegments = 64;

    explicit StepSegments(QWidget *parent = nullptr);

    std::int64_t step() const { return m_step; }
    std::int64_t total() const { return m_total; }
    ColorRole tint() const { return m_tint; }
    void set(std::int64_t step, std::int64_t total, ColorRole tint);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::int64_t m_step = 0;
    std::int64_t m_total = 0;
    ColorRole m_tint = ColorRole::inkSecondary;
};

// A labelled gauge: the label as an 8.5 px stencil above, then the gauge and the reading as
// a 10 px readout, 7 px apart. The reading is in ink when the tint is inkSecondary and in
// the tint otherwise.
class InstrumentMeter : public QWidget {
    Q_OBJECT
public:
    InstrumentMeter(const QString &label, double fraction, const QString &value, ColorRole tint,
                    QWidget *parent = nullptr);

    void setReading(double fraction, const QString &value, ColorRole tint);

    Stencil *labelView() const { return m_label; }
    MeterGauge *gauge() const { return m_gauge; }
    Readout *valueView() const { return m_value; }

private:
    Stencil *m_label;
    MeterGauge *m_gauge;
    Readout *m_value;
};

// A labelled row of segments, laid out like InstrumentMeter; the reading is always in the
// tint.
class StepMeter : public QWidget {
    Q_OBJECT
public:
    StepMeter(const QString &label, std::int64_t step, std::int64_t total, const QString &value,
              ColorRole tint, QWidget *parent = nullptr);

    void setReading(std::int64_t step, std::int64_t total, const QString &value, ColorRole tint);

    Stencil *labelView() const { return m_label; }
    StepSegments *segments() const { return m_segments; }
    Readout *valueView() const { return m_value; }

private:
    Stencil *m_label;
    StepSegments *m_segments;
    Readout *m_value;
};

} // namespace vm
