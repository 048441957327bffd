#pragma once

#include <QRectF>

#include <optional>

class QPainter;
class QWidget;

namespace vm::FocusRing {

// The keyboard focus ring every painted control of the design draws: a 2 px line in the
// ink colour (the palette's highlight) with a 1 px paper line inside it, lying inside the
// given shape so that neighbours and clipping parents never cut it. The paper line keeps
// the ring visible on controls filled with ink (RUN, prominent buttons).
inline constexpr qreal width = 2;

// Draws the ring along `shape` with a corner radius.
void paint(QPainter &painter, const QRectF &shape, qreal radius = 3);

// Draws the ring when `widget` has keyboard focus, along `shape` or the widget's rectangle.
// Painters of controls call this last, so the ring sits above their content.
void paintIfFocused(QPainter &painter, const QWidget &widget, std::optional<QRectF> shape = std::nullopt,
                    qreal radius = 3);

// For a box around a control that draws no ring of its own (a frameless text editor): makes
// `box` repaint as the keyboard enters or leaves it, so that its painter can call
// paintIfFocusWithin.
void watchFocusWithin(QWidget &box);

// Draws the ring along `shape` or the box's rectangle while a control inside `box` has keyboard
// focus.
void paintIfFocusWithin(QPainter &painter, const QWidget &box, std::optional<QRectF> shape = std::nullopt,
                        qreal radius = 3);

} // namespace vm::FocusRing
