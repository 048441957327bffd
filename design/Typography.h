#pragma once

#include <QFont>
#include <QString>

namespace vm::Typography {

// Sizes in the design are pixels (one design point is one pixel). Qt's point sizes render
// larger (12 pt is 16 px at 96 DPI), so every font is made through these helpers, never with
// a raw setPointSizeF of a design size.

// Registers Inter, JetBrains Mono and the icon font from the system's font folders, once;
// later calls do nothing. False when one of them is missing: text then falls back to DejaVu,
// and icons draw as placeholders.
bool registerFonts();
// Makes the body text style the application's default font, for the standard controls.
void applyApplicationFont();

qreal pointSizeForPixels(qreal px);

// Every font below draws at the fractional pixel size it is given (8.5, 10.5 …): its text is
// as wide as that size asks for.

// The proportional face (Inter, falling back to DejaVu Sans) at `px` pixels.
QFont system(qreal px, QFont::Weight weight = QFont::Normal);
// The monospaced face (JetBrains Mono, falling back to DejaVu Sans Mono); its digits all
// have one width, so numbers that change do not make their row jump.
QFont monospaced(qreal px, QFont::Weight weight = QFont::Normal);
// The icon font at `px` pixels; its glyphs are looked up through Icons.
QFont icons(qreal px);
// Whether the icon font could be loaded; without it symbols draw as placeholders.
bool hasIconFont();

// Values: monospaced regular.
QFont readout(qreal px);
// Labels: monospaced semibold with the stencil tracking.
QFont stencil(qreal px);
// 1.6 px of tracking below 9.5 px, 1.9 px from 9.5 px on.
qreal stencilTracking(qreal px);

// The text styles of the desktop platform the design comes from, in pixels.
inline constexpr qreal title2Size = 17;
inline constexpr qreal title3Size = 15;
inline constexpr qreal bodySize = 13;
inline constexpr qreal subheadlineSize = 11;
inline constexpr qreal captionSize = 10;

QFont title2();
QFont title3();
QFont body();
QFont subheadline();
QFont caption();

} // namespace vm::Typography
