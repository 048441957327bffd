/*
 * Strokes a two-line ring with the caller's painter; the conditional painters test focus at paint
 * time and delegate to paint(), while watchFocusWithin only schedules repaints.
 */
#include "design/FocusRing.h"

#include "design/Palette.h"

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace vm::FocusRing {

void paint(QPainter &painter, const QRectF &shape, qreal radius)
{
    painter.save();
    painter.setOpacity(1);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Palette::color(ColorRole::ink), width));
    // A pen straddles its path, so the inset of half the width keeps the stroke inside: 1 px in,
    // it covers 0 to 2.
    const qreal half = width / 2;
    painter.drawRoundedRect(shape.adjusted(half, half, -half, -half), radius, radius);
    painter.setPen(QPen(Palette::color(ColorRole::paper), 1));
    // Centred 2.5 px in, the paper line covers 2 to 3, flush with the ink; a radius of 3 becomes
    // 1.
    const qreal inner = width + 0.5;
    painter.drawRoundedRect(shape.adjusted(inner, inner, -inner, -inner), std::max<qreal>(radius - width, 0),
                            std::max<qreal>(radius - width, 0));
    painter.restore();
}

void paintIfFocused(QPainter &painter, const QWidget &widget, std::optional<QRectF> shape, qreal radius)
{
    if (widget.hasFocus())
        paint(painter, shape.value_or(QRectF(widget.rect())), radius);
}

void watchFocusWithin(QWidget &box)
{
    // With `box` as context the connection ends when it is destroyed, so the captured reference
    // cannot dangle.
    QObject::connect(qApp, &QApplication::focusChanged, &box, [&box](QWidget *old, QWidget *now) {
        if ((old && box.isAncestorOf(old)) || (now && box.isAncestorOf(now)))
            box.update();
    });
}

void paintIfFocusWithin(QPainter &painter, const QWidget &box, std::optional<QRectF> shape, qreal radius)
{
    const QWidget *focused = QApplication::focusWidget();
    if (focused && box.isAncestorOf(focused))
        paint(painter, shape.value_or(QRectF(box.rect())), radius);
}

} // namespace vm::FocusRing
