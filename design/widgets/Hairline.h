#pragma once

#include "design/Palette.h"

#include <QWidget>

namespace vm {

// A 1 px line in a palette colour: horizontal lines span the width offered, vertical ones
// the height offered. Screens use it for the hairlines between their regions.
class Hairline : public QWidget {
    Q_OBJECT
public:
    Hairline(Qt::Orientation orientation, ColorRole role, QWidget *parent = nullptr);

    Qt::Orientation orientation() const { return m_orientation; }
    ColorRole role() const { return m_role; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Qt::Orientation m_orientation;
    ColorRole m_role;
};

// The hairline between the fields of a column, in the divider colour.
class FieldDivider : public Hairline {
    Q_OBJECT
public:
    explicit FieldDivider(QWidget *parent = nullptr) : Hairline(Qt::Horizontal, ColorRole::divider, parent) {}
};

} // namespace vm
