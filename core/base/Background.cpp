#include "Background.h"

#include "Wakeup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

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
    const std::function<bool()> finished = [&state] { return state->done; };
    const bool done = co_await waitForWakeups(wakeup, finished, limit);
    state->waiter = nullptr;
    if (!done)
        throw BackgroundTimeout(
            QStringLiteral("the disk did not answer within %1 s").arg(double(limit.count()) / 1000.0));
    if (state->error)
        std::rethrow_exception(state->error);
}

} // namespace brimble
