/*
 * Paints and sizes the hand-drawn parts of a card and assembles the label from two child views.
 * CardLabel stores nothing itself: its getters and setters pass through to the icon and text views
 * it lays out in a row. The tile, the link and the button draw themselves in paintEvent from their
 * own fields. The link and the button also measure their title in sizeHint, with the same font and
 * gaps the painting uses, so a change to one must be made in the other. CardButton's setters store
 * the value, then ask for a new layout and a repaint.
 */
#include "design/widgets/CardParts.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Typography.h"
#include "design/widgets/IconView.h"
#include "design/widgets/TextView.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace vm {

namespace {

constexpr qreal tileRadius = 13;
constexpr qreal tileSymbolSize = 22;
constexpr int buttonHeight = 24;
constexpr int buttonPadding = 10;
constexpr int symbolGap = 5;
constexpr qreal disabledOpacity = 0.4;

} // namespace

// The box is created without a parent, so the caller must place it in a layout or take ownership.
// Adding the child to the layout makes the box its parent, so the two are deleted together.
QWidget *padded(QWidget *child, const QMargins &margins)
{
    auto *box = new QWidget;
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(child);
    return box;
}

SymbolTile::SymbolTile(const QString &symbol, QWidget *parent) : QWidget(parent), m_symbol(symbol)
{
    // Layouts keep the tile at its size hint. The painting uses the `side` constant and not the
    // widget's real size, so a stretched tile would show its square in the top left corner.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolTile::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, side, side), tileRadius, tileRadius);
    painter.fillPath(path, Palette::color(ColorRole::accent));
    // White on the accent: the accent is the ink, dark in light mode and light in dark mode,
    // so the symbol takes the paper colour, which is its opposite in both.
    Icons::paint(painter, m_symbol, QRectF(0, 0, side, side), tileSymbolSize,
                 Palette::color(ColorRole::paper));
}

// The symbol takes the pixel size the font resolves to, read through QFontInfo, so it matches the
// text even when the font was given in points.
CardLabel::CardLabel(const QString &symbol, const QString &text, const QFont &font, ColorRole role,
                     QWidget *parent)
    : QWidget(parent), m_icon(new IconView(symbol, QFontInfo(font).pixelSize(), role, this)),
      m_text(new TextView(text, font, role, this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    // The stretch gives spare width to the text alone; the symbol keeps its own.
    row->addWidget(m_text, 1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CardLabel::setWordWrap(bool wrap)
{
    m_text->setWordWrap(wrap);
    // The cast relies on the constructor having installed a QHBoxLayout. A different layout there
    // needs a change here too.
    auto *row = static_cast<QHBoxLayout *>(layout());
    row->setAlignment(m_icon, wrap ? Qt::AlignTop : Qt::AlignVCenter);
    // A fixed height would hold the one-line hint and cut the other lines; the layout's
    // height for width gives the real one.
    setSizePolicy(QSizePolicy::Preferred, wrap ? QSizePolicy::Minimum : QSizePolicy::Fixed);
}

QString CardLabel::text() const
{
    return m_text->text();
}
void CardLabel::setText(const QString &text)
{
    m_text->setText(text);
}
QString CardLabel::symbol() const
{
    return m_icon->symbol();
}
void CardLabel::setSymbol(const QString &symbol)
{
    m_icon->setSymbol(symbol);
}
// Read from the text view only, which stands for both because setRole changes the two together.
ColorRole CardLabel::role() const
{
    return m_text->role();
}

void CardLabel::setRole(ColorRole role)
{
    m_icon->setRole(role);
    m_text->setRole(role);
}

LinkLabel::LinkLabel(const QString &title, const QUrl &url, const QFont &font, ColorRole role,
                     QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_url(url), m_font(font), m_role(role)
{
    // Set on the stored copy, so that sizeHint measures the same underlined font that paintEvent
    // draws.
    m_font.setUnderline(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(title);
    // The address is read at the moment of the click, so setUrl needs no new connection. An
    // invalid URL, such as an empty one, makes the click do nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_url.isValid())
            QDesktopServices::openUrl(m_url);
    });
}

QSize LinkLabel::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    // Fractions are rounded up and one pixel is added, so rounding cannot cut the last glyph: a
    // title 80.2 px wide asks for 81 + 1 = 82 px.
    return {int(std::ceil(metrics.horizontalAdvance(m_title))) + 1, int(std::ceil(metrics.height()))};
}

void LinkLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(m_font);
    painter.setPen(Palette::color(m_role));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
    FocusRing::paintIfFocused(painter, *this);
}

CardButton::CardButton(const QString &title, Style style, const QString &symbol, QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_style(style), m_symbol(symbol),
      m_font(Typography::system(12))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    // The title is kept in m_title and not in QAbstractButton::text, so assistive tools learn it
    // only from here and from setTitle.
    setAccessibleName(title);
}

void CardButton::setTitle(const QString &title)
{
    if (title == m_title)
        return;
    m_title = title;
    setAccessibleName(title);
    // The width depends on the title, so the parent layout has to ask for the size hint again;
    // update() alone would repaint at the old size.
    updateGeometry();
    update();
}

void CardButton::setStyle(Style style)
{
    if (style == m_style)
        return;
    m_style = style;
    // A style change can alter the size as well as the colours, since only the framed styles have
    // padding and the fixed height.
    updateGeometry();
    update();
}

void CardButton::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    updateGeometry();
    update();
}

