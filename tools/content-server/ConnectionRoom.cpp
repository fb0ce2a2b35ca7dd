/*
 * Holds accepted sockets until their request head is in, then passes them to a fixed set of
 * workers. arrive() queues a descriptor and wakes the polling thread, whose loop admits it, reads
 * from it, expires it or dispatches it. A worker serves the connection and reports the client back
 * through _finished, which frees both a worker slot and the client's share. Two mutexes split the
 * shared state: _mutex guards what comes in to the loop, _workMutex what goes out to the workers.
 * The waiting list and the counts belong to the loop alone and need no lock.
 */
#include "ConnectionRoom.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace brimble::content_server {

namespace {

constexpr qsizetype readChunkBytes = 4096;

// Rounds down, so a limit of 1500 ms is logged as 1 s.
qint64 seconds(std::chrono::milliseconds duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

} // namespace

PeerAddress peerAddressOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A peer that has already disconnected can make this fail; such connections then share the one
    // key "unknown" and are counted together.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {"unknown", "unknown"};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        // A dual-stack socket reports IPv4 clients as mapped IPv6 addresses. Without this case
        // they would all fall under one /64 and share a single limit.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return {text, text};
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        // Copies the first 8 bytes and leaves the other 8 zero, so addresses that differ only in
        // their lower half give the same key.
        in6_addr prefix{};
        std::copy_n(v6.sin6_addr.s6_addr, 8, prefix.s6_addr);
        char prefixText[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &prefix, prefixText, sizeof prefixText);
        return {text, QByteArray(prefixText) + "/64"};
    }
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, text};
    }
    return {"local", "local"};
}

bool HeadScanner::add(const char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size && _end < 0; ++i) {
        // The last four bytes are kept as one number, so a blank line split between two calls is
        // still found. With "a\r\n" and then "\r\n", _seen is 3 and the match comes at i = 1,
        // giving an end of 5. Once found, the end no longer moves.
        _lastFour = (_lastFour << 8) | quint8(data[i]);
        if (_lastFour == 0x0d0a0d0a) // "\r\n\r\n"
            _end = _seen + i + 1;
    }
    _seen += size;
    return _end >= 0;
}

bool waitFor(int fd, short events, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as time over, and a
        // limit of zero returns false without polling.
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(std::min<qint64>(left.count(), INT_MAX)));
        if (result > 0)
            return true;
        // Only an interrupted poll goes round again, with the time left worked out afresh so that
        // signals cannot extend the limit. A positive result may also mean an error or hang-up,
        // which the caller's next socket call reports.
        if (result == 0 || errno != EINTR)
            return false;
    }
}

