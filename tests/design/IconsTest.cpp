/*
 * Draws symbols by name into small images and judges them by counting or comparing pixels, so no
 * reference pictures are needed. The checks go from the list of names the screens use, through the
 * placeholder for an unknown name and the second colour of a two-tone symbol, to pairs of related
 * symbols that must not look alike. Most drawings start from a transparent 32 by 32 image, and the
 * painter is ended before pixels are read. The widget that shows a symbol is rendered by itself
 * and searched for its colour role.
 */
#include "design/Icons.h"
#include "design/widgets/IconView.h"
#include "tests/design/WidgetProbe.h"

#include <QPainter>
#include <gtest/gtest.h>

using namespace vm;

namespace {

// Every symbol the screens name.
const char *const screenSymbols[] = {
    // Rail, header, settings and the image studios.
    "wand.and.sparkles", "wand.and.stars", "bolt", "bolt.fill", "paintbrush.pointed", "film.stack", "film",
    "text.append", "swatchpalette", "photo.on.rectangle.angled", "shippingbox", "square.and.arrow.up",
    "info.circle", "circle.lefthalf.filled", "checkmark.circle.fill", "exclamationmark.triangle.fill",
    "lock.fill", "arrow.clockwise", "eye", "plus", "xmark.circle.fill", "wrench.and.screwdriver",
    "arrow.down.circle", "nosign", "externaldrive.badge.exclamationmark",
    // Video, image edit, models, gallery and brand kit.
    "slider.horizontal.3", "paintbrush.pointed.fill", "camera.aperture", "film.stack.fill",
    "square.3.layers.3d", "person.crop.square.filled.and.at.rectangle", "square.and.arrow.down", "xmark",
    "text.cursor", "info.circle.fill", "play.rectangle", "checkmark", "photo.badge.plus", "photo",
    "chevron.up.chevron.down", "externaldrive", "internaldrive", "externaldrive.fill.badge.checkmark",
    "externaldrive.badge.questionmark", "memorychip", "aspectratio", "cpu", "text.alignleft",
    "checkmark.seal.fill", "arrow.triangle.2.circlepath", "play.circle", "trash", "doc.on.doc",
    "desktopcomputer", "network.slash", "sparkles", "sun.max", "cube.transparent"};

// How many pixels of a 32 × 32 drawing are close to a colour, and how many are drawn at all.
std::pair<int, int> paintedPixels(const QString &symbol, QColor color, std::optional<QColor> secondary = {})
{
    QImage image(32, 32, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it has to be cleared before alpha can tell what was
    // drawn.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Icons::paint(painter, symbol, QRectF(0, 0, 32, 32), 24, color, secondary);
    // Ends the painting before the pixels are read, so the image is complete and no longer in use
    // by the painter.
    painter.end();
    int inColor = 0;
    int drawn = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Counts even the faintest edge pixel, while the count below wants at least half
            // opacity and a colour within 8. Smoothed edges can therefore be drawn without being
            // in colour.
            drawn += c.alpha() > 0 ? 1 : 0;
            inColor += c.alpha() >= 128 && test::near(c, color, 8) ? 1 : 0;
        }
    return {inColor, drawn};
}

} // namespace

TEST(Icons, EveryScreenSymbolHasAGlyphThatDrawsInTheRequestedColour)
{
    for (const char *symbol : screenSymbols) {
        // Checked before drawing because an unknown name still draws a placeholder, which would
        // pass the pixel count.
        ASSERT_TRUE(Icons::contains(symbol)) << symbol;
        const auto [inColor, drawn] = paintedPixels(symbol, QColor("#a06a1e"));
        EXPECT_GT(inColor, 10) << symbol;
        EXPECT_GT(drawn, inColor / 2) << symbol;
    }
}

