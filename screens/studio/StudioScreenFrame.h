#pragma once

class QWidget;

namespace vm::studio {

// The frame the studio screens share: the console header over a hairline, then the parameter
// column, a vertical hairline and the viewport, which takes the spare width. Lays `screen` out
// and takes the three widgets as its children.
void frameStudioScreen(QWidget *screen, QWidget *header, QWidget *column, QWidget *viewport);

} // namespace vm::studio
