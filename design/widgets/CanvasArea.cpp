/*
 * Stacks a backdrop, a painting layer, an optional overlay and a caption box as child widgets, and
 * places them by hand instead of with a layout. Setters store state and ask the layer to repaint;
 * the layer reads that state back from the area when it paints. Resizing the area places all the
 * children again, while an event filter recentres the overlay when its own size changes. The
 * caption box is raised after each change that could cover it.
 */
#include "design/widgets/CanvasArea.h"

#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/TextViews.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {

constexpr int captionInset = 14;
constexpr int shadowBlur = 26;
constexpr int shadowOffset = 12;
constexpr qreal shadowOpacity = 0.6;

// A black rectangle softened by three box-blur passes (close to a Gaussian), with room for
// the blur around it. Made once per size.
QImage softShadow(QSize size, int radius)
{
    // The margin must hold the whole blur. For radius 13 each pass reaches 4 px, so three passes
    // spread 12 px, well within the 26 px left on each side.
    const int pad = radius * 2;
    QImage alpha(size.width() + 2 * pad, size.height() + 2 * pad, QImage::Format_Alpha8);
    alpha.fill(0);
    {
        QPainter p(&alpha);
        p.fillRect(QRect(QPoint(pad, pad), size), QColor(0, 0, 0, 255));
    }
    const int w = alpha.width();
    const int h = alpha.height();
    const int r = std::max(1, radius / 3);
    // Holds the unblurred values of one row or column, because the pass overwrites the pixels it
    // is still averaging. The longer side sizes it for both directions.
    std::vector<int> line(std::size_t(std::max(w, h)));
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < h; ++y) {
            uchar *row = alpha.scanLine(y);
            for (int x = 0; x < w; ++x)
                line[std::size_t(x)] = row[x];
            int sum = 0;
            for (int x = -r; x <= r; ++x)
                sum += line[std::size_t(std::clamp(x, 0, w - 1))];
            // The window sum slides instead of being added up anew, so the cost does not grow with
            // the radius. With r = 4, going from x = 10 to 11 adds sample 15 and drops sample 6.
            // Indexes past an end repeat the edge sample, so the sum always covers 2r + 1 values
            // and the average stays within 0 to 255.
            for (int x = 0; x < w; ++x) {
                row[x] = uchar(sum / (2 * r + 1));
                sum += line[std::size_t(std::min(x + r + 1, w - 1))] - line[std::size_t(std::max(x - r, 0))];
            }
        }
        // The same blur down the columns, on the result of the rows; the two together make a
        // square blur.
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y)
                line[std::size_t(y)] = alpha.scanLine(y)[x];
            int sum = 0;
            for (int y = -r; y <= r; ++y)
                sum += line[std::size_t(std::clamp(y, 0, h - 1))];
            for (int y = 0; y < h; ++y) {
                alpha.scanLine(y)[x] = uchar(sum / (2 * r + 1));
                sum += line[std::size_t(std::min(y + r + 1, h - 1))] - line[std::size_t(std::max(y - r, 0))];
            }
        }
    }
    return alpha;
}

} // namespace

