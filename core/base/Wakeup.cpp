/*
 * Turns a time limit into one more wake-up, so a single loop handles both signals and expiry.
 */
#include "Wakeup.h"

#include <QCoroSignal>
#include <QTimer>

namespace brimble {

QCoro::Task<bool> waitForWakeups(Wakeup &wakeup, const std::function<bool()> &ready,
                                 std::chrono::milliseconds limit)
{
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &wakeup, [&timedOut, &wakeup] {
        // Set before firing, because firing may resume the loop, which tests it.
        timedOut = true;
        wakeup.fire();
    });
    timer.start(limit);
    while (!ready() && !timedOut)
        co_await qCoro(&wakeup, &Wakeup::fired);
    co_return ready();
}

} // namespace brimble
