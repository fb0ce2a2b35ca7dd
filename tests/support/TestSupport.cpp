/*
 * Test helpers that put the environment, the event loop and time under a test's control.
 * IsolatedHome and the two clocks take effect in their constructors and undo it in their
 * destructors, so scope decides how long they apply. waitForRun() is the blocking half of run():
 * the coroutine sets the shared done flag and quits the loop published here.
 * ManualClock::advance() builds on flushEvents(), so work queued by one timeout settles before the
 * next one fires.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace brimble::test {

IsolatedHome::IsolatedHome() : _oldData(qgetenv("XDG_DATA_HOME")), _oldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("XDG_DATA_HOME", (_dir.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (_dir.path() + QStringLiteral("/config")).toUtf8());
}

IsolatedHome::~IsolatedHome()
{
    // A variable that was unset before comes back empty, which the XDG rules treat as unset.
    qputenv("XDG_DATA_HOME", _oldData);
    qputenv("XDG_CONFIG_HOME", _oldConfig);
}

namespace detail {
void waitForRun(QEventLoop *&loop, const bool &done, std::chrono::milliseconds limit,
                const std::source_location &where)
{
    // A task that finished without suspending found no loop to quit, so waiting here would last
    // until the limit.
    if (done)
        return;
    QEventLoop nested;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &nested, &QEventLoop::quit);
    timer.start(limit);
    loop = &nested;
    nested.exec();
    // A coroutine that finishes after the limit must not call quit() on a loop that is gone.
    loop = nullptr;
    if (done)
        return;
    const QString message =
        QStringLiteral("test::run: the task started at %1:%2 in %3 did not finish within %4 ms")
            .arg(QString::fromUtf8(where.file_name()))
            .arg(where.line())
            .arg(QString::fromUtf8(where.function_name()))
            .arg(limit.count());
    QTest::qFail(qPrintable(message), where.file_name(), int(where.line()));
    throw RunTimedOut(message.toStdString());
}
} // namespace detail

void flushEvents()
{
    // Each round ends with a sentinel posted behind everything queued so far.
    for (int round = 0; round < 4; ++round) {
        bool reached = false;
        QTimer::singleShot(0, [&reached] { reached = true; });
        while (!reached)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        // processEvents() leaves deleteLater() deletions waiting, so they are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

ManualClock::ManualClock()
{
    Clock::install(this);
}

ManualClock::~ManualClock()
{
    Clock::install(nullptr);
}

void ManualClock::schedule(std::chrono::milliseconds after, QObject *context, std::function<void()> fire)
{
    if (after.count() <= 0) {
        // A zero pause only yields to the event loop; it needs no advancing.
        if (context)
            QTimer::singleShot(0, context, std::move(fire));
        else
            QTimer::singleShot(0, std::move(fire));
        return;
    }
    _alarms.push_back(Alarm{_now + after, _order++, context != nullptr, context, std::move(fire)});
}

void ManualClock::advance(std::chrono::milliseconds step)
{
    const std::chrono::milliseconds target = _now + step;
    flushEvents();
    for (;;) {
        auto next = std::min_element(_alarms.begin(), _alarms.end(), [](const Alarm &a, const Alarm &b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == _alarms.end() || next->due > target)
            break;
        // Taken out before firing, since fire() may schedule and so reallocate the vector.
        Alarm alarm = std::move(*next);
        _alarms.erase(next);
        // A repeat set while firing counts from this moment: advance(10000ms) fires a 5000 ms
        // alarm that re-arms itself at 5000 and at 10000.
        _now = alarm.due;
        if (!alarm.hasContext || alarm.context)
            alarm.fire();
        flushEvents();
    }
    _now = target;
}

AnimationClock::AnimationClock()
{
    install();
}

AnimationClock::~AnimationClock()
{
    uninstall();
}

void AnimationClock::advance(std::chrono::milliseconds step)
{
    flushEvents();
    _elapsed += step.count();
    QAnimationDriver::advance();
    flushEvents();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace brimble::test
