#pragma once

#include <QImage>
#include <QWidget>

namespace vm {

// The viewport's background: the well colour with a grid of 1 px lines every 44 px in the
// grid colour, anchored at the top-left corner (the first lines lie on the left and top
// edges; a partial cell remains at the right and bottom). Takes all the space offered.
// The grid is drawn once into an image and reused until the size or the colour changes.
class CanvasBackdrop : public QWidget {
    Q_OBJECT
public:
    static constexpr int cell = 44;

    explicit CanvasBackdrop(QWidget *parent = nullptr);

    QSize sizeHint() const override { return {cell * 4, cell * 4}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_grid;
    QRgb m_gridColor = 0;
};

} // namespace vm
