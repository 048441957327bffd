#pragma once

#include <QCheckBox>

namespace vm {

// A check box drawn from the palette roles, so that its box reads on the panels of both
// schemes (the style's own box nearly vanishes on the dark ones): a well bordered in faint ink, filled
// with ink and a paper tick while on; dimmed while disabled. Its whole width takes clicks.
class RoleCheckBox : public QCheckBox {
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint &position) const override { return rect().contains(position); }
    void paintEvent(QPaintEvent *event) override;

private:
    static constexpr int indicator = 14;
    static constexpr int gap = 8;
};

} // namespace vm
