#pragma once

#include <QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>

namespace brimble {

// Lets a coroutine wait for the first of several signals: connect each of them to
// fire() and co_await qCoro(&wakeup, &Wakeup::fired), or waitForWakeups() below.
class Wakeup : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void fire() { emit fired(); }
signals:
    void fired();
};

// Waits, without blocking the event loop, until ready() holds (asked first and after
// each fire()) or `limit` has passed, and answers ready() at the end. The caller keeps
// `ready` alive while it waits (a named local: temporaries built inside a co_await
// expression are not safe with every compiler).
QCoro::Task<bool> waitForWakeups(Wakeup &wakeup, const std::function<bool()> &ready,
                                 std::chrono::milliseconds limit);

} // namespace brimble
