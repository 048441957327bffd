#include "design/InstrumentStyle.h"

#include "design/Palette.h"

#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

namespace vm {

namespace {

void drawEdge(QPainter *painter, const QRect &rect)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(Palette::color(ColorRole::line), 1));
    painter->drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    painter->restore();
}

} // namespace

InstrumentStyle::InstrumentStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("fusion"));
}

void InstrumentStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                    const QWidget *widget) const
{
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_FrameLineEdit && !(option->state & State_HasFocus))
        drawEdge(painter, option->rect);
}

void InstrumentStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                         QPainter *painter, const QWidget *widget) const
{
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    const auto *frame = qstyleoption_cast<const QStyleOptionSpinBox *>(option);
    if (control == CC_SpinBox && frame && frame->frame && !(option->state & State_HasFocus))
        drawEdge(painter, option->rect);
}

} // namespace vm
