#include "screens/brand-kit/BrandWidgets.h"

#include "design/Palette.h"
#include "workspace/BrandKit.h"

#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

namespace vm::brandkit {

Swatch::Swatch(int side, QWidget *parent) : QWidget(parent), m_side(side)
{
    setFixedSize(side, side);
}

void Swatch::setHex(const QString &hex)
{
    if (hex == m_hex)
        return;
    m_hex = hex;
    update();
}

QColor Swatch::color() const
{
    return colorFromHex(m_hex);
}

void Swatch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), color());
    painter.setPen(Palette::color(ColorRole::line));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

PreviewCard::PreviewCard(int spacing, QWidget *parent) : QWidget(parent), m_column(new QVBoxLayout(this))
{
    m_column->setContentsMargins(14, 14, 14, 14);
    m_column->setSpacing(spacing);
}

void PreviewCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::panel));
    painter.setPen(Palette::color(ColorRole::line));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QStringList wrappedLines(const QString &text, const QFont &font, qreal width, int limit)
{
    QStringList lines;
    const QFontMetricsF metrics(font);
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (int p = 0; p < paragraphs.size() && lines.size() < limit; ++p) {
        const QString &paragraph = paragraphs[p];
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(width);
            const bool last = lines.size() == limit - 1;
            const bool more =
                line.textStart() + line.textLength() < paragraph.size() || p + 1 < paragraphs.size();
            if (last && more) {
                lines << metrics.elidedText(paragraph.mid(line.textStart()) + QStringLiteral(" \u2026"),
                                            Qt::ElideRight, width);
                break;
            }
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
            if (lines.size() == limit)
                break;
        }
        layout.endLayout();
    }
    return lines;
}

} // namespace vm::brandkit