bool answerAndClose(int fd, int status, QByteArrayView reason, QByteArrayView text, bool retryLater)
{
    QByteArray message =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray() +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(text.size()) +
        "\r\n";
    if (retryLater)
        message += "Retry-After: 5\r\n";
    message += "Connection: close\r\n\r\n" + text.toByteArray();
    ssize_t sent = 0;
    do {
        // MSG_DONTWAIT keeps a client that does not read from holding up the room's thread, and
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE. A partial or
        // failed send makes the final comparison false.
        sent = ::send(fd, message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return sent == message.size();
}

ConnectionRoom::ConnectionRoom(const ServerLimits &limits, Serve serve, Log log)
    : _limits(limits), _serve(std::move(serve)), _log(std::move(log))
{
}

ConnectionRoom::~ConnectionRoom()
{
    stop();
}

void ConnectionRoom::start()
{
    // A joinable thread marks the room as running, so a second start does nothing. The flags are
    // reset below because stop() leaves them set.
    if (_thread.joinable())
        return;
    _stopping = false;
    _workersStopping = false;
    // Must exist before any thread starts, since the loop polls it and the workers write to it.
    _wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (int i = 0; i < _limits.maxConnections; ++i)
        _workers.emplace_back([this] { work(); });
    _thread = std::thread([this] { loop(); });
}

void ConnectionRoom::stop()
{
    if (!_thread.joinable())
        return;
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    wake();
    // The room's thread ends first, so nothing more is added to _work when the workers are told to
    // stop. The descriptor is closed last because a finishing worker still calls wake().
    _thread.join();
    {
        const std::lock_guard lock(_workMutex);
        _workersStopping = true;
    }
    _workReady.notify_all();
    for (std::thread &worker : _workers)
        worker.join();
    _workers.clear();
    ::close(_wake);
    _wake = -1;
}

void ConnectionRoom::arrive(int fd)
{
    {
        const std::lock_guard lock(_mutex);
        // Setting fd to -1 records that the room took the connection. The stop flag is read under
        // the same lock as the loop's final sweep, so a descriptor is either swept there or closed
        // here.
        if (!_stopping) {
            _arrivals.push_back(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        ::close(fd);
    else
        wake();
}

void ConnectionRoom::wake()
{
    // Writes add to the eventfd counter, so several wakes before the loop reads it merge into one.
    // The descriptor does not block, and a full counter is already readable, so a failed write for
    // that reason loses no wake.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(_wake, &one, sizeof one);
}

void ConnectionRoom::work()
{
    for (;;) {
        Arrival arrival;
        {
            std::unique_lock lock(_workMutex);
            _workReady.wait(lock, [this] { return !_work.empty() || _workersStopping; });
            // True only when stopping with nothing queued; connections already dispatched are
            // still served.
            if (_work.empty())
                return;
            arrival = std::move(_work.front());
            _work.pop_front();
        }
        _serve(arrival);
        {
            // The loop owns _busy and the client counts, so the worker only leaves the key here
            // and lets the loop adjust them.
            const std::lock_guard lock(_mutex);
            _finished.push_back(arrival.peer.client);
        }
        wake();
    }
}

void ConnectionRoom::loop()
{
    std::vector<pollfd> polled;
    std::vector<size_t> polledEntry;
    for (;;) {
        std::vector<int> arrivals;
        std::vector<QByteArray> finished;
        {
            const std::lock_guard lock(_mutex);
            if (_stopping)
                break;
            arrivals.swap(_arrivals);
            finished.swap(_finished);
        }
        // Finished connections are released before arrivals are admitted, so a client at its limit
        // can use the place it has just freed.
        for (const QByteArray &client : finished) {
            --_busy;
            release(client);
        }
        Clock::time_point now = Clock::now();
        for (const int fd : arrivals)
            admit(fd, now);
        // Runs before dispatch(), so a connection whose time is up is answered here even if a
        // worker is free.
        expire(now);
        dispatch();

        // Slot 0 is the wake descriptor, so polled[k] belongs to polledEntry[k - 1]. Ready
        // connections are not polled, as their unread bytes would make every poll return at once,
        // but their deadlines still count towards the time-out.
        polled.assign(1, pollfd{_wake, POLLIN, 0});
        polledEntry.clear();
        Clock::time_point next = Clock::time_point::max();
        for (size_t i = 0; i < _waiting.size(); ++i) {
            next = std::min(next, _waiting[i].deadline);
            if (!_waiting[i].ready) {
                polled.push_back(pollfd{_waiting[i].fd, POLLIN, 0});
                polledEntry.push_back(i);
            }
        }
        int timeout = -1;
        if (next != Clock::time_point::max()) {
            // Rounding up avoids waking just before the deadline and spinning: 0.4 ms left becomes
            // 1 ms, and an overdue deadline becomes 0. With nothing waiting, the time-out stays -1
            // and only a wake ends the poll.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout = int(std::clamp<qint64>(left, 0, INT_MAX));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0)
            continue; // EINTR; nothing else can fail on these descriptors
        if (polled.front().revents != 0) {
            quint64 count = 0;
            [[maybe_unused]] const ssize_t taken = ::read(_wake, &count, sizeof count);
        }
        now = Clock::now();
        for (size_t k = 1; k < polled.size(); ++k) {
            // readFrom() marks a closed entry with fd -1 instead of erasing it, which keeps the
            // stored indexes valid until the pass is over.
            if (polled[k].revents != 0)
                readFrom(_waiting[polledEntry[k - 1]], now);
        }
        std::erase_if(_waiting, [](const Waiting &waiting) { return waiting.fd < 0; });
    }

    // Stopping: what still waits is closed; arrivals after this point are closed by arrive().
    std::vector<int> arrivals;
    {
        const std::lock_guard lock(_mutex);
        arrivals.swap(_arrivals);
    }
    for (const int fd : arrivals)
        ::close(fd);
    for (const Waiting &waiting : _waiting)
        ::close(waiting.fd);
    _waiting.clear();
    _perClient.clear();
}

void ConnectionRoom::admit(int fd, Clock::time_point now)
{
    PeerAddress peer = peerAddressOf(fd);
    const auto stillSending = [](const Waiting &waiting) { return !waiting.ready; };
    // The count includes connections now with a worker, but only one still sending its head can be
    // displaced. With a limit of 4 and 4 held, dropping the oldest gives 3 and the new one makes
    // it 4 again.
    if (_perClient.value(peer.client) >= _limits.maxPerAddress) {
        const auto oldest = std::find_if(_waiting.begin(), _waiting.end(), [&](const Waiting &waiting) {
            return stillSending(waiting) && waiting.peer.client == peer.client;
        });
        if (oldest == _waiting.end()) {
            answerAndClose(fd, 503, "Service Unavailable", "Too many connections from this address.\n", true);
            _log(peer.text + " refused: too many connections from this address");
            return;
        }
        drop(oldest, 503, "Service Unavailable", "A newer connection from this address took its place.\n",
             "(a newer connection from the same address took its place)");
    }
    if (qsizetype(_waiting.size()) >= _limits.maxWaiting) {
        const auto oldest = std::find_if(_waiting.begin(), _waiting.end(), stillSending);
        if (oldest == _waiting.end()) {
            answerAndClose(fd, 503, "Service Unavailable", "The server is busy; try again shortly.\n", true);
            _log(peer.text + " refused: too many open connections");
            return;
        }
        drop(oldest, 503, "Service Unavailable", "The server is busy; try again shortly.\n",
             "(too many connections waiting; the oldest made room)");
    }
    // Counted only after both limits are passed, so a refused connection needs no release.
    ++_perClient[peer.client];
    Waiting waiting;
    waiting.fd = fd;
    waiting.peer = std::move(peer);
    waiting.deadline = now + _limits.headDeadline;
    _waiting.push_back(std::move(waiting));
}

void ConnectionRoom::readFrom(Waiting &waiting, Clock::time_point now)
{
    char chunk[readChunkBytes];
    // Reading stops at maxHeadBytes: with 100 bytes of room left, at most 100 are taken even if
    // more have arrived. The floor of 1 below matters because a zero-length recv returns 0, which
    // would look like a close.
    const qsizetype room = std::min<qsizetype>(_limits.maxHeadBytes - waiting.received.size(), sizeof chunk);
    ssize_t count = 0;
    do {
        count = ::recv(waiting.fd, chunk, size_t(std::max<qsizetype>(room, 1)), MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        waiting.received.append(chunk, count);
        if (waiting.head.add(chunk, count) || waiting.received.size() >= _limits.maxHeadBytes) {
            // Complete, or too large: either way a worker answers it (a head that is too
            // large with 431, after reading what the client still sends).
            waiting.ready = true;
            waiting.deadline = now + _limits.workerWaitLimit;
        }
        return;
    }
    // The socket had nothing to read after all; the connection stays and keeps its deadline, which
    // received bytes do not extend either.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // A client that closes without sending a byte is not logged.
    if (!waiting.received.isEmpty())
        _log(waiting.peer.text + " closed before the request was complete");
    ::close(waiting.fd);
    waiting.fd = -1;
    release(waiting.peer.client);
}

void ConnectionRoom::expire(Clock::time_point now)
{
    for (auto waiting = _waiting.begin(); waiting != _waiting.end();) {
        if (waiting->deadline > now) {
            ++waiting;
            continue;
        }
        // drop() erases from the vector and invalidates the iterator, so the position is kept as
        // an index. If entry 1 of 3 expires, the former entry 2 is at index 1 afterwards and is
        // examined next.
        const auto next = waiting - _waiting.begin();
        if (waiting->ready)
            drop(waiting, 503, "Service Unavailable", "The server is busy; try again shortly.\n",
                 "(no worker became free within " + QByteArray::number(seconds(_limits.workerWaitLimit)) +
                     " s)");
        else
            drop(waiting, 408, "Request Timeout", "The request did not arrive in time.\n",
                 "(the request head did not arrive within " +
                     QByteArray::number(seconds(_limits.headDeadline)) + " s)");
        waiting = _waiting.begin() + next;
    }
}

void ConnectionRoom::dispatch()
{
    // _busy stays within the number of workers, so the excess remains in _waiting, where expire()
    // can still time it out. The first ready entry is the one accepted earliest.
    while (_busy < _limits.maxConnections) {
        const auto ready = std::find_if(_waiting.begin(), _waiting.end(),
                                        [](const Waiting &waiting) { return waiting.ready; });
        if (ready == _waiting.end())
            return;
        // Moved out before the erase destroys the entry. The client's count is not released here,
        // since the connection stays open with the worker.
        Arrival arrival{ready->fd, std::move(ready->peer), std::move(ready->received)};
        _waiting.erase(ready);
        ++_busy;
        {
            const std::lock_guard lock(_workMutex);
            _work.push_back(std::move(arrival));
        }
        _workReady.notify_one();
    }
}

void ConnectionRoom::drop(std::vector<Waiting>::iterator waiting, int status, QByteArrayView reason,
                          QByteArrayView text, const QByteArray &note)
{
    const bool answered = answerAndClose(waiting->fd, status, reason, text, status == 503);
    // The logged size is the body length, or 0 when the answer was not taken whole.
    _log(waiting->peer.text + " - - " + QByteArray::number(status) + ' ' +
         QByteArray::number(answered ? text.size() : 0) + ' ' + note);
    release(waiting->peer.client);
    _waiting.erase(waiting);
}

void ConnectionRoom::release(const QByteArray &client)
{
    // Removing a key at zero keeps the table from growing with each client ever seen; an absent
    // key is ignored.
    const auto found = _perClient.find(client);
    if (found != _perClient.end() && --found.value() <= 0)
        _perClient.erase(found);
}

} // namespace brimble::content_server
