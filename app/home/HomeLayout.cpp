/*
 * Computes the home screen's rectangles from the area alone: positions are fractions of width and
 * height, button sizes follow the clamped scale.
 */
#include "HomeLayout.h"

#include <algorithm>

namespace brimble {

HomeLayout HomeLayout::forSize(const QSizeF &area)
{
    const double w = area.width();
    const double h = area.height();
    HomeLayout layout;
    layout.scale = std::clamp(w / 1840.0, 0.42, 1.0);
    layout.wide = std::min(w, h) >= 600.0;
    const double s = layout.scale;

    layout.logo = QRectF(0.001 * w, 0.035 * h, 0.22 * w, 0);

    const double close = 104 * s;
    layout.closeButton = QRectF(w - 0.025 * w - close, 0.02 * h, close, close);

    if (layout.wide) {
        const double gridHeight = 0.76 * h;
        layout.grid = QRectF(0.27 * w, h - 0.015 * h - gridHeight, 0.715 * w, gridHeight);
    } else {
        const double gridHeight = 0.81 * h;
        layout.grid = QRectF(0.205 * w, h - gridHeight, 0.67 * w, gridHeight);
    }
    // Three gaps separate four columns. At 1280 x 800 the grid is 915.2 wide, so a cell is (915.2
    // - 12) / 4 = 225.8.
    layout.cellSize = (layout.grid.width() - (kColumns - 1) * kColumnGap) / kColumns;

    const double mute = (layout.wide ? 104 : 112) * s;
    layout.muteButton = QRectF(w - 0.025 * w - mute, h - 0.025 * h - mute, mute, mute);
    return layout;
}

} // namespace brimble
