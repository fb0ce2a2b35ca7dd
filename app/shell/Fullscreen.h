#pragma once

#include <QCoroTask>

#include <chrono>

namespace brimble {

// Asks the platform for the sticky immersive mode and the transparent overlay style
// (both no-ops on a desktop window manager).
QCoro::Task<> _enterFullscreen();

// Enters full screen now and again 80, 300 and 800 ms from now, to catch system bars
// that a dialog, a page change or a return to the foreground brought back.
void _restoreFullscreenSoon();

// Closes every page above the first one (the home screen).
void _navigateToHome();

inline constexpr std::chrono::milliseconds kFullscreenRetryDelays[] = {
    std::chrono::milliseconds(80), std::chrono::milliseconds(300), std::chrono::milliseconds(800)};

} // namespace brimble