// Paints the image or the placeholder above the backdrop. It keeps no copy of the area's state,
// only a shadow cached by size.
class CanvasArea::Layer : public QWidget {
public:
    explicit Layer(CanvasArea *area) : QWidget(area), m_area(area)
    {
        // The layer covers the whole area, so without this it would take the mouse events meant
        // for the area.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (m_area->showsImage())
            paintImage(painter);
        else
            paintPlaceholder(painter);
    }

private:
    void paintImage(QPainter &painter)
    {
        const QImage &image = m_area->image();
        const QRectF stack = imageRect(size(), image.size(), m_area->showsCheckerboard());
        if (stack.width() < 1 || stack.height() < 1)
            return;
        const QSize shadowSize = stack.size().toSize();
        // Blurring is costly, so the shadow is rebuilt only when the rounded size changes; a new
        // image drawn at the same size reuses it.
        if (m_shadow.isNull() || m_shadowFor != shadowSize) {
            m_shadow = softShadow(shadowSize, shadowBlur / 2);
            m_shadowFor = shadowSize;
        }
        // Recovers the margin that softShadow() added, so the dark rectangle lines up with the
        // stack before the downward offset.
        const int pad = (m_shadow.width() - shadowSize.width()) / 2;
        painter.save();
        painter.setOpacity(shadowOpacity);
        // An alpha-only image draws in the pen colour: black.
        painter.setPen(Qt::black);
        painter.drawImage(QPointF(stack.left() - pad, stack.top() - pad + shadowOffset), m_shadow);
        painter.restore();

        // The shadow must not darken what a transparent image lets through: the backdrop is
        // repainted inside the stack first.
        painter.fillRect(stack, Palette::color(ColorRole::well));
        if (m_area->showsCheckerboard()) {
            painter.save();
            painter.translate(stack.topLeft());
            // The last row and column of squares can reach past the stack, and the clip cuts them
            // off.
            painter.setClipRect(QRectF(QPointF(0, 0), stack.size()));
            painter.setRenderHint(QPainter::Antialiasing);
            const QColor raised = Palette::color(ColorRole::raised);
            for (const QRectF &square : checkerSquares(stack.size()))
                painter.fillRect(square, raised);
            painter.restore();
            // With the checkerboard on, the stack is the whole inset area and need not have the
            // image's proportions, so the image is fitted and centred again inside it.
            const QSizeF fitted = QSizeF(image.size()).scaled(stack.size(), Qt::KeepAspectRatio);
            const QRectF target(stack.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, image);
        } else {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(stack, image);
        }
        painter.setPen(QPen(Palette::color(ColorRole::raised), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(stack.adjusted(0.5, 0.5, -0.5, -0.5));
    }

    void paintPlaceholder(QPainter &painter)
    {
        const QRectF square(QPointF((width() - placeholderSide) / 2.0, (height() - placeholderSide) / 2.0),
                            QSizeF(placeholderSide, placeholderSide));
        QPen dashed(Palette::color(ColorRole::line), 1);
        dashed.setDashPattern({5, 4});
        painter.setPen(dashed);
        painter.drawRect(square.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setFont(Typography::readout(10.5));
        painter.setPen(Palette::color(ColorRole::inkFaint));
        painter.drawText(square, int(Qt::AlignCenter | Qt::TextSingleLine), m_area->placeholderText());
    }

    CanvasArea *m_area;
    QImage m_shadow;
    QSize m_shadowFor;
};

// Sibling widgets stack in the order they are created, so the member order in the class puts the
// backdrop lowest, then the layer, then the caption box.
CanvasArea::CanvasArea(QWidget *parent)
    : QWidget(parent), m_backdrop(new CanvasBackdrop(this)), m_layer(new Layer(this)),
      m_captionBox(new QWidget(this))
{
    m_captionBox->setObjectName(QStringLiteral("caption"));
    m_captionBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *column = new QVBoxLayout(m_captionBox);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// An area of 640 × 520 leaves 548 × 428 inside the inset. A 1024 × 768 image is limited by the
// width and becomes 548 × 411, at (46, 54.5). Smaller images are scaled up. When either side of
// the area is 92 px or less the result is empty, and the layer then draws no image.
QRectF CanvasArea::imageRect(QSizeF area, QSizeF image, bool checkerboard)
{
    const QRectF inner(imageInset, imageInset, area.width() - 2 * imageInset, area.height() - 2 * imageInset);
    if (inner.width() <= 0 || inner.height() <= 0)
        return {};
    if (checkerboard || image.isEmpty())
        return inner;
    const QSizeF fitted = image.scaled(inner.size(), Qt::KeepAspectRatio);
    return {inner.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted};
}

std::vector<QRectF> CanvasArea::checkerSquares(QSizeF canvas)
{
    std::vector<QRectF> squares;
    const int rows = int(std::floor(canvas.height() / checkerSquare));
    const int columns = int(std::floor(canvas.width() / checkerSquare));
    // The inclusive bounds cover a partial cell at the end: a width of 25 gives columns 0 to 2,
    // the last spanning 20 to 30. A width of 20 also gives column 2, which lies wholly outside.
    for (int r = 0; r <= rows; ++r)
        for (int c = 0; c <= columns; ++c)
            if ((r + c) % 2 == 0)
                squares.emplace_back(checkerSquare * c, checkerSquare * r, checkerSquare, checkerSquare);
    return squares;
}

void CanvasArea::setImage(const QImage &image)
{
    m_image = image;
    m_layer->update();
}

void CanvasArea::setCheckerboard(bool shown)
{
    if (m_checkerboard == shown)
        return;
    m_checkerboard = shown;
    m_layer->update();
}

void CanvasArea::setPlaceholderText(const QString &text)
{
    if (m_placeholderText == text)
        return;
    m_placeholderText = text;
    m_layer->update();
}

void CanvasArea::setCaption(const QStringList &lines)
{
    auto *column = static_cast<QVBoxLayout *>(m_captionBox->layout());
    // Existing readouts are reused, and only the difference in count is deleted or created.
    // Removing from the back keeps the object names caption0, caption1 and so on matched to their
    // indexes. Deleting a readout also takes it out of the layout.
    while (m_caption.size() > std::size_t(lines.size())) {
        delete m_caption.back();
        m_caption.pop_back();
    }
    while (m_caption.size() < std::size_t(lines.size())) {
        auto *line = new Readout(QString(), 9.5, ColorRole::inkFaint);
        line->setObjectName(QStringLiteral("caption%1").arg(m_caption.size()));
        column->addWidget(line);
        m_caption.push_back(line);
    }
    for (qsizetype i = 0; i < lines.size(); ++i)
        m_caption[std::size_t(i)]->setText(lines[i]);
    m_captionBox->setVisible(!lines.isEmpty());
    m_captionBox->adjustSize();
    m_captionBox->raise();
}

QStringList CanvasArea::caption() const
{
    QStringList lines;
    for (const Readout *line : m_caption)
        lines << line->text();
    return lines;
}

// The overlay must not be null. Giving a widget a new parent hides it and puts it on top of its
// siblings, so the caller has to show it afterwards and the caption is raised again here.
void CanvasArea::setOverlay(QWidget *overlay)
{
    m_overlay = overlay;
    overlay->setParent(this);
    overlay->installEventFilter(this);
    m_captionBox->raise();
    placeOverlay();
}

bool CanvasArea::eventFilter(QObject *watched, QEvent *event)
{
    // A LayoutRequest arrives when the overlay's content changes its size hint, so a longer label
    // is recentred too.
    if (watched == m_overlay && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
                                 event->type() == QEvent::Show))
        placeOverlay();
    return QWidget::eventFilter(watched, event);
}

void CanvasArea::placeOverlay()
{
    if (!m_overlay)
        return;
    const QSize size = m_overlay->sizeHint().expandedTo(m_overlay->minimumSizeHint());
    const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
    // Setting the geometry can send a Resize back through the event filter into this method; the
    // comparison ends that loop.
    if (m_overlay->geometry() != target)
        m_overlay->setGeometry(target);
}

// No layout manages these children, so this is where the backdrop and the layer get their size.
void CanvasArea::resizeEvent(QResizeEvent *)
{
    m_backdrop->setGeometry(rect());
    m_layer->setGeometry(rect());
    m_captionBox->adjustSize();
    m_captionBox->move(captionInset, captionInset);
    placeOverlay();
}

} // namespace vm
