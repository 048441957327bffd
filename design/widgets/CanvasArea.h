#pragma once

#include <QImage>
#include <QStringList>
#include <QWidget>

#include <vector>

namespace vm {

class CanvasBackdrop;
class Readout;

// The image area of a studio viewport, layered back to front: the gridded backdrop; the image
// fitted inside a 46 px inset with a 1 px raised border and a soft black shadow (behind it,
// optionally, a checkerboard that then fills the whole inset area), or, without an image, a
// dashed 300 × 300 placeholder with its size text; an overlay widget centred in the area; and
// over everything the caption's lines in the top-left corner (14 px in, 9.5 px, inkFaint).
class CanvasArea : public QWidget {
    Q_OBJECT

public:
    static constexpr int imageInset = 46;
    static constexpr int placeholderSide = 300;
    static constexpr int checkerSquare = 10;

    explicit CanvasArea(QWidget *parent = nullptr);

    // A null image shows the placeholder.
    void setImage(const QImage &image);
    bool showsImage() const { return !m_image.isNull(); }
    const QImage &image() const { return m_image; }
    void setCheckerboard(bool shown);
    bool showsCheckerboard() const { return m_checkerboard; }
    void setPlaceholderText(const QString &text);
    QString placeholderText() const { return m_placeholderText; }
    // No lines: no caption.
    void setCaption(const QStringList &lines);
    QStringList caption() const;
    Readout *captionLine(int index) const { return m_caption.at(std::size_t(index)); }
    // The overlay shown in the middle while set and visible; the area takes ownership.
    void setOverlay(QWidget *overlay);

    // Where the image (or the checkerboard stack) is drawn, for a size of the area.
    static QRectF imageRect(QSizeF area, QSizeF image, bool checkerboard);
    // The checkerboard's filled squares for a canvas size: rows 0…⌊H/10⌋ and columns 0…⌊W/10⌋,
    // those with an even row plus column.
    static std::vector<QRectF> checkerSquares(QSizeF canvas);

    QSize sizeHint() const override { return {640, 520}; }
    QSize minimumSizeHint() const override { return {200, 200}; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Layer;
    void placeOverlay();

    CanvasBackdrop *m_backdrop;
    Layer *m_layer;
    QWidget *m_captionBox;
    std::vector<Readout *> m_caption;
    QWidget *m_overlay = nullptr;
    QImage m_image;
    bool m_checkerboard = false;
    QString m_placeholderText;
};

} // namespace vm
