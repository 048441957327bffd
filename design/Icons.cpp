#include "design/Icons.h"

#include "design/Typography.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace vm::Icons {

namespace {

// Symbol name → Material Design Icons glyph (the icon's name in the font's CSS, then its
// code point). Several symbols share a glyph where the font has no closer one.
const QHash<QString, char32_t> &table()
{
    static const QHash<QString, char32_t> glyphs{
        // Module rail.
        {"wand.and.sparkles", 0xF068},         // auto-fix
        {"wand.and.stars", 0xF4CF},            // star-circle
        {"bolt", 0xF241},                      // flash
        {"paintbrush.pointed", 0xF0E3},        // brush
        {"film.stack", 0xF230},                // filmstrip
        {"text.append", 0xF412},               // playlist-plus
        {"swatchpalette", 0xF3D8},             // palette
        {"photo.on.rectangle.angled", 0xF2F9}, // image-multiple
        {"shippingbox", 0xF3D6},               // package-variant
        // Headers, settings and studio columns.
        {"square.and.arrow.up", 0xF207},           // export
        {"square.and.arrow.down", 0xF1DA},         // download
        {"info.circle", 0xF2FD},                   // information-outline
        {"info.circle.fill", 0xF2FC},              // information
        {"circle.lefthalf.filled", 0xF197},        // contrast-circle
        {"film", 0xF22F},                          // film
        {"checkmark", 0xF12C},                     // check
        {"checkmark.circle.fill", 0xF5E0},         // check-circle
        {"checkmark.seal.fill", 0xF565},           // verified
        {"checkmark.shield.fill", 0xF565},         // verified
        {"exclamationmark.triangle.fill", 0xF026}, // alert
        {"lock.fill", 0xF33E},                     // lock
        {"lock.open", 0xF33F},                     // lock-open
        {"arrow.clockwise", 0xF450},               // refresh
        {"arrow.triangle.2.circlepath", 0xF4E6},   // sync
        {"eye", 0xF208},                           // eye
        {"plus", 0xF415},                          // plus
        {"xmark", 0xF156},                         // close
        {"xmark.circle.fill", 0xF159},             // close-circle
        {"bolt.fill", 0xF241},                     // flash
        {"wrench.and.screwdriver", 0xF5B7},        // wrench
        {"arrow.down.circle", 0xF048},             // arrow-down-bold-circle-outline
        {"nosign", 0xF0AD},                        // block-helper
        {"externaldrive", 0xF2CA},                 // harddisk
        {"internaldrive", 0xF2CA},                 // harddisk
        {"externaldrive.badge.exclamationmark", 0xF2CA},
        {"externaldrive.badge.questionmark", 0xF2CA},
        {"externaldrive.fill.badge.checkmark", 0xF2CA},
        // Models, video, image edit, gallery and brand kit screens.
        {"slider.horizontal.3", 0xF62E},                        // tune
        {"paintbrush.pointed.fill", 0xF0E3},                    // brush
        {"camera.aperture", 0xF104},                            // camera-iris
        {"film.stack.fill", 0xF230},                            // filmstrip
        {"square.3.layers.3d", 0xF328},                         // layers
        {"person.crop.square.filled.and.at.rectangle", 0xF006}, // account-box
        {"photo", 0xF2E9},                                      // image
        {"photo.badge.plus", 0xF2EB},                           // image-area
        {"play.circle", 0xF40D},                                // play-circle-outline
        {"play.rectangle", 0xF40B},                             // play-box-outline
        {"text.cursor", 0xF5E7},                                // cursor-text
        {"text.alignleft", 0xF262},                             // format-align-left
        {"chevron.up.chevron.down", 0xF54F},                    // unfold-more
        {"memorychip", 0xF35B},                                 // memory
        {"cpu", 0xF61A},                                        // chip
        {"aspectratio", 0xF19F},                                // crop-free
        {"desktopcomputer", 0xF379},                            // monitor
        {"doc.on.doc", 0xF18F},                                 // content-copy
        {"doc.text", 0xF219},                                   // file-document
        {"flask.fill", 0xF093},                                 // flask
        {"sun.max", 0xF5A8},                                    // white-balance-sunny
        {"cube.transparent", 0xF1A7},                           // cube-outline
        {"sparkles", 0xF4CE},                                   // star (the font has no sparkles)
        {"network.slash", 0xF319},                              // lan-disconnect
        {"trash", 0xF1C0},                                      // delete
    };
    return glyphs;
}

} // namespace

std::optional<char32_t> glyph(const QString &symbol)
{
    const auto found = table().constFind(symbol);
    if (found == table().constEnd())
        return std::nullopt;
    return *found;
}

bool contains(const QString &symbol)
{
    return table().contains(symbol);
}

QStringList symbols()
{
    QStringList names = table().keys();
    std::sort(names.begin(), names.end());
    return names;
}

QSizeF size(qreal px)
{
    return {px, px};
}

void paint(QPainter &painter, const QString &symbol, const QRectF &rect, qreal px, const QColor &color,
           const std::optional<QColor> &secondary)
{
    const QRectF box(rect.center() - QPointF(px / 2, px / 2), QSizeF(px, px));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const std::optional<char32_t> code = glyph(symbol);
    if (!code || !Typography::hasIconFont()) {
        painter.setPen(QPen(color, std::max<qreal>(1, px / 12)));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box.adjusted(px * 0.2, px * 0.2, -px * 0.2, -px * 0.2));
        painter.restore();
        return;
    }
    if (secondary) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(*secondary);
        painter.drawEllipse(box.adjusted(px * 0.15, px * 0.15, -px * 0.15, -px * 0.15));
    }
    painter.setFont(Typography::icons(px));
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, QString::fromUcs4(&*code, 1));
    painter.restore();
}

QIcon icon(const QString &symbol, int px, const QColor &color)
{
    QIcon result;
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(px, px) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(painter, symbol, QRectF(0, 0, px, px), px, color);
        painter.end();
        result.addPixmap(pixmap);
    }
    return result;
}

} // namespace vm::Icons
