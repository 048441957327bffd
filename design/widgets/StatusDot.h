#pragma once

#include "design/Palette.h"

#include <QWidget>

namespace vm {

// A filled circle in a palette colour: the lamp beside a status word.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(int diameter, ColorRole role, QWidget *parent = nullptr);

    ColorRole role() const { return m_role; }
    void setRole(ColorRole role);

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_diameter;
    ColorRole m_role;
};

} // namespace vm
