#pragma once

#include "design/Palette.h"

#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace vm {

// The thin progress bar of every running job: 3 px high, as wide as offered. A track in the
// line colour, a fill in the tint for the fraction done (none without a value: the bar is
// then indeterminate), and a soft highlight, 0.35 of the width, that sweeps from left to right
// every 1.25 s in both modes. The sweep starts when the bar is first shown and stands still
// at its starting phase while animations are switched off.
class InstrumentProgress : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 3;
    static constexpr qreal startPhase = -0.35;
    static constexpr qreal highlightWidth = 0.35;
    static constexpr int sweepMilliseconds = 1250;

    explicit InstrumentProgress(std::optional<double> value = std::nullopt, ColorRole tint = ColorRole::ink,
                                QWidget *parent = nullptr);

    std::optional<double> value() const { return m_value; }
    void setValue(std::optional<double> value);

    ColorRole tint() const { return m_tint; }
    void setTint(ColorRole tint);

    // Where the highlight's left edge lies, as a fraction of the width.
    qreal phase() const { return m_phase; }
    // The highlight's peak opacity: 0.95 without a value, 0.5 with one.
    qreal highlightOpacity() const { return m_value ? 0.5 : 0.95; }
    // The filled width at a bar width: the value clamped to 0…1.
    qreal fillWidth(qreal barWidth) const;

    QSize sizeHint() const override { return {120, barHeight}; }
    QSize minimumSizeHint() const override { return {0, barHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    std::optional<double> m_value;
    ColorRole m_tint;
    qreal m_phase = startPhase;
    QVariantAnimation *m_sweep = nullptr;
};

} // namespace vm
