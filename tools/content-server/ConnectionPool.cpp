/*
 * Hands queued tasks to threads started on demand, with the queue, thread list, idle count and
 * stop flag guarded by one mutex.
 */
#include "ConnectionPool.h"

namespace brimble::content_server {

ConnectionPool::ConnectionPool(std::size_t maxThreads, Runner runner)
    : _maxThreads(maxThreads > 0 ? maxThreads : 1), _runner(std::move(runner))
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
    // A notified thread counts as idle until it wakes, so the queue length is compared: two quick
    // tasks with one idle thread start another.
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
    }
    _ready.notify_all();
    for (std::thread &thread : threads)
        thread.join();
}

void ConnectionPool::work()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        _ready.wait(lock, [this] { return !_tasks.empty() || _stopping; });
        --_idle;
        // Testing the queue, not the stop flag, lets a stopping pool finish its queued tasks
        // first.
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
