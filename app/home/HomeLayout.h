#pragma once

#include <QRectF>
#include <QSizeF>

namespace brimble {

// Where the home screen's elements go for a screen area of W x H: everything scales
// with s = W / 1840 (kept within 0.42 and 1.0); the layout is wide when the shorter
// side is at least 600.
struct HomeLayout {
    double scale = 1.0;
    bool wide = true;
    QRectF logo;        // width and position; the height follows the picture
    QRectF closeButton; // a square
    QRectF grid;        // the box the 4 x 2 grid of square cells scrolls in
    double cellSize = 0;
    QRectF muteButton; // a square

    static HomeLayout forSize(const QSizeF &area);

    static constexpr int kColumns = 4;
    static constexpr double kColumnGap = 4;
    static constexpr double kRowGap = 1;
};

} // namespace brimble
