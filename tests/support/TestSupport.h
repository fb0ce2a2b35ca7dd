#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QCoroTask>

#include <QEventLoop>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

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
template <typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, QEventLoop &loop, std::optional<T> &result, std::exception_ptr &error,
                      bool &done)
{
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

QCoro::Task<> runInto(QCoro::Task<> task, QEventLoop &loop, std::exception_ptr &error, bool &done);
} // namespace detail

// Runs a task to completion on a nested event loop and returns its result or
// rethrows its error. (QCoro::waitFor never returns when the task throws.)
template <typename T> T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    detail::runInto(std::move(task), loop, result, error, done);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}
void run(QCoro::Task<> task);

// Spins the event loop until the condition holds or the time runs out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000);

} // namespace brimble::test
