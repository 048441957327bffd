#pragma once

#include "design/Palette.h"

#include <QWidget>

namespace vm {

// A plain container filled with a palette colour, resolved when it paints: the surfaces of a
// screen (panel columns, chrome bars) that hold other widgets.
class RoleSurface : public QWidget {
    Q_OBJECT
public:
    explicit RoleSurface(ColorRole role, QWidget *parent = nullptr);
    ColorRole role() const { return m_role; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ColorRole m_role;
};

} // namespace vm
