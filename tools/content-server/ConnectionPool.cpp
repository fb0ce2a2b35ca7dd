#include "ConnectionPool.h"

#include <algorithm>
#include <atomic>
#include <utility>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace brimble::content_server {

namespace {

// Hands the free memory of every malloc arena back to the system, at most once a
// second: freed blocks of finished connections otherwise stay in the arenas of the
// threads that served them.
void returnFreeMemory()
{
    static std::atomic<std::chrono::steady_clock::rep> lastTrim{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto last = lastTrim.load();
    if (now.count() - last < std::chrono::steady_clock::duration(std::chrono::seconds(1)).count() ||
        !lastTrim.compare_exchange_strong(last, now.count()))
        return;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace

ConnectionPool::ConnectionPool(std::size_t maxThreads, Runner runner, std::chrono::milliseconds idleTime)
    : _maxThreads(maxThreads > 0 ? maxThreads : 1), _runner(std::move(runner)), _idleTime(idleTime)
{
}

ConnectionPool::~ConnectionPool()
{
    shutdown();
}

void ConnectionPool::enqueue(std::function<void()> task)
{
    const std::lock_guard lock(_mutex);
    _tasks.push_back(std::move(task));
    if (_tasks.size() > _idle && _threads.size() < _maxThreads)
        _threads.emplace_back([this] { work(); });
    else
        _ready.notify_one();
}

void ConnectionPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        threads.swap(_threads);
        if (_retired.joinable())
            threads.push_back(std::move(_retired));
    }
    _ready.notify_all();
    // (No thread retires now: none is in _threads any more.)
    for (std::thread &thread : threads)
        thread.join();
}

void ConnectionPool::work()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        const bool woken = _ready.wait_for(lock, _idleTime, [this] { return !_tasks.empty() || _stopping; });
        --_idle;
        if (!woken) {
            // Without work for a while: this thread ends (unless the pool is being shut
            // down, which joins it itself).
            const auto self = std::find_if(_threads.begin(), _threads.end(), [](const std::thread &thread) {
                return thread.get_id() == std::this_thread::get_id();
            });
            if (self != _threads.end()) {
                // Each retiring thread joins the one before it (which has left the pool
                // and is ending), so that their stacks go back; shutdown joins the last.
                std::thread previous = std::exchange(_retired, std::move(*self));
                _threads.erase(self);
                lock.unlock();
                if (previous.joinable())
                    previous.join();
                returnFreeMemory();
                return;
            }
            continue;
        }
        if (_tasks.empty())
            return;
        std::function<void()> task = std::move(_tasks.front());
        _tasks.pop_front();
        lock.unlock();
        _runner(task);
        lock.lock();
    }
}

} // namespace brimble::content_server
