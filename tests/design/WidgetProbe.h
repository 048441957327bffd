#pragma once

#include "design/Appearance.h"
#include "design/Palette.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <cstdlib>

namespace vm::test {

// Lays a widget out at a size (its size hint without one), shows it off screen and returns
// what it draws, at one image pixel per design pixel.
inline QImage render(QWidget &widget, QSize size = {})
{
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    widget.resize(size.isValid() ? size : widget.sizeHint());
    QApplication::processEvents();
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Colours within a small distance per channel (antialiasing and blending round differently).
inline bool near(QColor a, QColor b, int tolerance = 2)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The palette value of a role in the scheme the application shows.
inline QColor role(ColorRole r)
{
    return Palette::color(r);
}

// Puts the application in a scheme for the life of a test, and back to light afterwards.
struct SchemeScope {
    explicit SchemeScope(AppAppearance mode) { AppearanceController::shared().apply(mode); }
    ~SchemeScope() { AppearanceController::shared().apply(AppAppearance::light); }
};

} // namespace vm::test