void CardButton::setTextFont(const QFont &font)
{
    m_font = font;
    updateGeometry();
    update();
}

// Adds up title, symbol with its gap, and padding. A bordered button with a 40 px title, a symbol
// and a 12 px font gets 40 + 12 + 5 + 20 = 77, plus 1 for rounding: 78 × 24 px.
QSize CardButton::sizeHint() const
{
    const QFontMetricsF metrics(m_font);
    qreal width = metrics.horizontalAdvance(m_title);
    const qreal symbolSize = QFontInfo(m_font).pixelSize();
    if (!m_symbol.isEmpty())
        width += symbolSize + symbolGap;
    const bool framed = m_style == Style::prominent || m_style == Style::bordered;
    if (framed)
        width += 2 * buttonPadding;
    return {int(std::ceil(width)) + 1, framed ? buttonHeight : int(std::ceil(metrics.height())) + 4};
}

void CardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so it fades fill, outline, symbol and text alike.
    if (!isEnabled())
        painter.setOpacity(disabledOpacity);
    // The half pixel inset puts the 1 px outline on pixel centres, which keeps it sharp and inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor textColor = Palette::color(ColorRole::ink);
    switch (m_style) {
    case Style::prominent: {
        QPainterPath path;
        path.addRoundedRect(box, 5, 5);
        painter.fillPath(path, Palette::color(ColorRole::accent));
        textColor = Palette::color(ColorRole::paper);
        break;
    }
    case Style::bordered: {
        QPainterPath path;
        path.addRoundedRect(box, 5, 5);
        painter.fillPath(path, Palette::color(isDown() ? ColorRole::raised : ColorRole::well));
        painter.setPen(Palette::color(ColorRole::line));
        painter.drawPath(path);
        break;
    }
    case Style::borderless:
        break;
    case Style::destructive:
        textColor = Palette::color(ColorRole::red);
        break;
    }
    // Comes after the switch because it changes the colour chosen there. A pressed bordered button
    // shows it by its fill instead.
    if (isDown() && m_style == Style::prominent)
        textColor.setAlphaF(0.75);
    const QFontMetricsF metrics(m_font);
    const qreal symbolSize = QFontInfo(m_font).pixelSize();
    qreal contentWidth = metrics.horizontalAdvance(m_title);
    if (!m_symbol.isEmpty())
        contentWidth += symbolSize + symbolGap;
    // Centres symbol and title as one group; the padding is not counted, it is what remains. In
    // the 78 px example the content is 57 px, so x starts at 10.5.
    qreal x = (width() - contentWidth) / 2;
    if (!m_symbol.isEmpty()) {
        Icons::paint(painter, m_symbol, QRectF(x, (height() - symbolSize) / 2, symbolSize, symbolSize),
                     symbolSize, textColor);
        x += symbolSize + symbolGap;
    }
    painter.setFont(m_font);
    painter.setPen(textColor);
    painter.drawText(QRectF(x, 0, width() - x, height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_title);
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 5);
}

} // namespace vm
