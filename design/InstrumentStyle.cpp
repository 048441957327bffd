#include "design/InstrumentStyle.h"

#include "design/FocusRing.h"
#include "design/Palette.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextEdit>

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
    // Standard controls (check boxes, radio buttons) draw the same ring as the painted ones.
    if (element == PE_FrameFocusRect) {
        FocusRing::paint(*painter, option->rect, 2);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_FrameLineEdit && !(option->state & State_HasFocus))
        drawEdge(painter, option->rect);
    if (element == PE_FrameMenu || element == PE_PanelMenu) {
        painter->save();
        painter->setPen(QPen(Palette::color(ColorRole::line), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }
}

void InstrumentStyle::drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                                  const QWidget *widget) const
{
    const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
    if (element == CE_MenuItem && item && item->menuItemType == QStyleOptionMenuItem::Separator) {
        painter->fillRect(option->rect, option->palette.window());
        const int y = option->rect.center().y();
        painter->fillRect(QRect(option->rect.left() + 4, y, option->rect.width() - 8, 1),
                          Palette::color(ColorRole::line));
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
    // Fusion marks a focused push button only by its default-button frame; flat ones not at all.
    if (element == CE_PushButton && (option->state & State_HasFocus))
        FocusRing::paint(*painter, option->rect, 3);
    // Nor does it mark a focused multi-line text editor, whose caret alone is no ring; a frameless
    // one sits in a box that draws the ring itself.
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    if (element == CE_ShapedFrame && frame && frame->frameShape != QFrame::NoFrame &&
        (option->state & State_HasFocus) &&
        (qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QTextEdit *>(widget)))
        FocusRing::paint(*painter, option->rect, 2);
}

void InstrumentStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                                         QPainter *painter, const QWidget *widget) const
{
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    // Fusion marks a focused slider by a faint outline of its handle, lost on a video's black.
    if ((control == CC_ComboBox || control == CC_Slider) && (option->state & State_HasFocus))
        FocusRing::paint(*painter, option->rect, 3);
    const auto *frame = qstyleoption_cast<const QStyleOptionSpinBox *>(option);
    if (control == CC_SpinBox && frame && frame->frame && !(option->state & State_HasFocus))
        drawEdge(painter, option->rect);
}

} // namespace vm
