#pragma once

// How much of the keyboard's ring a window shows around one of its widgets.
#include "desktop/style/designcolors.h"

#include <QImage>
#include <QWidget>

#include <cstdlib>

namespace kestrel::test {

// Pixels of the ring's colour in the band along `widget`'s edge and just outside it, as its
// window draws them.
inline int ringPixels(QWidget &window, const QWidget &widget, bool dark)
{
    const QImage image = window.grab().toImage();
    const qreal scale = image.devicePixelRatio();
    const QColor accent = DesignColors::focusRing.resolve(dark);
    const QRect inner(widget.mapTo(&window, QPoint(0, 0)), widget.size());
    const QRect outer = inner.adjusted(-3, -3, 3, 3);
    int count = 0;
    for (int y = outer.top(); y <= outer.bottom(); ++y) {
        for (int x = outer.left(); x <= outer.right(); ++x) {
            if (inner.adjusted(1, 1, -1, -1).contains(x, y) || !image.rect().contains(int(x * scale), int(y * scale)))
                continue;
            const QColor c = image.pixelColor(int(x * scale), int(y * scale));
            if (std::abs(c.red() - accent.red()) < 40 && std::abs(c.green() - accent.green()) < 40
                && std::abs(c.blue() - accent.blue()) < 40)
                ++count;
        }
    }
    return count;
}

} // namespace kestrel::test
