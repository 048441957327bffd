#pragma once

class QWidget;

namespace vm {

// Enables or disables `area`, first handing keyboard focus held inside it to `landing`: a column
// locked while a render runs would otherwise drop the focus of the editor it held (Qt clears it),
// and a keyboard user would be left with no focused control, not on the CANCEL that now ends the
// render.
void setEnabledKeepingFocus(QWidget &area, bool enabled, QWidget &landing);

// Hands keyboard focus from `from` to `to` when `from` holds it and `to` can take it. Called
// once the replacing control is shown and before the replaced one is hidden or disabled (RUN and
// CANCEL swapping as a render starts and ends): Qt would otherwise pass the focus on to the next
// control in the window.
void handFocus(QWidget &from, QWidget &to);

} // namespace vm
