/*
 * Supplies the desktop-style standard colours for either scheme. The hues are fixed pairs of light
 * and dark values, while the label colours are the palette's ink at reduced opacity, so they
 * follow any change to that role.
 */
#include "design/SystemColors.h"

#include "design/Appearance.h"

namespace vm::SystemColors {

QColor value(SystemColor color, ColorScheme scheme)
{
    const bool dark = scheme == ColorScheme::dark;
    auto ink = [&](qreal opacity) {
        QColor c = Palette::value(ColorRole::ink, scheme);
        c.setAlphaF(opacity);
        return c;
    };
    switch (color) {
    case SystemColor::green:
        // QColor's constructor from an RGB number ignores the alpha byte, so these six-digit
        // values come out opaque.
        return QColor(dark ? 0x32D74B : 0x28CD41);
    case SystemColor::red:
        return QColor(dark ? 0xFF453A : 0xFF3B30);
    case SystemColor::orange:
        return QColor(dark ? 0xFF9F0A : 0xFF9500);
    case SystemColor::accent:
        return QColor(dark ? 0x0A84FF : 0x007AFF);
    case SystemColor::secondaryLabel:
        return ink(dark ? 0.55 : 0.5);
    case SystemColor::tertiaryLabel:
        return ink(dark ? 0.25 : 0.26);
    }
    return Palette::value(ColorRole::ink, scheme);
}

QColor color(SystemColor color)
{
    return value(color, AppearanceController::shared().scheme());
}

} // namespace vm::SystemColors
