#pragma once

#include "Http.h"

#include <QCoroTask>

#include <chrono>
#include <functional>

namespace brimble {

// Disk work that did not finish within its limit (a removed USB stick, a hung mount).
class BackgroundTimeout : public HttpTimeout {
public:
    using HttpTimeout::HttpTimeout;
};

// Runs blocking work (reading a slow disk, hashing a tree) on a pool thread and
// completes on the GUI thread once it is done, rethrowing what it threw. When the work
// takes longer than `limit`, throws BackgroundTimeout; the work then finishes on its
// own and its result is dropped, so it must own everything it touches.
QCoro::Task<> runInBackground(std::function<void()> work, std::chrono::milliseconds limit);

} // namespace brimble
