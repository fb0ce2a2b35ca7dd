#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brimble::content_server {

// The HTTP library's task queue for the server's connections: each task serves one
// connection from its acceptance to its close. Threads start as tasks need them, up to
// maxThreads, and then stay for the next ones; past that, tasks wait in arrival order
// for a free thread. So idle and slow clients hold a thread each (until the read
// time-out ends them) without keeping others out, as long as the pool has room. A
// thread left without work for idleTime ends, and the memory that a crowd's
// connections used is handed back to the system, so a burst does not keep it.
class ConnectionPool final : public httplib::TaskQueue {
public:
    // Runs one task on a pool thread; what the owner does around each connection.
    using Runner = std::function<void(const std::function<void()> &task)>;

    static constexpr std::chrono::milliseconds defaultIdleTime{10000};

    ConnectionPool(std::size_t maxThreads, Runner runner,
                   std::chrono::milliseconds idleTime = defaultIdleTime);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    void enqueue(std::function<void()> task) override;
    // Runs the tasks already queued, then ends the threads.
    void shutdown() override;

private:
    void work();

    const std::size_t _maxThreads;
    const Runner _runner;
    const std::chrono::milliseconds _idleTime;
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
    std::thread _retired; // the last thread that ended for want of work, to be joined
    std::size_t _idle = 0;
    bool _stopping = false;
};

} // namespace brimble::content_server
