#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>

namespace brimble {

// Where the app's pauses and timers take their time from. The app runs on the
// steady clock; tests install a clock that they advance by hand, so that what
// depends on time (the splash minimum, the dialog delay, the replays) runs
// exactly when the test says, however busy the machine is.
class Clock {
public:
    virtual ~Clock();

    // Monotonic time since an arbitrary start.
    virtual std::chrono::milliseconds now() const = 0;
    // Calls `fire` on the GUI thread once `after` has passed, unless `context` is
    // gone by then.
    virtual void schedule(std::chrono::milliseconds after, QObject *context, std::function<void()> fire) = 0;

    // The clock in use: the steady clock unless another one is installed.
    static Clock &current();
    // Puts `clock` in use (nullptr restores the steady clock). The caller keeps
    // ownership and uninstalls it before it goes.
    static void install(Clock *clock);
};

// A single-shot timer on the current clock. Stopping, restarting or destroying it
// cancels the pending timeout.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void start(std::chrono::milliseconds after);
    void stop();
    bool isActive() const { return _active; }

signals:
    void timeout();

private:
    quint64 _generation = 0;
    bool _active = false;
};

} // namespace brimble
