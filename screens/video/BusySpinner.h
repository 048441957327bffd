#pragma once

#include <QWidget>

class QTimer;

namespace vm {

// An indeterminate progress indicator: an arc in inkSecondary over a faint ring, turning while
// shown (and standing still while the design's animations are off).
class BusySpinner : public QWidget {
    Q_OBJECT

public:
    explicit BusySpinner(int diameter, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    int m_angle = 90;
    QTimer *m_timer;
};

} // namespace vm
