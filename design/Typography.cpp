#include "design/Typography.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vm::Typography {

namespace {

struct Families {
    QString sans = QStringLiteral("DejaVu Sans");
    QString mono = QStringLiteral("DejaVu Sans Mono");
    QString icons;
    bool complete = false;
};

// Adds the font files and answers the family they registered, or an empty string when none
// of the files could be loaded.
QString addFonts(const QStringList &files)
{
    QString family;
    for (const QString &file : files) {
        const int id = QFontDatabase::addApplicationFont(file);
        const QStringList names = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (family.isEmpty() && !names.isEmpty())
            family = names.first();
    }
    return family;
}

const Families &families()
{
    static const Families loaded = [] {
        Families f;
        const QString inter = QStringLiteral("/usr/share/fonts/opentype/inter/Inter-%1.otf");
        const QString jetbrains =
            QStringLiteral("/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-%1.ttf");
        const QString sans = addFonts({inter.arg("Regular"), inter.arg("Medium"), inter.arg("SemiBold")});
        const QString mono = addFonts({jetbrains.arg("Regular"), jetbrains.arg("SemiBold")});
        f.icons = addFonts({QStringLiteral(
            "/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf")});
        if (!sans.isEmpty())
            f.sans = sans;
        if (!mono.isEmpty())
            f.mono = mono;
        f.complete = !sans.isEmpty() && !mono.isEmpty() && !f.icons.isEmpty();
        return f;
    }();
    return loaded;
}

QFont make(const QStringList &familyList, qreal px, QFont::Weight weight)
{
    QFont font;
    font.setFamilies(familyList);
    // Qt rounds a font's pixel size to a whole pixel, so 8.5 would draw as wide as 9. The
    // font is made at the next whole pixel and narrowed to the size asked for: widths then
    // follow the fractional size, and the glyphs are at most half a pixel taller.
    const qreal whole = std::max<qreal>(1, std::ceil(px - 1e-6));
    font.setPointSizeF(pointSizeForPixels(whole));
    const int stretch = int(std::lround(100 * px / whole));
    if (stretch != 100)
        font.setStretch(stretch);
    font.setWeight(weight);
    // Unhinted outlines keep text widths the same on every machine and in screenshots.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

} // namespace

bool registerFonts()
{
    return families().complete;
}

void applyApplicationFont()
{
    // Standard controls (spin boxes, menus, fields) take the application's font; without
    // this they draw in the platform's default sans serif.
    QGuiApplication::setFont(body());
}

qreal pointSizeForPixels(qreal px)
{
    // Qt turns points into pixels with the screen's logical DPI (96 offscreen and on most
    // desktops); dividing by the same figure keeps text and fixed geometry in proportion.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    return px * 72.0 / dpi;
}

QFont system(qreal px, QFont::Weight weight)
{
    // DejaVu stays behind Inter for the glyphs Inter lacks.
    return make({families().sans, QStringLiteral("DejaVu Sans")}, px, weight);
}

QFont monospaced(qreal px, QFont::Weight weight)
{
    // JetBrains Mono lacks a few symbols (such as "↩"); those come from Inter, then DejaVu.
    QFont font = make({families().mono, families().sans, QStringLiteral("DejaVu Sans Mono")}, px, weight);
    // Without shaping the font's programming ligatures stay off: a readout shows "->", "!="
    // and "///" as the characters they are.
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

QFont icons(qreal px)
{
    QFont font = make({families().icons}, px, QFont::Normal);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

bool hasIconFont()
{
    return !families().icons.isEmpty();
}

QFont readout(qreal px)
{
    return monospaced(px, QFont::Normal);
}

qreal stencilTracking(qreal px)
{
    return px < 9.5 ? 1.6 : 1.9;
}

QFont stencil(qreal px)
{
    QFont font = monospaced(px, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, stencilTracking(px));
    return font;
}

QFont title2()
{
    return system(title2Size);
}
QFont title3()
{
    return system(title3Size);
}
QFont subheadline()
{
    return system(subheadlineSize);
}
QFont caption()
{
    return system(captionSize);
}
QFont body()
{
    return system(bodySize);
}

} // namespace vm::Typography