TEST(Icons, AnUnknownNameDrawsThePlaceholderCircle)
{
    // The name is reported as unknown, yet painting it still leaves visible pixels in the
    // requested colour.
    EXPECT_FALSE(Icons::contains("no.such.symbol"));
    const auto [inColor, drawn] = paintedPixels("no.such.symbol", QColor("#1c2024"));
    EXPECT_GT(inColor, 10);
    // An outline: the middle stays empty.
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Icons::paint(painter, "no.such.symbol", QRectF(0, 0, 32, 32), 24, Qt::black);
    painter.end();
    // A filled disc would pass the count above as well; only the empty centre tells an outline
    // from it.
    EXPECT_EQ(image.pixelColor(16, 16).alpha(), 0);
}

TEST(Icons, ATwoToneSymbolShowsItsSecondaryColourInItsCutOut)
{
    // One dark and one light colour, far enough apart that a tolerance of 8 cannot take one for
    // the other.
    const QColor ink("#1c2024");
    const QColor paper("#f4f5f7");
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    Icons::paint(painter, "xmark.circle.fill", QRectF(0, 0, 32, 32), 24, ink, paper);
    painter.end();
    int paperPixels = 0;
    // Looks only at the middle 16 by 16 pixels, columns and rows 8 to 23, where the cross lies
    // inside the disc. More than 10 of these 256 must show the second colour.
    for (int y = 8; y < 24; ++y)
        for (int x = 8; x < 24; ++x)
            paperPixels += test::near(image.pixelColor(x, y), paper, 8) ? 1 : 0;
    EXPECT_GT(paperPixels, 10);
}

TEST(IconView, KeepsItsSymbolNameAndTakesItsSize)
{
    IconView icon("square.and.arrow.up", 13, ColorRole::inkSecondary);
    // The name is read as a Qt property, which lets a test or tool find out which symbol a widget
    // shows without its type.
    EXPECT_EQ(icon.property("symbol").toString(), "square.and.arrow.up");
    EXPECT_EQ(icon.sizeHint(), QSize(13, 13));
    const QImage image = test::render(icon);
    // One pixel near the role's colour is enough, since at 13 pixels much of a thin symbol is
    // blended edge.
    bool drawn = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn |= test::near(image.pixelColor(x, y), test::role(ColorRole::inkSecondary), 10);
    EXPECT_TRUE(drawn);
}

TEST(Icons, SymbolsThatNameDifferentThingsDrawDifferently)
{
    // Same size, colour and background for each symbol, so two images differ only if the drawings
    // do.
    auto draw = [](const QString &symbol) {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Icons::paint(painter, symbol, QRectF(0, 0, 32, 32), 24, Qt::black);
        painter.end();
        return image;
    };
    // Names are grouped by likeness, because a shared fallback drawing is easiest to overlook
    // among relatives.
    const std::vector<QStringList> families{
        {"externaldrive", "internaldrive", "externaldrive.badge.exclamationmark",
         "externaldrive.badge.questionmark", "externaldrive.fill.badge.checkmark"},
        {"bolt", "bolt.fill"},
        {"checkmark.seal.fill", "checkmark.shield.fill"},
        {"photo", "photo.badge.plus", "photo.on.rectangle.angled"},
    };
    // Starting j at i + 1 takes each pair once and never a symbol with itself. The family of five
    // gives 10 pairs, and all four families together 15.
    for (const QStringList &family : families)
        for (int i = 0; i < family.size(); ++i)
            for (int j = i + 1; j < family.size(); ++j)
                EXPECT_NE(draw(family[i]), draw(family[j]))
                    << family[i].toStdString() << " / " << family[j].toStdString();
    // A badge is cut out of the symbol, not painted over what lies below it.
    QImage image(32, 32, QImage::Format_ARGB32);
    // An opaque white ground this time, so that pixels the symbol leaves alone can be counted as
    // white.
    image.fill(Qt::white);
    QPainter painter(&image);
    Icons::paint(painter, "photo.badge.plus", QRectF(0, 0, 32, 32), 24, Qt::black);
    painter.end();
    int transparentOrWhite = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            transparentOrWhite += image.pixelColor(x, y) == Qt::white;
    // Only exact opaque white counts, so blended edges do not. More than 100 of the 1024 pixels
    // must remain white.
    EXPECT_GT(transparentOrWhite, 100);
}
