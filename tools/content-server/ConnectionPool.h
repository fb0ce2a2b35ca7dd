#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <vector>

namespace brimble::content_server {

// The HTTP library's task queue for the server's connections: each task serves one
// connection from its acceptance to its close. Threads start as tasks need them, up to
// maxThreads, and then stay for the next ones; past that, tasks wait in arrival order
// for a free thread. So idle and slow clients hold a thread each (until the read
// time-out ends them) without keeping others out, as long as the pool has room. A
// thread left without work for idleTime ends, and the memory that a crowd's
// connections used is handed back to the system, so a burst does not keep it.
//
// A task may say that it will last (a notice stream: a connection held open for as
// long as its client listens, bounded by the notice hub's own cap): it then no longer
// counts against maxThreads, and a thread is started for the next task in its place, so
// that a thousand listening machines leave the pool's threads to files and requests.
// The threads are started with a small stack (stackBytes): a connection's work needs
// little, and a thousand threads of the default 8 MiB would reserve gigabytes.
class ConnectionPool final : public httplib::TaskQueue {
public:
    // Runs one task on a pool thread; what the owner does around each connection.
    using Runner = std::function<void(const std::function<void()> &task)>;

    static constexpr std::chrono::milliseconds defaultIdleTime{10000};
    static constexpr std::size_t stackBytes = 256 * 1024;

    ConnectionPool(std::size_t maxThreads, Runner runner,
                   std::chrono::milliseconds idleTime = defaultIdleTime);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs the tasks already queued, then ends the threads.
    void shutdown() override;

    // From a task on one of a pool's threads: the task will last, and no longer counts
    // against the pool's bound until it ends. Does nothing on other threads.
    static void currentTaskLasts();
    // Threads serving tasks that last, for tests and the log.
    std::size_t lastingTasks() const;

private:
    // A joinable thread with a stack of stackBytes.
    class Thread {
    public:
        Thread() = default;
        explicit Thread(ConnectionPool *pool);
        Thread(Thread &&other) noexcept
            : _handle(std::exchange(other._handle, {})), _started(std::exchange(other._started, false))
        {
        }
        Thread &operator=(Thread &&other) noexcept;
        ~Thread();
        bool joinable() const { return _started; }
        bool isCurrent() const;
        void join();

    private:
        pthread_t _handle{};
        bool _started = false;
    };

    void work();
    void startThreadLocked();
    void noteLastingLocked();

    const std::size_t _maxThreads;
    const Runner _runner;
    const std::chrono::milliseconds _idleTime;
    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _tasks;
    std::vector<Thread> _threads;
    Thread _retired; // the last thread that ended for want of work, to be joined
    std::size_t _idle = 0;
    std::size_t _lasting = 0; // threads whose task lasts: outside the bound
    bool _stopping = false;
};

} // namespace brimble::content_server
