#pragma once

#include "ContentServer.h"

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Where connections wait until their request head has arrived, so that idle and slow
// clients cost a file descriptor and a few bytes, never a worker thread.
namespace brimble::content_server {

using Clock = std::chrono::steady_clock;

// The client's address as logged, and the key its limits are counted under: the IPv4
// address, or the /64 prefix of an IPv6 address (one machine may hold a whole /64).
struct PeerAddress {
    QByteArray text;
    QByteArray client;
};
PeerAddress peerAddressOf(int fd);

// Finds the blank line that ends a request head in bytes given a piece at a time.
class HeadScanner {
public:
    // Takes the next bytes of the request; true once the head's end has been seen.
    bool add(const char *data, qsizetype size);
    bool complete() const { return _end >= 0; }
    // The offset just past the blank line, -1 until it has been seen.
    qint64 end() const { return _end; }

private:
    quint32 _lastFour = 0;
    qint64 _seen = 0;
    qint64 _end = -1;
};

// A connection whose request head has arrived (or outgrew its limit), for a worker to
// answer, with the bytes read so far.
struct Arrival {
    int fd = -1;
    PeerAddress peer;
    QByteArray received;
};

// Waits until the socket is ready for `events`, at most `limit`.
bool waitFor(int fd, short events, std::chrono::milliseconds limit);

// Sends a short plain-text answer without waiting for the socket, then closes it.
// Returns whether the whole answer was taken.
bool answerAndClose(int fd, int status, QByteArrayView reason, QByteArrayView text, bool retryLater = false);

// One thread polls every connection whose request head is still arriving, reading what
// comes without blocking. A connection moves on to a worker once its head is complete,
// is answered 408 when the head takes longer than headDeadline, and 503 when it waits
// longer than workerWaitLimit for a worker. Past maxPerAddress connections from one
// client, the client's oldest connection still sending its head makes room for the new
// one (or, when there is none, the new one is turned away); past maxWaiting, the oldest
// such connection of any client does. So the workers serve only clients that are
// actually sending, and an idle crowd cannot keep a new client out.
class ConnectionRoom {
public:
    using Serve = std::function<void(Arrival &arrival)>; // on a worker; closes the connection
    using Log = std::function<void(const QByteArray &line)>;

    ConnectionRoom(const ServerLimits &limits, Serve serve, Log log);
    ~ConnectionRoom();
    ConnectionRoom(const ConnectionRoom &) = delete;
    ConnectionRoom &operator=(const ConnectionRoom &) = delete;

    void start();
    // Closes the connections that are waiting and lets the workers finish theirs.
    void stop();
    // From any thread: the room owns the connection from here on.
    void arrive(int fd);

private:
    struct Waiting {
        int fd = -1;
        PeerAddress peer;
        QByteArray received;
        HeadScanner head;
        Clock::time_point deadline;
        bool ready = false; // the head is in; waits for a worker
    };

    void loop();
    void admit(int fd, Clock::time_point now);
    void readFrom(Waiting &waiting, Clock::time_point now);
    void expire(Clock::time_point now);
    void dispatch();
    void drop(std::vector<Waiting>::iterator waiting, int status, QByteArrayView reason, QByteArrayView text,
              const QByteArray &note);
    void release(const QByteArray &client);
    void wake();
    void work();

    const ServerLimits &_limits;
    const Serve _serve;
    const Log _log;

    // The room's thread only.
    std::vector<Waiting> _waiting; // oldest first
    QHash<QByteArray, int> _perClient;
    int _busy = 0;

    // Shared with the accepting thread and the workers.
    std::mutex _mutex;
    std::vector<int> _arrivals;
    std::vector<QByteArray> _finished; // clients of connections the workers have closed
    bool _stopping = false;
    int _wake = -1;
    std::thread _thread;

    std::mutex _workMutex;
    std::condition_variable _workReady;
    std::deque<Arrival> _work;
    bool _workersStopping = false;
    std::vector<std::thread> _workers;
};

} // namespace brimble::content_server
