#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

class QPainter;

namespace vm::Icons {

// Icons are named by the symbol names the screens use ("square.and.arrow.up", "bolt.fill" …)
// and drawn from the Material Design Icons font. One table maps each name to its glyph, so
// screens and their tests speak of symbols, never of code points.

// The glyph of a symbol, or none for a name the table does not know.
std::optional<char32_t> glyph(const QString &symbol);
bool contains(const QString &symbol);
// Every name the table knows, sorted.
QStringList symbols();

// The square a symbol takes at `px` pixels (the glyphs are square at their font size).
QSizeF size(qreal px);

// Draws the symbol at `px` pixels centred in `rect`. With a `secondary` colour the symbol's
// cut-outs show that colour (a disc of it is painted behind the glyph), as two-tone symbols
// such as "xmark.circle.fill" need. An unknown name, or any name while the icon font is
// missing, draws a neutral outlined circle.
void paint(QPainter &painter, const QString &symbol, const QRectF &rect, qreal px, const QColor &color,
           const std::optional<QColor> &secondary = std::nullopt);

// The symbol as an icon for actions and tabs; make it again when the scheme changes.
QIcon icon(const QString &symbol, int px, const QColor &color);

} // namespace vm::Icons
