#pragma once

#include <QObject>

namespace brimble {

// Lets a coroutine wait for the first of several signals: connect each of them to
// fire() and co_await qCoro(&wakeup, &Wakeup::fired).
class Wakeup : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void fire() { emit fired(); }
signals:
    void fired();
};

} // namespace brimble
