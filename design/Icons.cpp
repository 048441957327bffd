#include "design/Icons.h"

#include "design/Typography.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace vm::Icons {

namespace {

// How a symbol is drawn from its glyph: as the glyph, as the glyph's outline (the unfilled
// twin of a filled symbol), or with a small badge glyph at its lower right, cut out of it.
struct Entry {
    char32_t glyph = 0;
    bool outlined = false;
    char32_t badge = 0;
    Entry(char32_t g) : glyph(g) {}
    Entry(char32_t g, bool o, char32_t b = 0) : glyph(g), outlined(o), badge(b) {}
};

constexpr char32_t alertCircle = 0xF028, helpCircle = 0xF2D7, checkCircle = 0xF5E0, plusCircle = 0xF417;

// Symbol name → Material Design Icons glyph (the icon's name in the font's CSS, then its
// code point). Symbols that would share a glyph differ by outline or badge.
const QHash<QString, Entry> &table()
{
    static const QHash<QString, Entry> glyphs{
        // Module rail.
        {"wand.and.sparkles", 0xF068},         // auto-fix
        {"wand.and.stars", 0xF4CF},            // star-circle
        {"bolt", {0xF241, true}},              // flash, outlined
        {"paintbrush.pointed", 0xF0E3},        // brush
        {"film.stack", 0xF230},                // filmstrip
        {"text.append", 0xF412},               // playlist-plus
        {"swatchpalette", 0xF3D8},             // palette
        {"photo.on.rectangle.angled", 0xF2F9}, // image-multiple
        {"shippingbox", 0xF3D6},               // package-variant
        // Headers, settings and studio columns.
        {"square.and.arrow.up", 0xF207},                       // export
        {"square.and.arrow.down", 0xF1DA},                     // download
        {"info.circle", 0xF2FD},                               // information-outline
        {"info.circle.fill", 0xF2FC},                          // information
        {"circle.lefthalf.filled", 0xF197},                    // contrast-circle
        {"film", 0xF22F},                                      // film
        {"checkmark", 0xF12C},                                 // check
        {"checkmark.circle.fill", 0xF5E0},                     // check-circle
        {"checkmark.seal.fill", {0xF47A, false, checkCircle}}, // seal, check badge
        {"checkmark.shield.fill", 0xF565},                     // verified
        {"exclamationmark.triangle.fill", 0xF026},             // alert
        {"lock.fill", 0xF33E},                                 // lock
        {"lock.open", 0xF33F},                                 // lock-open
        {"arrow.clockwise", 0xF450},                           // refresh
        {"arrow.triangle.2.circlepath", 0xF4E6},               // sync
        {"eye", 0xF208},                                       // eye
        {"plus", 0xF415},                                      // plus
        {"xmark", 0xF156},                                     // close
        {"xmark.circle.fill", 0xF159},                         // close-circle
        {"bolt.fill", 0xF241},                                 // flash
        {"wrench.and.screwdriver", 0xF5B7},                    // wrench
        {"arrow.down.circle", 0xF048},                         // arrow-down-bold-circle-outline
        {"nosign", 0xF0AD},                                    // block-helper
        {"externaldrive", {0xF2CA, true}},                     // harddisk, outlined
        {"internaldrive", 0xF48B},                             // server
        {"externaldrive.badge.exclamationmark", {0xF2CA, true, alertCircle}},
        {"externaldrive.badge.questionmark", {0xF2CA, true, helpCircle}},
        {"externaldrive.fill.badge.checkmark", {0xF2CA, false, checkCircle}},
        // Models, video, image edit, gallery and brand kit screens.
        {"slider.horizontal.3", 0xF62E},                        // tune
        {"paintbrush.pointed.fill", 0xF0E3},                    // brush
        {"camera.aperture", 0xF104},                            // camera-iris
        {"film.stack.fill", 0xF230},                            // filmstrip
        {"square.3.layers.3d", 0xF328},                         // layers
        {"person.crop.square.filled.and.at.rectangle", 0xF006}, // account-box
        {"photo", 0xF2E9},                                      // image
        {"photo.badge.plus", {0xF2E9, false, plusCircle}},      // image, plus badge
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
    return found->glyph;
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

namespace {

// The glyph's outline or fill at `px` in `box`, placed where drawText would centre it.
void drawGlyph(QPainter &painter, char32_t code, const QRectF &box, qreal px, const QColor &color,
               bool outlined)
{
    const QFont font = Typography::icons(px);
    const QString text = QString::fromUcs4(&code, 1);
    if (!outlined) {
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(box, Qt::AlignCenter, text);
        return;
    }
    const QFontMetricsF metrics(font);
    const QPointF baseline(box.left() + (box.width() - metrics.horizontalAdvance(text)) / 2,
                           box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent());
    QPainterPath path;
    path.addText(baseline, font, text);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, std::max<qreal>(1, px / 14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(path);
}

} // namespace

void paint(QPainter &painter, const QString &symbol, const QRectF &rect, qreal px, const QColor &color,
           const std::optional<QColor> &secondary)
{
    const QRectF box(rect.center() - QPointF(px / 2, px / 2), QSizeF(px, px));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const auto found = table().constFind(symbol);
    if (found == table().constEnd() || !Typography::hasIconFont()) {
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
    if (!found->badge) {
        drawGlyph(painter, found->glyph, box, px, color, found->outlined);
        painter.restore();
        return;
    }
    // A badged symbol is drawn apart, so the badge can cut a ring out of the symbol without
    // cutting into what lies below it.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QSize pixels = (box.size() * ratio).toSize() + QSize(2, 2);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter layer(&image);
        layer.setRenderHint(QPainter::Antialiasing);
        const QRectF local(QPointF(0, 0), box.size());
        drawGlyph(layer, found->glyph, local, px, color, found->outlined);
        const qreal badge = px * 0.55;
        const QRectF badgeBox(local.right() - badge, local.bottom() - badge, badge, badge);
        layer.setCompositionMode(QPainter::CompositionMode_Clear);
        layer.setPen(Qt::NoPen);
        layer.setBrush(Qt::black);
        layer.drawEllipse(badgeBox.adjusted(-px * 0.06, -px * 0.06, px * 0.06, px * 0.06));
        layer.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawGlyph(layer, found->badge, badgeBox, badge * 1.15, color, false);
    }
    painter.drawImage(box.topLeft(), image);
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
