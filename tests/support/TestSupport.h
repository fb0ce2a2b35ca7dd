#pragma once

#include <QCoroTask>
#include <QString>
#include <QTemporaryDir>

#include "base/Clock.h"

#include <QAbstractAnimation>
#include <QEventLoop>
#include <QPointer>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace brimble::test {

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at a fresh temporary folder for as long
// as it lives, so that a test never sees the user's packs or preferences.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    QByteArray _oldData, _oldConfig;
};

namespace detail {
// What a run shares with its coroutine. The coroutine holds its own reference, so a
// run that gave up leaves nothing dangling for it to write into later.
template <typename T> struct RunState {
    QEventLoop *loop = nullptr;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
};
template <> struct RunState<void> {
    QEventLoop *loop = nullptr;
    std::exception_ptr error;
    bool done = false;
};

template <typename T> QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->result.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

// Spins a nested event loop until `done` or the limit; past the limit it records a
// test failure naming the place of the run and throws RunTimedOut.
void waitForRun(QEventLoop *&loop, const bool &done, std::chrono::milliseconds limit,
                const std::source_location &where);
} // namespace detail

// Thrown by run() when a task does not finish within its limit (the failure is
// already recorded by then; the exception only ends the test function).
class RunTimedOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest a single run() waits by default: well inside the suite's time-out, so
// that a task that never finishes fails its own test with a message.
inline constexpr std::chrono::milliseconds kRunLimit{120000};

// Runs a task to completion on a nested event loop and returns its result or
// rethrows its error. (QCoro::waitFor never returns when the task throws.) A task
// that has not finished within `limit` fails the test with the file, line and
// function of the call.
template <typename T>
T run(QCoro::Task<T> task, std::chrono::milliseconds limit,
      const std::source_location &where = std::source_location::current())
{
    auto state = std::make_shared<detail::RunState<T>>();
    detail::runInto(std::move(task), state);
    detail::waitForRun(state->loop, state->done, limit, where);
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}
template <typename T>
T run(QCoro::Task<T> task, const std::source_location &where = std::source_location::current())
{
    return run(std::move(task), kRunLimit, where);
}

// Processes the events that are pending now and those they post in turn, a few
// rounds deep: after it, work that was merely queued has happened. Checks that
// something did NOT happen use it after a later event that must come second.
void flushEvents();

// A clock that stands still until the test advances it (see Clock.h). Installed
// while it lives.
class ManualClock : public Clock {
public:
    ManualClock();
    ~ManualClock() override;

    std::chrono::milliseconds now() const override { return _now; }
    void schedule(std::chrono::milliseconds after, QObject *context, std::function<void()> fire) override;

    // Moves time forward by `step`, firing every timeout that falls due on the way at
    // its own moment and in order, with the events each one causes processed before
    // the next.
    void advance(std::chrono::milliseconds step);
    // How many timeouts are waiting.
    int pending() const { return int(_alarms.size()); }

private:
    struct Alarm {
        std::chrono::milliseconds due;
        quint64 order;
        bool hasContext;
        QPointer<QObject> context;
        std::function<void()> fire;
    };
    std::chrono::milliseconds _now{0};
    quint64 _order = 0;
    std::vector<Alarm> _alarms;
};

// Drives the animations of Qt Quick items that have no window (their animations
// run on the unified animation timer) by hand: time moves only through advance().
// Installed while it lives.
class AnimationClock : public QAnimationDriver {
public:
    AnimationClock();
    ~AnimationClock() override;
    // Lets animations that were just started register, then moves their time on.
    void advance(std::chrono::milliseconds step);
    qint64 elapsed() const override { return _elapsed; }

private:
    using QAnimationDriver::advance;
    qint64 _elapsed = 0;
};

// Spins the event loop until the condition holds or the time runs out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000);

} // namespace brimble::test
