#pragma once

#include <httplib.h>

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
// time-out ends them) without keeping others out, as long as the pool has room.
class ConnectionPool final : public httplib::TaskQueue {
public:
    // Runs one task on a pool thread; what the owner does around each connection.
    using Runner = std::function<void(const std::function<void()> &task)>;

    ConnectionPool(std::size_t maxThreads, Runner runner);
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
    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _tasks;
    std::vector<std::thread> _threads;
    std::size_t _idle = 0;
    bool _stopping = false;
};

} // namespace brimble::content_server
