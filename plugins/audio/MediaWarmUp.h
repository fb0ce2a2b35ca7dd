#pragma once

#include <QCoroTask>

namespace brimble {

// Starts the media framework on a thread of its own, once per process, as early as
// possible: on a fresh account GStreamer rebuilds its plugin registry the first time
// it starts (a second or more), and a player created on the GUI thread before that
// would hold the GUI thread for as long.
void warmUpMediaFramework();

// Completes once the warm-up has finished; at once when it has, or when none was started.
QCoro::Task<> mediaFrameworkReady();

} // namespace brimble
