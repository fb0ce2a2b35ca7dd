#include "TestSupport.h"

#include <QStandardPaths>
#include <QTest>

namespace brimble::test {

IsolatedHome::IsolatedHome()
    : _oldData(qgetenv("XDG_DATA_HOME")), _oldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("XDG_DATA_HOME", (_dir.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (_dir.path() + QStringLiteral("/config")).toUtf8());
}

IsolatedHome::~IsolatedHome()
{
    qputenv("XDG_DATA_HOME", _oldData);
    qputenv("XDG_CONFIG_HOME", _oldConfig);
}

namespace detail {
QCoro::Task<> runInto(QCoro::Task<> task, QEventLoop &loop, std::exception_ptr &error, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace detail

void run(QCoro::Task<> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    detail::runInto(std::move(task), loop, error, done);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace brimble::test
