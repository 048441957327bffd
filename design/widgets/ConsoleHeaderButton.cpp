#include "design/widgets/ConsoleHeaderButton.h"

#include "design/FocusRing.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/ConsoleHeader.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace vm {

namespace {
constexpr qreal stencilSize = 10.5;
}

ConsoleHeaderButton::ConsoleHeaderButton(const QString &title, std::optional<QString> systemImage,
                                         QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_symbol(std::move(systemImage))
{
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize ConsoleHeaderButton::sizeHint() const
{
    qreal width = 2 * inset + QFontMetricsF(Typography::stencil(stencilSize)).horizontalAdvance(m_title);
    if (m_symbol)
        width += symbolSize + symbolGap;
    return {int(std::ceil(width)), ConsoleHeader::barHeight};
}

void ConsoleHeaderButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // A pressed button dims a little: the only feedback a borderless button gives.
    painter.setOpacity((isEnabled() ? 1.0 : disabledOpacity) * (isDown() ? 0.7 : 1.0));
    const QColor color = Palette::color(ColorRole::inkSecondary);
    qreal x = inset;
    if (m_symbol) {
        Icons::paint(painter, *m_symbol, QRectF(x, 0, symbolSize, height()), symbolSize, color);
        x += symbolSize + symbolGap;
    }
    painter.setFont(Typography::stencil(stencilSize));
    painter.setPen(color);
    // Plain text: the title is drawn as the characters it holds, never as markup or mnemonic.
    painter.drawText(QRectF(x, 0, width() - x, height()),
                     int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), m_title);
    // The ring hugs the label, inside the bar's full height.
    FocusRing::paintIfFocused(painter, *this, QRectF(rect()).adjusted(4, 8, -4, -8));
}

} // namespace vm
