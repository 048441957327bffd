/*
 * Draws a brand kit as a sample page: a gradient banner with the tagline, a card of colours, a
 * card of type and voice, and the direction text. BrandPreviewPane::setValues() passes new values
 * to the banner, which keeps them and paints from them, and to the cards' labels. The banner's
 * accent disc is painted in two parts, one by the banner and one by the column behind it, so both
 * must use the same geometry and be repainted together. The banner's copy of the values also
 * serves to fill the pane again when the colour scheme changes.
 */
#include "screens/brand-kit/BrandPreviewPane.h"

#include "design/Appearance.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/TextViews.h"
#include "screens/brand-kit/BrandWidgets.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vm::brandkit {

namespace {

// A font named by the brand at a pixel size; the application's face when none by that name
// is installed.
QFont namedFont(const QString &family, qreal px, QFont::Weight weight)
{
    // Qt tries the families in order, so the brand's name goes first and the application's own
    // follow as fallbacks.
    QFont font = Typography::system(px, weight);
    QStringList families{family};
    families << font.families();
    font.setFamilies(families);
    return font;
}

constexpr qreal discDiameter = 220;

// The disc drawn into a painter whose origin is the banner's top-left.
void paintDisc(QPainter &painter, const QRectF &disc, const QColor &accent)
{
    QColor fill = accent;
    fill.setAlphaF(0.72f);
    // A soft edge in place of a blur of 2 px.
    QRadialGradient gradient(disc.center(), disc.width() / 2);
    // The edge is the same colour at zero alpha, so the rim fades without shifting towards another
    // hue.
    QColor edge = fill;
    edge.setAlphaF(0);
    gradient.setColorAt(0, fill);
    // The offset is a share of the radius: 4 / 220 of 110 px is 2 px, so the disc is solid out to
    // 108 px and fades over the rest.
    gradient.setColorAt(1 - 4 / disc.width(), fill);
    gradient.setColorAt(1, edge);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(disc);
}

// The preview's column: the disc of the banner reaches above it into the column's margin.
class PreviewColumn : public QWidget {
public:
    BrandHeroPreview *hero = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hero)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moves the origin to the banner's corner, so discRect() means the same place here as in
        // the banner's own painting.
        painter.translate(hero->pos());
        // Limits the drawing to the strip above the banner. In the banner's coordinates it ends at
        // 0, exactly where the banner's own part of the disc begins.
        painter.setClipRect(QRectF(0, -hero->y(), width(), hero->y()));
        paintDisc(painter, hero->discRect(), colorFromHex(hero->values()[BrandSetting::accentHex]));
    }
};

} // namespace

BrandHeroPreview::BrandHeroPreview(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("brandKit.preview.hero"));
    setFixedHeight(heroHeight);
    // With 24 px of inset on each side, this still leaves 152 px for the text.
    setMinimumWidth(200);
}

void BrandHeroPreview::setValues(const BrandKitValues &kit)
{
    if (kit == m_kit)
        return;
    m_kit = kit;
    update();
    // The parent paints the upper part of the disc with this accent, and updating the banner alone
    // would leave that part in the old colour.
    if (parentWidget())
        parentWidget()->update();
}

// The centre lies 90 px above the banner's middle, which puts the top at half the banner's height
// less 200. A banner 220 high would have it at -90; from a height of 400 the disc would no longer
// rise above it.
QRectF BrandHeroPreview::discRect()
{
    // A 220-wide frame as high as the banner, at the leading edge, moved 230 right and 90 up.
    return QRectF(230, (heroHeight - discDiameter) / 2 - 90, discDiameter, discDiameter);
}

// Wraps to the banner's width less 24 px on each side, at most 520 px and three lines: a banner
// 500 wide gives 452, one 600 wide gives 520. The font must match the one paintEvent() draws with,
// or the measured lines would not fit.
QStringList BrandHeroPreview::taglineLines() const
{
    const qreal width = std::min<qreal>(520, this->width() - 48);
    return wrappedLines(m_kit[BrandSetting::tagline],
                        namedFont(m_kit[BrandSetting::headingFont], 32, QFont::Bold), width, 3);
}

void BrandHeroPreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, colorFromHex(m_kit[BrandSetting::primaryHex]));
    gradient.setColorAt(1, colorFromHex(m_kit[BrandSetting::secondaryHex]));
    painter.fillRect(rect(), gradient);
    paintDisc(painter, discRect(), colorFromHex(m_kit[BrandSetting::accentHex]));

    QColor name(Qt::white);
    name.setAlphaF(0.8f);
    const QFont readout = Typography::readout(10);
    painter.setFont(readout);
    painter.setPen(name);
    const QFontMetricsF readoutMetrics(readout);
    // A point given to drawText() is the baseline, so the ascent is added to put the top of the
    // text 24 px down.
    painter.drawText(
        QPointF(24, 24 + readoutMetrics.ascent()),
        readoutMetrics.elidedText(m_kit[BrandSetting::brandName].toUpper(), Qt::ElideRight, width() - 48));

    const QFont heading = namedFont(m_kit[BrandSetting::headingFont], 32, QFont::Bold);
    const QFontMetricsF metrics(heading);
    const QStringList lines = taglineLines();
    painter.setFont(heading);
    painter.setPen(Qt::white);
    // The tagline is anchored at the bottom, so more lines push its start upwards. With a line
    // spacing of 40 and a height of 220, three lines start at 76 and one at 156; both end at 196.
    qreal y = height() - 24 - lines.size() * metrics.lineSpacing();
    for (const QString &line : lines) {
        painter.drawText(QPointF(24, y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
    // Without antialiasing the one-pixel border stays sharp. It comes last, so the gradient and
    // the disc cannot cover it.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Palette::color(ColorRole::line));
    // paintDisc() leaves its gradient as the painter's brush, and drawRect() would fill the banner
    // with it.
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

BrandPreviewPane::BrandPreviewPane(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("brandKit.preview"));
    auto *backdrop = new CanvasBackdrop(this);
    auto *layers = new QGridLayout(this);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->addWidget(backdrop, 0, 0);

    m_scroll = new QScrollArea(this);
    // A preview to look at, with nothing to work: the wheel scrolls it.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QString());
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    // Shares the backdrop's grid cell and was created after it, so it lies on top; the unfilled
    // viewport lets the backdrop show through.
    layers->addWidget(m_scroll, 0, 0);

    auto *outer = new QWidget;
    outer->setAutoFillBackground(false);
    auto *centring = new QHBoxLayout(outer);
    centring->setContentsMargins(0, 0, 0, 0);
    auto *column = new PreviewColumn;
    // Past this width the stretches on both sides share the rest: in 1100 px the column takes 900
    // and has 100 on each side.
    column->setMaximumWidth(900);
    centring->addStretch(0);
    centring->addWidget(column, 1);
    centring->addStretch(0);
    auto *stack = new QVBoxLayout(column);
    // The banner's disc reaches above the banner: the inset starts above the disc, so that the
    // canvas's top never cuts it flat.
    const int discOverhang = int(std::ceil(std::max<qreal>(0, -BrandHeroPreview::discRect().top())));
    // The overhang is rounded up, as margins are whole pixels, and is zero for a disc that stays
    // within the banner. A disc top at -90 gives a margin of 118.
    stack->setContentsMargins(28, 28 + discOverhang, 28, 28);
    stack->setSpacing(16);

    m_hero = new BrandHeroPreview(column);
    column->hero = m_hero;
    stack->addWidget(m_hero);

    auto *cards = new QHBoxLayout;
    cards->setSpacing(12);
    auto *palette = new PreviewCard(10);
    palette->setObjectName(QStringLiteral("brandKit.preview.palette"));
    palette->column()->addWidget(
        new Stencil(QCoreApplication::translate("vm::BrandPreviewPane", "PALETTE"), 9, ColorRole::inkMuted));
    // The order is primary, secondary, accent, as in the array that setValues() reads by the same
    // index.
    for (std::size_t i = 0; i < 3; ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        m_swatches[i] = new Swatch(28);
        m_swatchReadouts[i] = new Readout(QString(), 12, ColorRole::ink);
        m_swatchReadouts[i]->setObjectName(QStringLiteral("brandKit.preview.palette.%1").arg(i));
        row->addWidget(m_swatches[i]);
        row->addWidget(m_swatchReadouts[i], 1);
        palette->column()->addLayout(row);
    }
    palette->column()->addStretch(1);
    auto *type = new PreviewCard(10);
    type->setObjectName(QStringLiteral("brandKit.preview.type"));
    type->column()->addWidget(new Stencil(
        QCoreApplication::translate("vm::BrandPreviewPane", "TYPE \u00B7 VOICE"), 9, ColorRole::inkMuted));
    m_specimen = new TextView(QCoreApplication::translate("vm::BrandPreviewPane", "Aa"),
                              Typography::system(44, QFont::Bold), ColorRole::ink);
    m_specimen->setObjectName(QStringLiteral("brandKit.preview.specimen"));
    m_headingName = new Readout(QString(), 11, ColorRole::inkSecondary);
    m_headingName->setObjectName(QStringLiteral("brandKit.preview.headingFont"));
    m_bodyName = new Readout(QString(), 11, ColorRole::inkMuted);
    m_bodyName->setObjectName(QStringLiteral("brandKit.preview.bodyFont"));
    m_voice = new TextView(QString(), Typography::system(12), ColorRole::inkSecondary);
    m_voice->setObjectName(QStringLiteral("brandKit.preview.voice"));
    m_voice->setWordWrap(true);
    m_voice->setLineLimit(2);
    for (QWidget *item : std::initializer_list<QWidget *>{m_specimen, m_headingName, m_bodyName, m_voice})
        type->column()->addWidget(item);
    type->column()->addStretch(1);
    cards->addWidget(palette, 1, Qt::AlignTop);
    cards->addWidget(type, 1, Qt::AlignTop);
    stack->addLayout(cards);

    auto *direction = new PreviewCard(8);
    direction->setObjectName(QStringLiteral("brandKit.preview.direction"));
    direction->column()->addWidget(new Stencil(
        QCoreApplication::translate("vm::BrandPreviewPane", "GENERATION DIRECTION"), 9, ColorRole::inkMuted));
    m_direction = new QLabel;
    m_direction->setObjectName(QStringLiteral("brandKit.preview.directionText"));
    // The text is built from what the user typed; as plain text, something like "<b>" is shown as
    // written and not taken for markup.
    m_direction->setTextFormat(Qt::PlainText);
    m_direction->setWordWrap(true);
    m_direction->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_direction->setFont(Typography::system(12.5));
    m_direction->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    direction->column()->addWidget(m_direction);
    stack->addWidget(direction);
    stack->addStretch(1);

    m_scroll->setWidget(outer);
    // QScrollArea::setWidget() turns this fill on, so it has to be turned off after that call for
    // the backdrop to show.
    outer->setAutoFillBackground(false);
    // The label's text colour is stored in its palette and has to be looked up again. The banner
    // supplies the last values and returns early, as they equal its own.
    connect(&AppearanceController::shared(), &AppearanceController::schemeChanged, this,
            [this] { setValues(m_hero->values()); });
}

// Fills the whole pane from one set of values. The banner compares them and may skip its repaint;
// the cards are set on each call, which is what lets the scheme handler renew the text colour.
void BrandPreviewPane::setValues(const BrandKitValues &kit)
{
    m_hero->setValues(kit);
    const std::array<QString, 3> colors{kit[BrandSetting::primaryHex], kit[BrandSetting::secondaryHex],
                                        kit[BrandSetting::accentHex]};
    for (std::size_t i = 0; i < 3; ++i) {
        m_swatches[i]->setHex(colors[i]);
        m_swatchReadouts[i]->setText(colors[i].toUpper());
    }
    QFont specimen = m_specimen->textFont();
    QStringList families{kit[BrandSetting::headingFont]};
    families << Typography::system(44, QFont::Bold).families();
    // Just the families change, so the specimen keeps its size and weight.
    specimen.setFamilies(families);
    m_specimen->setTextFont(specimen);
    m_headingName->setText(kit[BrandSetting::headingFont]);
    m_bodyName->setText(kit[BrandSetting::bodyFont]);
    m_voice->setText(kit[BrandSetting::voice]);
    // The qualifier is needed because the member directionText() hides the free function of the
    // same name.
    m_direction->setText(vm::directionText(kit));
    QPalette palette = m_direction->palette();
    palette.setColor(QPalette::WindowText, Palette::color(ColorRole::inkSecondary));
    m_direction->setPalette(palette);
}

// Gives the text on display, which can be behind the kit until the next setValues().
QString BrandPreviewPane::directionText() const
{
    return m_direction->text();
}

} // namespace vm::brandkit
