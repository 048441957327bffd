#pragma once

class QWidget;

namespace vm {

// Enables or disables `area`, first handing keyboard focus held inside it to `landing`: a column
// locked while a render runs would otherwise drop the focus of the editor it held (Qt clears it),
// and a keyboard user would be left with no focused control, not on the CANCEL that now ends the
// render.
void setEnabledKeepingFocus(QWidget &area, bool enabled, QWidget &landing);

} // namespace vm
