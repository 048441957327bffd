#pragma once

#include "design/Palette.h"

#include <QWidget>

class QTimer;

namespace vm {

// A small indeterminate spinner: twelve spokes in a palette colour, the brightest one going
// round once a second while it is shown and animations are on (standing still otherwise).
class ActivitySpinner : public QWidget {
    Q_OBJECT
public:
    explicit ActivitySpinner(int diameter, ColorRole role, QWidget *parent = nullptr);

    ColorRole role() const { return m_role; }
    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    ColorRole m_role;
    int m_step = 0;
    QTimer *m_timer;
};

} // namespace vm
