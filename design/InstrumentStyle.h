#pragma once

#include <QProxyStyle>

namespace vm {

// Fusion, with the frames of text fields, spin boxes and pop-up buttons drawn in the palette's
// line colour. Fusion derives its outline from the window colour, which on the dark panel
// leaves those controls without a visible edge.
class InstrumentStyle : public QProxyStyle {
public:
    InstrumentStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
};

} // namespace vm
