#include "ConnectionPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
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

// The pool and the lasting mark of the task this thread serves.
thread_local ConnectionPool *poolOfThisThread = nullptr;
thread_local bool taskLasts = false;

} // namespace

ConnectionPool::Thread::Thread(ConnectionPool *pool)
{
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    const int error = ::pthread_create(
        &_handle, &attributes,
        [](void *pool) -> void * {
            static_cast<ConnectionPool *>(pool)->work();
            return nullptr;
        },
        pool);
    ::pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start a connection thread");
    _started = true;
}

ConnectionPool::Thread &ConnectionPool::Thread::operator=(Thread &&other) noexcept
{
    if (this != &other) {
        if (_started)
            std::terminate(); // as std::thread: a thread is joined before it is replaced
        _handle = std::exchange(other._handle, {});
        _started = std::exchange(other._started, false);
    }
    return *this;
}

ConnectionPool::Thread::~Thread()
{
    if (_started)
        std::terminate();
}

bool ConnectionPool::Thread::isCurrent() const
{
    return _started && ::pthread_equal(_handle, ::pthread_self()) != 0;
}

void ConnectionPool::Thread::join()
{
    if (!_started)
        return;
    ::pthread_join(_handle, nullptr);
    _started = false;
}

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
    if (_tasks.size() > _idle && _threads.size() - _lasting < _maxThreads)
        startThreadLocked();
    else
        _ready.notify_one();
}

void ConnectionPool::startThreadLocked()
{
    try {
        _threads.emplace_back(this);
    } catch (const std::system_error &) {
        // No thread now (the system's limit): the task waits for one that is free.
        _ready.notify_one();
    }
}

void ConnectionPool::currentTaskLasts()
{
    ConnectionPool *pool = poolOfThisThread;
    if (!pool || taskLasts)
        return;
    taskLasts = true;
    const std::lock_guard lock(pool->_mutex);
    ++pool->_lasting;
    // Its place in the bound goes to a task waiting for one.
    if (!pool->_stopping && pool->_tasks.size() > pool->_idle &&
        pool->_threads.size() - pool->_lasting < pool->_maxThreads)
        pool->startThreadLocked();
}

std::size_t ConnectionPool::lastingTasks() const
{
    const std::lock_guard lock(_mutex);
    return _lasting;
}

void ConnectionPool::shutdown()
{
    std::vector<Thread> threads;
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        threads.swap(_threads);
        if (_retired.joinable())
            threads.push_back(std::move(_retired));
    }
    _ready.notify_all();
    // (No thread retires now: none is in _threads any more.)
    for (Thread &thread : threads)
        thread.join();
}

void ConnectionPool::work()
{
    poolOfThisThread = this;
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        const bool woken = _ready.wait_for(lock, _idleTime, [this] { return !_tasks.empty() || _stopping; });
        --_idle;
        if (!woken) {
            // Without work for a while: this thread ends (unless the pool is being shut
            // down, which joins it itself).
            const auto self = std::find_if(_threads.begin(), _threads.end(),
                                           [](const Thread &thread) { return thread.isCurrent(); });
            if (self != _threads.end()) {
                // Each retiring thread joins the one before it (which has left the pool
                // and is ending), so that their stacks go back; shutdown joins the last.
                Thread previous = std::exchange(_retired, std::move(*self));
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
        if (std::exchange(taskLasts, false))
            --_lasting;
    }
}

} // namespace brimble::content_server
