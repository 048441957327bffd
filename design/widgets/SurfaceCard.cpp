/*
 * Stacks three layers: the card paints its rounded fill, the content widget sits on it in a layout
 * without margins, and a child widget on top paints the outline. The outline is outside the
 * layout, so resizeEvent() has to size it by hand. It reads the emphasis from the card whenever it
 * paints.
 */
#include "design/widgets/SurfaceCard.h"

#include "design/Palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vm {

namespace {

QPainterPath cardShape(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, SurfaceCard::cornerRadius, SurfaceCard::cornerRadius);
    return path;
}

// Draws the outline above the content; takes no input, so the content keeps every click.
class CardOutline : public QWidget {
public:
    CardOutline(const SurfaceCard *card, QWidget *parent) : QWidget(parent), m_card(card)
    {
        // The outline covers the whole card, so without this it would take every click meant for
        // the content.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by half the pen so the whole stroke lies inside the shape.
        QPen pen(Palette::color(m_card->isEmphasized() ? ColorRole::inkSecondary : ColorRole::line), 1);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF inner = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // The path runs half a pixel inside the edge, so a radius of 4 - 0.5 = 3.5 puts the
        // stroke's outer side on the same 4 px corner as the fill.
        painter.drawRoundedRect(inner, SurfaceCard::cornerRadius - 0.5, SurfaceCard::cornerRadius - 0.5);
    }

private:
    // Stays valid because the card is also the parent and deletes the outline with itself.
    const SurfaceCard *m_card;
};

} // namespace

SurfaceCard::SurfaceCard(QWidget *content, QWidget *parent)
    : QWidget(parent), m_content(content), m_outline(nullptr)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_content);
    // Made after the content is added, then raised, so that it is stacked above it.
    m_outline = new CardOutline(this, this);
    m_outline->raise();
}

void SurfaceCard::setEmphasized(bool emphasized)
{
    if (emphasized == m_emphasized)
        return;
    m_emphasized = emphasized;
    // The fill does not depend on the emphasis, so repainting the outline is enough.
    m_outline->update();
}

void SurfaceCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(cardShape(rect()), Palette::color(ColorRole::panel));
}

void SurfaceCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Follows the card's full rectangle; raising it again keeps it above children added since.
    m_outline->setGeometry(rect());
    m_outline->raise();
}

} // namespace vm
