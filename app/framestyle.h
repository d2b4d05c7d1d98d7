// The look of the window's frames: the border runs through the middle of
// the caption, as the window's design places its controls (just below the
// caption, inside the border), and the caption interrupts the line.
#pragma once

#include <QProxyStyle>

namespace app {

class FrameStyle : public QProxyStyle {
public:
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override;
};

}  // namespace app
