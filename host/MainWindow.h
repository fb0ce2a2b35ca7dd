#pragma once

#include <QQuickView>
#include <QSizeF>

namespace brimble {

// The smallest content size of the main window for a screen whose free area (without
// panels and docks) is `available`: 70 % of the area, at most 1280 x 720, 16:9.
QSizeF minimumContentSize(const QSizeF &available);

struct WindowOptions {
    bool fullscreen = false; // a true full-screen window (classrooms, kiosks)
};

// Shapes the main window: the minimum content size from its screen, and on the next
// turn of the event loop maximised (or full screen) unless it already is. The app's
// area inside keeps 16:9 whatever shape the user gives the window.
void setUpMainWindow(QQuickView &window, const WindowOptions &options);

// Puts the native side of every platform service into the app's registry, in order.
void RegisterGeneratedPlugins();

} // namespace brimble
