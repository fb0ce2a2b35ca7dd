/*
 * Supplies the default steady clock and a timer that schedules on whichever clock is current when
 * it starts. A scheduled callback cannot be withdrawn, so the timer numbers its starts and ignores
 * outdated callbacks.
 */
#include "Clock.h"

#include <QElapsedTimer>
#include <QTimer>

namespace brimble {

namespace {
class SteadyClock final : public Clock {
public:
    SteadyClock() { _started.start(); }
    std::chrono::milliseconds now() const override { return std::chrono::milliseconds(_started.elapsed()); }
    void schedule(std::chrono::milliseconds after, QObject *context, std::function<void()> fire) override
    {
        // Coarse timers may fire up to 5 % early; the app's pauses are minimums.
        if (context)
            QTimer::singleShot(after, Qt::PreciseTimer, context, std::move(fire));
        else
            QTimer::singleShot(after, Qt::PreciseTimer, std::move(fire));
    }

private:
    QElapsedTimer _started;
};

Clock *installed = nullptr;
} // namespace

Clock::~Clock() = default;

Clock &Clock::current()
{
    static SteadyClock steady;
    return installed ? *installed : steady;
}

void Clock::install(Clock *clock)
{
    installed = clock;
}

void ClockTimer::start(std::chrono::milliseconds after)
{
    // After two starts from 0 the generation is 2; the first callback still holds 1 and returns.
    const quint64 generation = ++_generation;
    _active = true;
    Clock::current().schedule(after, this, [this, generation] {
        if (generation != _generation || !_active)
            return;
        // Cleared before the signal, so a slot may call start() again and the new run stays
        // active.
        _active = false;
        emit timeout();
    });
}

void ClockTimer::stop()
{
    ++_generation;
    _active = false;
}

} // namespace brimble
