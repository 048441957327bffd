/*
 * Draws the small controls of the Image Edit screen by hand with QPainter, using the palette,
 * typography and icon helpers. The buttons get their clicks, keyboard handling and focus from
 * QAbstractButton and replace only the painting, so they set their accessible names themselves.
 * The setters store a value and ask for a repaint, and the paint methods lay everything out from
 * the current size and font metrics. The metadata field is the exception: it is composed of two
 * text views in a layout.
 */
#include "screens/image-edit/ImageEditWidgets.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Typography.h"
#include "design/widgets/TextView.h"
#include "screens/image-edit/ImageEditLogic.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vm {

SourceThumbnail::SourceThumbnail(QSize size, qreal radius, QWidget *parent)
    : QWidget(parent), m_size(size), m_radius(radius)
{
    setFixedSize(size);
}

// Scales to cover twice the frame in each direction, which leaves spare pixels for high-density
// displays. For a 50 x 50 frame, a 400 x 200 picture is stored as 200 x 100: the shorter side fits
// exactly and the longer one overhangs until painting crops it. A null image clears the thumbnail.
void SourceThumbnail::setImage(const QImage &image)
{
    // Kept small: the column only ever shows it at its frame's size.
    m_image = image.isNull()
                  ? QImage()
                  : image.scaled(m_size * 2, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    update();
}

void SourceThumbnail::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    // Set before the first fill, so that the background gets the same rounded corners as the
    // picture.
    painter.setClipPath(clip);
    painter.fillRect(rect(), Palette::color(ColorRole::well));
    if (m_image.isNull())
        return;
    // Covers the frame again, now in widget coordinates. The 200 x 100 copy becomes 100 x 50 in a
    // 50 x 50 frame, so the target starts at x = -25 and the clip cuts 25 from either side.
    const QSizeF fitted = QSizeF(m_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter.drawImage(target, m_image);
}

SourceDropPrompt::SourceDropPrompt(QWidget *parent) : QAbstractButton(parent)
{
    // The button's own text is never set, because the lines are painted by hand; without this name
    // a screen reader would have nothing to read.
    setAccessibleName(QCoreApplication::translate("vm::ImageEditWidgets", "Choose or drop an image"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(100);
}

void SourceDropPrompt::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so that the one-pixel outline covers whole pixels instead of being
    // smeared over two or cut off at the edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(ColorRole::well));
    painter.drawRoundedRect(QRectF(rect()), 4, 4);
    QColor dash = Palette::color(ColorRole::ink);
    dash.setAlphaF(0.18);
    QPen pen(dash, 1);
    // Dash lengths are counted in pen widths; with a width of 1 this means 6 drawn and 5 left out.
    pen.setDashPattern({6, 5});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 12, 12);

    const QFont title = Typography::system(Typography::subheadlineSize, QFont::DemiBold);
    const QFont caption = Typography::caption();
    const qreal symbolSize = Typography::title2Size + 4;
    const qreal titleHeight = QFontMetricsF(title).height();
    const qreal captionHeight = QFontMetricsF(caption).height();
    // The symbol, the two lines and the gaps of 8 are centred as one block, and y then walks down
    // through it. A block 70 high in the height of 100 would start at 15.
    const qreal total = symbolSize + 8 + titleHeight + 8 + captionHeight;
    qreal y = (height() - total) / 2;
    Icons::paint(painter, QStringLiteral("photo.badge.plus"), QRectF(0, y, width(), symbolSize), symbolSize,
                 Palette::color(ColorRole::accent));
    y += symbolSize + 8;
    painter.setFont(title);
    painter.setPen(Palette::color(ColorRole::ink));
    painter.drawText(QRectF(0, y, width(), titleHeight), Qt::AlignCenter, tr("Choose or drop an image"));
    y += titleHeight + 8;
    painter.setFont(caption);
    painter.setPen(Palette::color(ColorRole::inkSecondary));
    painter.drawText(QRectF(0, y, width(), captionHeight), Qt::AlignCenter,
                     tr("PNG, JPEG, HEIC, TIFF, or WebP"));
    // Painted last so that the ring lies on top of the fill and the dashes.
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 12);
}

EditModelMenu::EditModelMenu(QWidget *parent) : QAbstractButton(parent)
{
    // Needed here because setPreset returns early when it is given the default preset, and the
    // name would then stay empty.
    setAccessibleName(displayName(m_preset));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(42);
    connect(this, &QAbstractButton::clicked, this, [this] { openMenu(); });
}

// Changes the label without emitting presetChosen, so the owner can mirror an outside change here
// without it coming back as a user's choice.
void EditModelMenu::setPreset(ModelPreset preset)
{
    if (m_preset == preset)
        return;
    m_preset = preset;
    setAccessibleName(displayName(preset));
    update();
}

