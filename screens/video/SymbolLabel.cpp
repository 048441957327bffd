/*
 * Lays out an icon and a text view in a row and forwards content, colours and line limits to them;
 * it keeps no copy, so the getters read the child views.
 */
#include "screens/video/SymbolLabel.h"

#include "design/widgets/IconView.h"
#include "design/widgets/TextView.h"

#include <QFontMetricsF>
#include <QHBoxLayout>

#include <cmath>

namespace vm {

// The icon size follows the font: a line height of 16 gives 15.2, rounded to 15.
SymbolLabel::SymbolLabel(const QFont &font, ColorRole textRole, QWidget *parent)
    : QWidget(parent), m_icon(new IconView(QString(), std::round(QFontMetricsF(font).height() * 0.95),
                                           ColorRole::inkSecondary)),
      m_text(new TextView(QString(), font, textRole))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // Top alignment keeps the symbol beside the first line when the text wraps.
    row->addWidget(m_icon, 0, Qt::AlignTop);
    row->addWidget(m_text, 1);
    m_icon->setObjectName(QStringLiteral("symbol"));
    m_text->setObjectName(QStringLiteral("text"));
    setLineLimit(1);
}

void SymbolLabel::set(const QString &symbol, ColorRole symbolRole, const QString &text)
{
    m_icon->setSymbol(symbol);
    m_icon->setRole(symbolRole);
    m_text->setText(text);
    setAccessibleName(text);
}

void SymbolLabel::setLineLimit(int lines)
{
    m_text->setLineLimit(lines);
    // Any limit other than 1 turns wrapping on.
    m_text->setWordWrap(lines != 1);
    m_text->setElideMode(Qt::ElideRight);
}

void SymbolLabel::setTextRole(ColorRole role)
{
    m_text->setRole(role);
}

QString SymbolLabel::text() const
{
    return m_text->text();
}

QString SymbolLabel::symbol() const
{
    return m_icon->symbol();
}

} // namespace vm
