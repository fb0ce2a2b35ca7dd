#include "Async.h"

#include "Logging.h"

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
    QTimer timer;
    timer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early; the app's pauses are minimums.
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

} // namespace brimble
