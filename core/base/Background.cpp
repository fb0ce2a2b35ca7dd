#include "Background.h"

#include "Wakeup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <memory>

namespace brimble {

namespace {
// Disk work runs on a pool of its own that nobody waits for at exit: a worker stuck in a
// call to a hung disk (a pulled USB stick, a dead network mount) has already been given
// up on by its caller, and must not keep the program from ending. It has room for a few
// such workers before new work has to queue behind them.
constexpr int kMaxDiskWorkers = 8;

QThreadPool &diskPool()
{
    // Never destroyed, so that its destructor never waits for a stuck worker.
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(kMaxDiskWorkers);
        return created;
    }();
    return *pool;
}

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
    diskPool().start([state, work = std::move(work)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        // Back on the GUI thread: the waiter may have given up and gone by then, and a
        // worker that was stuck for long may even outlive the application object.
        QCoreApplication *const app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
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
