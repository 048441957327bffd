#pragma once

#include "design/Palette.h"

#include <QWidget>

namespace vm {

class Stencil;

// A state lamp: a 6 × 6 px disc in the lamp colour and the label as a 10.5 px stencil, always
// in inkSecondary, 7 px apart, inset 14 px left and right. Read as one element by assistive
// technologies.
class StateChip : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString label READ label)

public:
    explicit StateChip(QWidget *parent = nullptr);

    void setState(const QString &label, ColorRole lamp);
    QString label() const;
    ColorRole lamp() const { return m_lamp; }
    Stencil *labelView() const { return m_label; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Stencil *m_label;
    ColorRole m_lamp = ColorRole::inkFaint;
};

} // namespace vm
