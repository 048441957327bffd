#pragma once

#include "design/Palette.h"

#include <QStringList>
#include <QWidget>

namespace vm {

// A row of mutually exclusive choices drawn as one framed control: the chosen segment on the
// raised colour in ink, the others in inkSecondary on the well, 1 px lines between them.
// A click or the arrow keys choose; every choice made by the user is reported through
// activated(), also of the segment already chosen. Disabled, it is drawn at 40 % opacity.
class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    // `textSize` in pixels; `fixedWidth` 0 takes the width the labels need.
    SegmentedControl(const QStringList &labels, qreal textSize, int height, int fixedWidth = 0,
                     QWidget *parent = nullptr);

    const QStringList &labels() const { return m_labels; }
    int currentIndex() const { return m_current; }
    // Shows a choice without reporting it.
    void setCurrentIndex(int index);
    // The rectangle of a segment, for tests that click it.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QStringList m_labels;
    qreal m_textSize;
    int m_height;
    int m_fixedWidth;
    int m_current = 0;
};

} // namespace vm
