/*
 * Shows one symbol by handing its name, size and colours to Icons::paint on each repaint. The
 * setters store a value and schedule that repaint, skipping it when nothing changed.
 */
#include "design/widgets/IconView.h"

#include "design/Icons.h"

#include <QPainter>

#include <cmath>

namespace vm {

IconView::IconView(const QString &symbol, qreal size, ColorRole role, QWidget *parent)
    : QWidget(parent), m_symbol(symbol), m_size(size), m_role(role)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// No updateGeometry is needed: the size hint depends on m_size alone, which is fixed at
// construction.
void IconView::setSymbol(const QString &symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void IconView::setRole(ColorRole role)
{
    if (role == m_role)
        return;
    m_role = role;
    update();
}

void IconView::setSecondaryRole(std::optional<ColorRole> role)
{
    if (role == m_secondary)
        return;
    m_secondary = role;
    update();
}

QSize IconView::sizeHint() const
{
    // Rounds up so that a fractional size is not cut: 12.5 gives a 13 px square.
    const int side = int(std::ceil(m_size));
    return {side, side};
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    std::optional<QColor> secondary;
    if (m_secondary)
        secondary = Palette::color(*m_secondary);
    Icons::paint(painter, m_symbol, rect(), m_size, Palette::color(m_role), secondary);
}

} // namespace vm
