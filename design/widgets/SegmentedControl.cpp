/*
 * Draws a row of equal text segments and lets the user pick one with a click or the left and right
 * arrow keys. segmentRect() gives the geometry for both painting and hit testing, so a click lands
 * on the segment seen there. User input calls setCurrentIndex() and then emits activated();
 * setCurrentIndex() on its own changes the selection without that signal.
 */
#include "design/widgets/SegmentedControl.h"

#include "design/FocusRing.h"
#include "design/Typography.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vm {

namespace {
constexpr int segmentPadding = 10;
}

SegmentedControl::SegmentedControl(const QStringList &labels, qreal textSize, int height, int fixedWidth,
                                   QWidget *parent)
    : QWidget(parent), m_labels(labels), m_textSize(textSize), m_height(height), m_fixedWidth(fixedWidth)
{
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void SegmentedControl::setCurrentIndex(int index)
{
    // An index outside the labels is ignored and the old selection stays; an unchanged one costs
    // no repaint.
    if (index == m_current || index < 0 || index >= m_labels.size())
        return;
    m_current = index;
    update();
}

QSize SegmentedControl::sizeHint() const
{
    if (m_fixedWidth > 0)
        return {m_fixedWidth, m_height};
    const QFontMetricsF metrics(Typography::system(m_textSize, QFont::Medium));
    qreal widest = 0;
    for (const QString &label : m_labels)
        widest = std::max(widest, metrics.horizontalAdvance(label));
    // Each segment gets the room of the widest label, rounded up before multiplying so that all
    // come out equal: a widest label of 31.4 px gives 52 per segment, 156 for three.
    return {int(std::ceil(widest + 2 * segmentPadding)) * int(m_labels.size()), m_height};
}

QRect SegmentedControl::segmentRect(int index) const
{
    // Counting at least one segment avoids a division by zero when there are no labels.
    const int count = std::max<int>(1, int(m_labels.size()));
    // Both edges are computed from the full width, so rounding leaves no gap or overlap: 100 px in
    // three gives 0 to 33, 33 to 66 and 66 to 100, the last taking the spare pixel.
    const int left = width() * index / count;
    const int right = width() * (index + 1) / count;
    return {left, 0, right - left, height()};
}

void SegmentedControl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.4);
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(Palette::color(ColorRole::line), 1));
    painter.setBrush(Palette::color(ColorRole::well));
    painter.drawRoundedRect(frame, 4, 4);
    painter.setFont(Typography::system(m_textSize, QFont::Medium));
    for (int i = 0; i < m_labels.size(); ++i) {
        const QRect segment = segmentRect(i);
        if (i == m_current) {
            painter.setPen(QPen(Palette::color(ColorRole::line), 1));
            painter.setBrush(Palette::color(ColorRole::raised));
            painter.drawRoundedRect(QRectF(segment).adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
        } else if (i > 0 && i - 1 != m_current) {
            // A divider stands at a segment's left edge only where neither neighbour is selected,
            // since the raised segment has its own border. With index 1 of four selected, the only
            // divider is the one before index 3.
            painter.setPen(QPen(Palette::color(ColorRole::line), 1));
            painter.drawLine(QPointF(segment.left() + 0.5, 5), QPointF(segment.left() + 0.5, height() - 5));
        }
        // Set again for each label, because the branches above may have left the line colour in
        // the pen.
        painter.setPen(Palette::color(i == m_current ? ColorRole::ink : ColorRole::inkSecondary));
        painter.drawText(segment, Qt::AlignCenter | Qt::TextSingleLine, m_labels[i]);
    }
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 4);
}

void SegmentedControl::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    for (int i = 0; i < m_labels.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            setCurrentIndex(i);
            // Emitted even when the clicked segment was already selected, so a receiver can't take
            // it as proof of a change.
            emit activated(i);
            return;
        }
    }
}

void SegmentedControl::keyPressEvent(QKeyEvent *event)
{
    const int step = event->key() == Qt::Key_Left ? -1 : event->key() == Qt::Key_Right ? 1 : 0;
    if (step == 0)
        return QWidget::keyPressEvent(event);
    // The selection stops at the ends and does not wrap: Right on the last of three clamps 3 back
    // to 2, and activated(2) is still emitted.
    const int next = std::clamp(m_current + step, 0, int(m_labels.size()) - 1);
    setCurrentIndex(next);
    emit activated(next);
}

} // namespace vm
