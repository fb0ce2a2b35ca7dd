#include "HttpServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace brimble::content_server {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::size_t readBufferBytes = 4096;
// After a refused head, what the client still sends is read and dropped for a while:
// closing with bytes unread would reset the connection, and a reset may take the
// answer away from the client before it reads it.
constexpr qint64 drainBytes = 1024 * 1024;
constexpr milliseconds drainTime{2000};

thread_local socket_t socketServed = INVALID_SOCKET;

int toMilliseconds(time_t seconds, time_t microseconds)
{
    return int(std::clamp<long long>(seconds * 1000LL + microseconds / 1000, 0, INT_MAX));
}

// Waits up to `timeoutMs` for the socket to be ready for `events`: > 0 when it is (or
// has failed or closed), 0 on time-out, < 0 on error.
int waitFor(socket_t sock, short events, int timeoutMs)
{
    const auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        pollfd ready{sock, events, 0};
        const int result = ::poll(&ready, 1, timeoutMs);
        if (result >= 0 || errno != EINTR)
            return result;
        timeoutMs = int(std::max<long long>(
            0, std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
    }
}

ssize_t receive(socket_t sock, char *data, std::size_t size)
{
    for (;;) {
        const ssize_t count = ::recv(sock, data, size, 0);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

ssize_t sendSome(socket_t sock, const char *data, std::size_t size)
{
    for (;;) {
        const ssize_t count = ::send(sock, data, size, MSG_NOSIGNAL);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

void ipAndPort(const sockaddr_storage &address, socklen_t length, std::string &ip, int &port)
{
    if (address.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    else
        return;
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, text.data(),
                      socklen_t(text.size()), nullptr, 0, NI_NUMERICHOST) == 0)
        ip = text.data();
}

// Reads and drops what the client still sends, until it closes or a bound is reached.
void drain(socket_t sock)
{
    const auto deadline = steady_clock::now() + drainTime;
    std::array<char, readBufferBytes> sink{};
    qint64 dropped = 0;
    while (dropped < drainBytes) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0 || waitFor(sock, POLLIN, int(left)) <= 0)
            return;
        const ssize_t count = receive(sock, sink.data(), sink.size());
        if (count <= 0)
            return;
        dropped += count;
    }
}

} // namespace

// One request's reading and writing on a connection, as the library's own socket stream
// does it (a small read buffer; each read and write within its time-out), with the
// head counted as it goes to the library.
class HttpServer::CountedStream final : public httplib::Stream {
public:
    CountedStream(socket_t sock, int readTimeoutMs, int writeTimeoutMs, const HeadLimits &limits)
        : _sock(sock), _readTimeoutMs(readTimeoutMs), _writeTimeoutMs(writeTimeoutMs), _limits(limits),
          _buffer(readBufferBytes)
    {
    }

    bool is_readable() const override { return waitFor(_sock, POLLIN, _readTimeoutMs) > 0; }

    bool is_writable() const override { return waitFor(_sock, POLLOUT, _writeTimeoutMs) > 0 && isAlive(); }

    ssize_t read(char *data, std::size_t size) override
    {
        if (_refusal != 0)
            return -1;
        ssize_t count = 0;
        if (_bufferOffset < _bufferFill) {
            count = ssize_t(std::min(size, _bufferFill - _bufferOffset));
            std::memcpy(data, _buffer.data() + _bufferOffset, std::size_t(count));
            _bufferOffset += std::size_t(count);
        } else {
            if (!is_readable())
                return -1;
            if (size < _buffer.size()) {
                const ssize_t received = receive(_sock, _buffer.data(), _buffer.size());
                if (received <= 0)
                    return received;
                count = std::min<ssize_t>(received, ssize_t(size));
                std::memcpy(data, _buffer.data(), std::size_t(count));
                _bufferOffset = std::size_t(count);
                _bufferFill = std::size_t(received);
            } else {
                count = receive(_sock, data, size);
                if (count <= 0)
                    return count;
            }
        }
        if (!_headDone && !countHead(data, std::size_t(count)))
            return -1;
        return count;
    }

    ssize_t write(const char *data, std::size_t size) override
    {
        // The library's own answer to a head cut short is replaced by ours.
        if (_refusal != 0)
            return ssize_t(size);
        if (!is_writable())
            return -1;
        return sendSome(_sock, data, size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(_sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ipAndPort(address, length, ip, port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(_sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ipAndPort(address, length, ip, port);
    }

    socket_t socket() const override { return _sock; }

    // The status of the refusal of a head past its bounds, 0 while there is none.
    int refusal() const { return _refusal; }
    QByteArray refusalText() const
    {
        if (_refusal == 414)
            return "The request line is longer than " + QByteArray::number(_limits.maxBytes / 1024) +
                   " KiB.\n";
        if (_fields > _limits.maxFields)
            return "The request has more than " + QByteArray::number(_limits.maxFields) + " header fields.\n";
        return "The request head is larger than " + QByteArray::number(_limits.maxBytes / 1024) + " KiB.\n";
    }

    // Sends all of `bytes` within the write time-out of each piece; false when the
    // client does not take them.
    bool sendAll(QByteArrayView bytes) const
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            if (waitFor(_sock, POLLOUT, _writeTimeoutMs) <= 0)
                return false;
            const ssize_t sent = sendSome(_sock, bytes.data() + done, std::size_t(bytes.size() - done));
            if (sent <= 0)
                return false;
            done += sent;
        }
        return true;
    }

private:
    // As the library judges a connection before it writes: open unless the client has
    // closed it.
    bool isAlive() const
    {
        const int ready = waitFor(_sock, POLLIN, 0);
        if (ready == 0)
            return true;
        if (ready < 0 && errno == EBADF)
            return false;
        char byte = 0;
        return ::recv(_sock, &byte, 1, MSG_PEEK) > 0;
    }

    // Counts the bytes of the head up to the empty line that ends it; false once they
    // pass a bound.
    bool countHead(const char *data, std::size_t size)
    {
        for (std::size_t i = 0; i < size && !_headDone; ++i) {
            ++_headBytes;
            ++_lineBytes;
            if (data[i] == '\n') {
                if (!_requestLineDone)
                    _requestLineDone = true;
                else if (_lineBytes == 2 && _previous == '\r')
                    _headDone = true;
                else
                    ++_fields;
                _lineBytes = 0;
            }
            _previous = data[i];
            if (_fields > _limits.maxFields || _headBytes > _limits.maxBytes) {
                _refusal = _requestLineDone ? 431 : 414;
                return false;
            }
        }
        return true;
    }

    const socket_t _sock;
    const int _readTimeoutMs;
    const int _writeTimeoutMs;
    const HeadLimits _limits;
    std::vector<char> _buffer;
    std::size_t _bufferOffset = 0;
    std::size_t _bufferFill = 0;

    qint64 _headBytes = 0;
    qint64 _lineBytes = 0;
    int _fields = 0;
    char _previous = 0;
    bool _requestLineDone = false;
    bool _headDone = false;
    int _refusal = 0;
};

HttpServer::HttpServer(HeadLimits limits, RefusalLog logRefusal)
    : _limits(limits), _logRefusal(std::move(logRefusal))
{
}

void HttpServer::closeConnections()
{
    const std::lock_guard lock(_mutex);
    for (const socket_t sock : _open)
        ::shutdown(sock, SHUT_RDWR);
}

socket_t HttpServer::servingSocket()
{
    return socketServed;
}

void HttpServer::refuseHead(const CountedStream &stream, int status) const
{
    const QByteArray body = stream.refusalText();
    const QByteArray head = "HTTP/1.1 " + QByteArray::number(status) +
                            (status == 414 ? " URI Too Long" : " Request Header Fields Too Large") +
                            "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Length: " +
                            QByteArray::number(body.size()) + "\r\n\r\n";
    HeadRefusal refusal;
    refusal.status = status;
    std::string ip;
    int port = -1;
    stream.get_remote_ip_and_port(ip, port); // while the connection is there
    refusal.peer = QByteArray::fromStdString(ip);
    if (stream.sendAll(head + body)) {
        refusal.bodyBytes = body.size();
        ::shutdown(stream.socket(), SHUT_WR);
        drain(stream.socket());
    }
    if (_logRefusal)
        _logRefusal(refusal);
}

bool HttpServer::awaitRequest(socket_t sock) const
{
    return waitFor(sock, POLLIN, toMilliseconds(keep_alive_timeout_sec_, 0)) > 0;
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    // Known while it is served; closed however serving it ends.
    struct Connection {
        HttpServer &server;
        socket_t sock;
        Connection(HttpServer &server, socket_t sock) : server(server), sock(sock)
        {
            const std::lock_guard lock(server._mutex);
            server._open.insert(sock);
            socketServed = sock;
        }
        ~Connection()
        {
            socketServed = INVALID_SOCKET;
            {
                const std::lock_guard lock(server._mutex);
                server._open.erase(sock);
            }
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    } connection(*this, sock);

    bool served = false;
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && svr_sock_ != INVALID_SOCKET && awaitRequest(sock); --left) {
        CountedStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                             toMilliseconds(write_timeout_sec_, write_timeout_usec_), _limits);
        bool closedByClient = false;
        served = process_request(stream, left == 1, closedByClient, nullptr);
        if (const int status = stream.refusal(); status != 0) {
            refuseHead(stream, status);
            return false;
        }
        if (!served || closedByClient)
            break;
    }
    return served;
}

} // namespace brimble::content_server
