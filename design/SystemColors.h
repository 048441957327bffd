#pragma once

#include "design/Palette.h"

#include <QColor>

namespace vm {

// The desktop platform's standard colours, which the Settings window and the model cards use
// where their design asks for "the system green" or "the secondary label colour" instead of
// a palette role. Like the palette, each has a light and a dark value.
enum class SystemColor {
    green,
    red,
    orange,
    accent,         // the application's tint
    secondaryLabel, // text one step quieter than the primary
    tertiaryLabel,  // text two steps quieter
};

namespace SystemColors {

QColor value(SystemColor color, ColorScheme scheme);
// The value in the scheme the application shows now.
QColor color(SystemColor color);

} // namespace SystemColors

} // namespace vm
