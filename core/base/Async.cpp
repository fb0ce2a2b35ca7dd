/*
 * Runs tasks that nobody awaits inside a coroutine that catches whatever escapes them and passes
 * it to one logging function, which takes its text from describeError.
 */
#include "Async.h"

#include "Clock.h"
#include "Logging.h"

#include <QCoroSignal>

#include <stdexcept>

namespace brimble {

namespace {
QCoro::Task<> runDetached(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandledError(std::current_exception());
    }
}
} // namespace

void spawn(QCoro::Task<> task)
{
    // The wrapper starts at once and owns the task; its frame frees itself when done.
    runDetached(std::move(task));
}

QString describeError(std::exception_ptr error)
{
    try {
        // The pointer must not be null, since rethrowing an empty exception_ptr is undefined.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void reportUnhandledError(std::exception_ptr error)
{
    qCCritical(lcApp).noquote() << "Unhandled asynchronous error:" << describeError(error);
}

QCoro::Task<> delay(std::chrono::milliseconds duration)
{
    // The timer lives in the coroutine's frame, so destroying the suspended coroutine also cancels
    // the pending timeout.
    ClockTimer timer;
    timer.start(duration);
    co_await qCoro(&timer, &ClockTimer::timeout);
}

} // namespace brimble
