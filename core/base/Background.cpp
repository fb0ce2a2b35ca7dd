#include "Background.h"

#include "Wakeup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <QCoroSignal>

#include <memory>

namespace brimble {

namespace {
struct BackgroundState {
    bool done = false; // touched on the GUI thread only
    std::exception_ptr error;
    QPointer<Wakeup> waiter;
};
} // namespace

QCoro::Task<> runInBackground(std::function<void()> work, std::chrono::milliseconds limit)
{
    const auto state = std::make_shared<BackgroundState>();
    Wakeup wakeup;
    state->waiter = &wakeup;
    QThreadPool::globalInstance()->start([state, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Back on the GUI thread: the waiter may have given up and gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state, error] {
                state->done = true;
                state->error = error;
                if (state->waiter)
                    state->waiter->fire();
            },
            Qt::QueuedConnection);
    });
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &wakeup, [&timedOut, &wakeup] {
        timedOut = true;
        wakeup.fire();
    });
    timer.start(limit);
    while (!state->done && !timedOut)
        co_await qCoro(&wakeup, &Wakeup::fired);
    state->waiter = nullptr;
    if (!state->done)
        throw BackgroundTimeout(
            QStringLiteral("the disk did not answer within %1 s").arg(double(limit.count()) / 1000.0));
    if (state->error)
        std::rethrow_exception(state->error);
}

} // namespace brimble
