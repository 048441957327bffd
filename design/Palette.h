#pragma once

#include <QColor>

#include <array>

namespace vm {

// The two sets of values every palette colour has.
enum class ColorScheme { light, dark };

// The named colours every screen draws with. A view keeps the role and resolves it when it
// paints, so a change of scheme recolours every screen without any view choosing a value.
enum class ColorRole {
    paper,        // window and screen background
    well,         // recessed and inactive fills, the canvas backdrop
    panel,        // raised surfaces: parameter columns, cards
    chrome,       // bars: headers, run bars, status bars, the rail
    raised,       // selected rail item, image frames, strip bars
    line,         // hairlines, outlines, tracks of bars and meters
    border,       // frames around images and videos; the very colour of `line`
    rule,         // rules between column sections, status-bar separators
    divider,      // FieldDivider only
    grid,         // CanvasBackdrop's grid only
    ink,          // primary text and icons
    accent,       // accents of cards and the editing screens; the very colour of `ink`
    inkSecondary, // secondary text, instrument labels
    inkMuted,     // captions, section headings
    inkFaint,     // placeholders, disabled texts, idle status
    green,        // ready and running states
    amber,        // busy and caution states
    red,          // failures, critical states, blockers
    imageEdge,    // translucent outline around images
};

namespace Palette {

inline constexpr std::size_t roleCount = 19;

// Every role, in declaration order.
const std::array<ColorRole, roleCount> &roles();
// The role's name as code spells it ("inkSecondary"), for tests and diagnostics.
const char *name(ColorRole role);

// The role whose table entry a role uses: `border` is `line` and `accent` is `ink`; every
// other role is its own.
ColorRole entry(ColorRole role);
// The role's value in a scheme: a pure table lookup.
QColor value(ColorRole role, ColorScheme scheme);
// The role's value in the scheme the application shows now.
QColor color(ColorRole role);

} // namespace Palette

} // namespace vm
