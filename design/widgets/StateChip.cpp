/*
 * Shows a state as a lamp that the widget paints itself and a label held in a child text view.
 * setState() feeds both, and the layout's left margin keeps the lamp's place free.
 */
#include "design/widgets/StateChip.h"

#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QPainter>

namespace vm {

namespace {
constexpr int inset = 14;
constexpr int lampSize = 6;
constexpr int gap = 7;
} // namespace

StateChip::StateChip(QWidget *parent)
    : QWidget(parent), m_label(new Stencil(QString(), 10.5, ColorRole::inkSecondary))
{
    m_label->setObjectName(QStringLiteral("label"));
    auto *row = new QHBoxLayout(this);
    // 14 + 6 + 7 = 27 px on the left is the room paintEvent() needs for the disc and its gap.
    row->setContentsMargins(inset + lampSize + gap, 0, inset, 0);
    row->addWidget(m_label, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void StateChip::setState(const QString &label, ColorRole lamp)
{
    m_label->setText(label);
    setAccessibleName(label);
    // The label view repaints itself; only a new lamp colour needs this widget redrawn.
    if (m_lamp != lamp) {
        m_lamp = lamp;
        update();
    }
}

QString StateChip::label() const
{
    return m_label->text();
}

void StateChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(m_lamp));
    painter.drawEllipse(QRectF(inset, (height() - lampSize) / 2.0, lampSize, lampSize));
}

} // namespace vm
