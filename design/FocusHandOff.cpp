/*
 * Moves keyboard focus explicitly, before a widget is disabled or replaced.
 */
#include "design/FocusHandOff.h"

#include <QApplication>
#include <QWidget>

namespace vm {

void setEnabledKeepingFocus(QWidget &area, bool enabled, QWidget &landing)
{
    if (!enabled && area.isEnabled()) {
        QWidget *focused = QApplication::focusWidget();
        // isAncestorOf is false for the widget itself, so focus held by `area` directly is not
        // handed over.
        if (focused && area.isAncestorOf(focused) && landing.isEnabled())
            landing.setFocus(Qt::OtherFocusReason);
    }
    area.setEnabled(enabled);
}

void handFocus(QWidget &from, QWidget &to)
{
    if (from.hasFocus() && to.isVisible() && to.isEnabled())
        to.setFocus(Qt::OtherFocusReason);
}

} // namespace vm
