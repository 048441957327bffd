#pragma once

#include <QProxyStyle>

namespace vm {

// Fusion, with the frames of text fields, spin boxes and menus and the menus' separators
// drawn in the palette's line colour. Fusion derives its outlines from the window colour,
// which on the dark panel leaves those edges invisible.
class InstrumentStyle : public QProxyStyle {
public:
    InstrumentStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};

} // namespace vm
