#pragma once

#include <QString>

#include <initializer_list>

class QWidget;

namespace vm::studio {

// The frame the studio screens share: the console header over a hairline, then the parameter
// column, a vertical hairline and the viewport, which takes the spare width. Lays `screen` out
// and takes the three widgets as its children.
void frameStudioScreen(QWidget *screen, QWidget *header, QWidget *column, QWidget *viewport);

// One section of a parameter column: its heading and its body.
struct ColumnSection {
    QString title;
    QWidget *body;
};

// Lays the column's sections out in `content`, each under its heading numbered from "01", with a
// hairline between two sections and the spare height left below the last.
void layOutColumnSections(QWidget *content, std::initializer_list<ColumnSection> sections);

// Lays a studio viewport out: the canvas taking the spare height, then the denoise strip and the
// status bar, each under a hairline.
void layOutViewport(QWidget *viewport, QWidget *canvas, QWidget *strip, QWidget *status);

} // namespace vm::studio