void EditModelMenu::openMenu()
{
    // exec() below blocks in its own event loop until the menu closes, so the menu can live on the
    // stack; its actions and their connections go with it.
    QMenu menu(this);
    for (ModelPreset preset : editPresets()) {
        const QString symbol =
            preset == m_preset ? QStringLiteral("checkmark.circle.fill") : symbolName(preset);
        QAction *action =
            menu.addAction(Icons::icon(symbol, 16, Palette::color(ColorRole::ink)), displayName(preset));
        // A choice is only announced: m_preset and the label stay as they are until someone calls
        // setPreset. The preset is captured by value because the loop variable is gone by the time
        // the action fires.
        connect(action, &QAction::triggered, this, [this, preset] { emit presetChosen(preset); });
    }
    // The widget's bottom left corner in screen coordinates, so the menu opens right below the
    // label.
    menu.exec(mapToGlobal(QPoint(0, height())));
}

void EditModelMenu::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tile = Palette::color(ColorRole::accent);
    tile.setAlphaF(0.14);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tile);
    const QRectF tileRect(0, 0, 42, 42);
    painter.drawRoundedRect(tileRect, 10, 10);
    Icons::paint(painter, symbolName(m_preset), tileRect, 20, Palette::color(ColorRole::accent));

    const qreal left = 42 + 12;
    const qreal chevron = 14;
    // What remains between the tile with its gap and the chevron with its gap of 6: at a width of
    // 240 this is 240 - 54 - 14 - 6 = 166. Longer names and summaries are elided to it.
    const qreal textWidth = width() - left - chevron - 6;
    const QFont name = Typography::system(Typography::subheadlineSize, QFont::DemiBold);
    const QFont summaryFont = Typography::caption();
    const QFontMetricsF nameMetrics(name);
    const QFontMetricsF summaryMetrics(summaryFont);
    const qreal block = nameMetrics.height() + 3 + summaryMetrics.height();
    // Centres the name, the gap of 3 and the summary as one block beside the tile.
    const qreal top = (height() - block) / 2;
    painter.setFont(name);
    painter.setPen(Palette::color(ColorRole::ink));
    painter.drawText(QRectF(left, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     nameMetrics.elidedText(displayName(m_preset), Qt::ElideRight, textWidth));
    painter.setFont(summaryFont);
    painter.setPen(Palette::color(ColorRole::inkSecondary));
    painter.drawText(QRectF(left, top + nameMetrics.height() + 3, textWidth, summaryMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     summaryMetrics.elidedText(summary(m_preset), Qt::ElideRight, textWidth));
    Icons::paint(painter, QStringLiteral("chevron.up.chevron.down"),
                 QRectF(width() - chevron, 0, chevron, height()), Typography::captionSize + 2,
                 Palette::color(ColorRole::inkSecondary));
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 10);
}

ProminentButton::ProminentButton(const QString &symbol, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol)
{
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(36);
}

void ProminentButton::setTitle(const QString &title)
{
    // Repeated calls with the same title cost no repaint, so a caller may set it on every refresh.
    if (m_title == title)
        return;
    m_title = title;
    setAccessibleName(title);
    update();
}

void ProminentButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    painter.setPen(enabled ? Qt::NoPen : QPen(Palette::color(ColorRole::line), 1));
    painter.setBrush(Palette::color(enabled ? ColorRole::accent : ColorRole::well));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    const QColor ink = Palette::color(enabled ? ColorRole::paper : ColorRole::inkFaint);
    const QFont font = Typography::system(Typography::bodySize, QFont::Bold);
    const QFontMetricsF metrics(font);
    const qreal symbol = 15;
    // Symbol, gap and title are centred together. In a button 200 wide, a title 120 wide makes 142
    // in all, so the symbol starts at 29 and the title at 51.
    const qreal total = symbol + 7 + metrics.horizontalAdvance(m_title);
    const qreal left = (width() - total) / 2;
    Icons::paint(painter, m_symbol, QRectF(left, 0, symbol, height()), symbol, ink);
    painter.setFont(font);
    painter.setPen(ink);
    // The rectangle runs past the right edge, which does not move the text because it is
    // left-aligned. The title is not elided, so one that is too long is cut by the widget's edge.
    painter.drawText(QRectF(left + symbol + 7, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
                     m_title);
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 6);
}

MetadataField::MetadataField(const QString &label, QWidget *parent) : QWidget(parent)
{
    setAccessibleName(label);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(1);
    QFont labelFont = Typography::monospaced(9, QFont::DemiBold);
    labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    stack->addWidget(new TextView(label, labelFont, ColorRole::inkFaint));
    m_value =
        new TextView(QString(), Typography::monospaced(Typography::captionSize), ColorRole::inkSecondary);
    // Cutting in the middle keeps both ends of a long value readable, such as the start of a file
    // name and its extension. The minimum width below lets a narrow bar squeeze the value down to
    // 40.
    m_value->setElideMode(Qt::ElideMiddle);
    m_value->setMinimumWidth(40);
    stack->addWidget(m_value);
}

void MetadataField::setValue(const QString &value)
{
    m_value->setText(value);
    // The label is already the accessible name, so the value goes into the description and must be
    // renewed with each change.
    setAccessibleDescription(value);
}

} // namespace vm
