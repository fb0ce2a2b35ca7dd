#include "ContentServer.h"
#include "HttpMessage.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace brimble::content_server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 fileBlockBytes = 64 * 1024;
// What is read of a request past its limits before the connection closes, so that
// the answer is not cut off by a reset.
constexpr qint64 drainBytes = 64 * 1024;
constexpr std::chrono::milliseconds drainTime{1000};

std::mutex logMutex;

void logLine(const QByteArray &line)
{
    const QByteArray stamped =
        QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toUtf8() + ' ' + line + '\n';
    const std::lock_guard lock(logMutex);
    std::fwrite(stamped.constData(), 1, static_cast<size_t>(stamped.size()), stderr);
    std::fflush(stderr);
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString canonicalFolder(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QFileInfo(path).canonicalFilePath();
}

// The request target as sent, without its query: still percent-encoded, so that
// "%2e%2e" and "%2F" are judged as what they stand for, once, by safeRelativeSegments.
QByteArray rawPath(const httplib::Request &request)
{
    const QByteArray target = QByteArray::fromStdString(request.target);
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// The library's route pattern (a regular expression) that matches exactly this path.
std::string exactPattern(QByteArrayView path)
{
    return QString::fromLatin1(path).replace(u'.', QLatin1String("\\.")).toStdString();
}

// Waits until the socket is ready for `events`, at most `limit`.
bool waitFor(int fd, short events, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int result = ::poll(&ready, 1, static_cast<int>(std::min<qint64>(left.count(), INT_MAX)));
        if (result > 0)
            return true;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

QByteArray addressText(const sockaddr_storage &address, int &port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        port = ntohs(v6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return text;
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return text;
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    port = ntohs(v4.sin_port);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
}

// What the log line of one connection tells.
struct Exchange {
    QByteArray peer;
    QByteArray method = "-";
    QByteArray path = "-";
    int status = 0;
    qint64 bodyLength = 0; // promised
    qint64 bodySent = 0;   // of a streamed file, as taken by the socket
    bool streamed = false;
    QByteArray note;
};

// The exchange on this worker thread (handlers run on the thread that reads the request).
thread_local Exchange *currentExchange = nullptr;
// Set while the accepting thread turns a connection away.
thread_local bool refusingConnection = false;

// The client's connection as the HTTP library reads and writes it, with the limits of
// the request: it must arrive whole within the deadline, its head within maxHeadBytes
// and its body within maxBodyBytes (a longer declared body is refused before it is
// read, a longer chunked one by the library). A reader that takes nothing for writeStallLimit is
// dropped. The library asks for a byte at a time while it reads the head, so reads
// are buffered here.
class ClientStream final : public httplib::Stream {
public:
    enum class Limit { None, Deadline, HeadTooLarge, BodyTooLarge };

    ClientStream(int fd, const ServerLimits &limits)
        : _fd(fd), _limits(limits), _deadline(Clock::now() + limits.requestDeadline)
    {
    }

    bool is_readable() const override { return _next < _filled || waitFor(_fd, POLLIN, timeLeft()); }
    bool is_writable() const override { return waitFor(_fd, POLLOUT, _limits.writeStallLimit); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (_next == _filled && !fill())
            return -1;
        const qint64 count = std::min<qint64>(qint64(size), _filled - _next);
        std::memcpy(ptr, _buffer + _next, size_t(count));
        _next += count;
        return ssize_t(count);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        // A request past its limits gets the answer that names the limit (see
        // answerPlainly), not the library's plain 400.
        if (_limit != Limit::None && !_plainAnswer)
            return -1;
        if (!waitFor(_fd, POLLOUT, _limits.writeStallLimit))
            return -1;
        ssize_t sent = 0;
        do {
            sent = ::send(_fd, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ip = addressText(address, port).toStdString();
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            ip = addressText(address, port).toStdString();
    }

    socket_t socket() const override { return _fd; }

    qint64 received() const { return _received; }
    Limit limitHit() const { return _limit; }
    void allowPlainAnswer() { _plainAnswer = true; }

private:
    std::chrono::milliseconds timeLeft() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now());
    }

    bool fill()
    {
        const qint64 allowed = _headEnd < 0 ? _limits.maxHeadBytes : _headEnd + _limits.maxBodyBytes + 4096;
        const qint64 room = std::min<qint64>(allowed - _received, sizeof _buffer);
        if (room <= 0) {
            _limit = _headEnd < 0 ? Limit::HeadTooLarge : Limit::BodyTooLarge;
            return false;
        }
        if (!waitFor(_fd, POLLIN, timeLeft())) {
            _limit = Limit::Deadline;
            return false;
        }
        ssize_t count = 0;
        do {
            count = ::recv(_fd, _buffer, size_t(room), 0);
        } while (count < 0 && errno == EINTR);
        if (count <= 0)
            return false;
        _next = 0;
        _filled = count;
        for (qint64 i = 0; i < count && _headEnd < 0; ++i) {
            _lastFour = (_lastFour << 8) | quint8(_buffer[i]);
            if (_lastFour == 0x0d0a0d0a) // "\r\n\r\n"
                _headEnd = _received + i + 1;
        }
        _received += count;
        return true;
    }

    const int _fd;
    const ServerLimits &_limits;
    const Clock::time_point _deadline;
    char _buffer[4096];
    qint64 _next = 0;
    qint64 _filled = 0;
    qint64 _received = 0;
    qint64 _headEnd = -1;
    quint32 _lastFour = 0;
    Limit _limit = Limit::None;
    bool _plainAnswer = false;
};

// A worker thread per connection, up to maxConnections at once; a connection past
// that is closed at once, as the accepting thread gets it.
class ConnectionQueue final : public httplib::TaskQueue {
public:
    ConnectionQueue(int maxConnections, std::atomic<int> &open)
        : _pool(size_t(maxConnections)), _max(maxConnections), _open(open)
    {
    }

    void enqueue(std::function<void()> fn) override
    {
        if (_open.load() >= _max) {
            refusingConnection = true;
            fn();
            refusingConnection = false;
            return;
        }
        ++_open;
        _pool.enqueue(std::move(fn));
    }

    void shutdown() override { _pool.shutdown(); }

private:
    httplib::ThreadPool _pool;
    const int _max;
    std::atomic<int> &_open;
};

} // namespace

class ContentServer::Service final : public httplib::Server {
public:
    Service(ServerOptions options, ServerLimits limits)
        : _options(std::move(options)), _limits(limits), _packRoot(canonicalFolder(_options.packRoot)),
          _mediaRoot(canonicalFolder(_options.mediaRoot))
    {
        new_task_queue = [this] { return new ConnectionQueue(_limits.maxConnections, _open); };
        set_payload_max_length(size_t(_limits.maxBodyBytes));
        set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
            return route(request, response);
        });
        // A body that is too large is refused before the client is asked to send it.
        set_expect_100_continue_handler([this](const httplib::Request &request, httplib::Response &response) {
            if (!bodyTooLarge(request))
                return 100;
            sendText(response, 413, "The request body is too large.\n");
            return 413;
        });
        Post(exactPattern(checkUpdatePath),
             [this](const httplib::Request &request, httplib::Response &response) {
                 checkUpdate(request, response);
             });
        Post(exactPattern(saveTokenPath),
             [this](const httplib::Request &request, httplib::Response &response) {
                 saveToken(request, response);
             });
        set_exception_handler([](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
            sendText(response, 500, "The request failed.\n");
        });
        set_logger([](const httplib::Request &request, const httplib::Response &response) {
            Exchange *exchange = currentExchange;
            if (!exchange)
                return;
            if (!request.method.empty())
                exchange->method = QByteArray::fromStdString(request.method);
            if (!request.target.empty())
                exchange->path = rawPath(request);
            exchange->status = response.status;
            if (request.method == "HEAD")
                exchange->bodyLength = 0;
            else
                exchange->bodyLength =
                    qint64(response.body.empty() ? response.content_length_ : response.body.size());
        });
    }

    // The accepted backlog that the library asks for is small; a class's computers
    // asking at once should wait in the queue, not be dropped.
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    static void sendText(httplib::Response &response, int status, const char *text)
    {
        response.status = status;
        response.set_content(text, "text/plain; charset=utf-8");
    }

    static void sendJson(httplib::Response &response, int status, const QJsonObject &object)
    {
        response.status = status;
        response.set_content(jsonBody(object).toStdString(), "application/json; charset=utf-8");
    }

    bool bodyTooLarge(const httplib::Request &request) const
    {
        return request.get_header_value<uint64_t>("Content-Length") > quint64(_limits.maxBodyBytes);
    }

    // Everything but the two form endpoints is answered here, before the library
    // reads a body or looks at a range.
    httplib::Server::HandlerResponse route(const httplib::Request &request, httplib::Response &response)
    {
        using Handled = httplib::Server::HandlerResponse;
        const QByteArray path = rawPath(request);
        if (bodyTooLarge(request)) {
            sendText(response, 413, "The request body is too large.\n");
            return Handled::Handled;
        }
        const bool packs = path.startsWith(packsPathPrefix);
        if (packs || path.startsWith(mediaPathPrefix)) {
            if (request.method != "GET" && request.method != "HEAD") {
                sendText(response, 405, "Use GET or HEAD.\n");
                response.set_header("Allow", "GET, HEAD");
            } else {
                serveFile(request, response, packs ? _packRoot : _mediaRoot,
                          path.mid((packs ? packsPathPrefix : mediaPathPrefix).size()));
            }
            return Handled::Handled;
        }
        if (path == checkUpdatePath || path == saveTokenPath) {
            if (request.method == "POST")
                return Handled::Unhandled;
            sendText(response, 405, "Use POST.\n");
            response.set_header("Allow", "POST");
            return Handled::Handled;
        }
        sendText(response, 404, "Not found.\n");
        return Handled::Handled;
    }

    void serveFile(const httplib::Request &request, httplib::Response &response, const QString &canonicalRoot,
                   const QByteArray &relativePath)
    {
        // Ranges are answered here: this version of the library neither clamps a
        // range to the file nor refuses one that starts past its end.
        const_cast<httplib::Request &>(request).ranges.clear();
        const std::optional<QStringList> segments = safeRelativeSegments(relativePath);
        if (!segments)
            return sendText(response, 400, "The path is not allowed.\n");
        const std::optional<QString> path = resolveInsideRoot(canonicalRoot, *segments);
        if (!path)
            return sendText(response, 404, "Not found.\n");
        auto file = std::make_shared<QFile>(*path);
        if (!file->open(QIODevice::ReadOnly))
            return sendText(response, 403, "The file cannot be read.\n");

        const qint64 size = file->size();
        RangeResult range;
        if (request.has_header("Range"))
            range = interpretRange(QByteArray::fromStdString(request.get_header_value("Range")), size);
        if (range.kind == RangeResult::Unsatisfiable) {
            sendText(response, 416, "The range is outside the file.\n");
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        qint64 first = 0;
        qint64 length = size;
        response.status = 200;
        if (range.kind == RangeResult::Partial) {
            response.status = 206;
            first = range.range.first;
            length = range.range.length();
            response.set_header("Content-Range", "bytes " + std::to_string(first) + '-' +
                                                     std::to_string(range.range.last) + '/' +
                                                     std::to_string(size));
        }
        response.set_header("Accept-Ranges", "bytes");
        response.set_header("Cache-Control", "no-cache");
        const std::string type = contentTypeForFile(*path).toStdString();
        if (length == 0)
            return response.set_content(std::string(), type);
        if (Exchange *exchange = currentExchange)
            exchange->streamed = true;
        // Read a block at a time as the socket takes it, so that a large file never
        // sits in memory and a slow reader slows the reading down.
        response.set_content_provider(
            size_t(length), type,
            [file, first](size_t offset, size_t wanted, httplib::DataSink &sink) {
                Exchange *exchange = currentExchange;
                QByteArray block;
                if (file->seek(first + qint64(offset)))
                    block = file->read(std::min<qint64>(fileBlockBytes, qint64(wanted)));
                if (block.isEmpty()) {
                    // The file shrank or failed under us; the promised length cannot be kept.
                    if (exchange)
                        exchange->note = "(file read failed)";
                    return false;
                }
                if (!sink.write(block.constData(), size_t(block.size())))
                    return false;
                if (exchange)
                    exchange->bodySent += block.size();
                return true;
            },
            [file](bool) { file->close(); });
    }

    void checkUpdate(const httplib::Request &, httplib::Response &response)
    {
        sendJson(response, 200, QJsonObject{{QStringLiteral("version"), _options.appVersion}});
    }

    void saveToken(const httplib::Request &request, httplib::Response &response)
    {
        const QHash<QString, QString> fields = parseFormBody(QByteArray::fromStdString(request.body));
        const QString token = fields.value(QStringLiteral("fcm_token")).trimmed();
        if (token.isEmpty()) {
            return sendJson(
                response, 400,
                QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                            {QStringLiteral("message"), QStringLiteral("fcm_token is required")}});
        }
        QJsonObject record{
            {QStringLiteral("received_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        for (const QString &name :
             {QStringLiteral("fcm_token"), QStringLiteral("device_name"), QStringLiteral("platform"),
              QStringLiteral("phone_no"), QStringLiteral("user_name")}) {
            record.insert(name, name == u"fcm_token" ? token : fields.value(name));
        }
        const QByteArray line = jsonBody(record) + '\n';
        bool written = false;
        QString error;
        {
            // One line at a time, whichever thread registers.
            const std::lock_guard lock(_tokensMutex);
            // The tokens address real devices: the file is readable by its owner only.
            QFile out(_options.tokensFile);
            written = out.open(QIODevice::WriteOnly | QIODevice::Append,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                      out.write(line) == line.size() && out.flush();
            error = out.errorString();
        }
        if (!written) {
            logLine("could not record a push token in " + _options.tokensFile.toUtf8() + ": " +
                    error.toUtf8());
            return sendJson(response, 500,
                            QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                        {QStringLiteral("message"), QStringLiteral("storage failed")}});
        }
        logLine("registered push token " + maskSecret(token).toUtf8() + " for device \"" +
                printablePath(fields.value(QStringLiteral("device_name")).toUtf8()) + "\" (" +
                printablePath(fields.value(QStringLiteral("platform")).toUtf8()) + ')');
        sendJson(response, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    }

    // One request per connection, read and answered within the limits, then logged.
    bool process_and_close_socket(socket_t sock) override
    {
        ClientStream stream(sock, _limits);
        Exchange exchange;
        int port = 0;
        std::string peer;
        stream.get_remote_ip_and_port(peer, port);
        exchange.peer = QByteArray::fromStdString(peer);
        if (refusingConnection) {
            logLine(exchange.peer + " refused: too many open connections");
            ::close(sock);
            return false;
        }

        currentExchange = &exchange;
        bool closed = false;
        bool answered = process_request(stream, true, closed, nullptr);
        currentExchange = nullptr;

        switch (stream.limitHit()) {
        case ClientStream::Limit::Deadline:
            answered = answerPlainly(stream, exchange, 408, "Request Timeout",
                                     "The request did not arrive in time.\n");
            break;
        case ClientStream::Limit::HeadTooLarge:
            answered = answerPlainly(stream, exchange, 431, "Request Header Fields Too Large",
                                     "The request head is too large.\n");
            break;
        case ClientStream::Limit::BodyTooLarge:
            answered =
                answerPlainly(stream, exchange, 413, "Content Too Large", "The request body is too large.\n");
            break;
        case ClientStream::Limit::None:
            break;
        }
        if (exchange.status != 0) {
            const qint64 sent = exchange.streamed ? exchange.bodySent : answered ? exchange.bodyLength : 0;
            QByteArray line = exchange.peer + ' ' + exchange.method + ' ' + printablePath(exchange.path) +
                              ' ' + QByteArray::number(exchange.status) + ' ' + QByteArray::number(sent);
            if (exchange.note.isEmpty() && (!answered || sent < exchange.bodyLength))
                exchange.note = "(client gone)";
            if (!exchange.note.isEmpty())
                line += ' ' + exchange.note;
            logLine(line);
        } else if (stream.received() > 0) {
            logLine(exchange.peer + " closed before the request was complete");
        }

        closeGracefully(sock);
        --_open;
        return answered;
    }

    // The answer to a request that broke a limit before it was read whole; true once sent.
    static bool answerPlainly(ClientStream &stream, Exchange &exchange, int status, const char *reason,
                              const char *text)
    {
        const std::string body = text;
        const std::string head =
            "HTTP/1.1 " + std::to_string(status) + ' ' + reason +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
        const std::string message = head + body;
        stream.allowPlainAnswer();
        size_t offset = 0;
        while (offset < message.size()) {
            const ssize_t sent = stream.write(message.data() + offset, message.size() - offset);
            if (sent <= 0)
                break;
            offset += size_t(sent);
        }
        exchange.status = status;
        exchange.bodyLength = qint64(body.size());
        exchange.streamed = false;
        return offset == message.size();
    }

    // Ends the sending side, then reads what the client still sends (a little, for a
    // short while) before closing: closing with unread bytes would reset the
    // connection and could cut off the answer on its way.
    static void closeGracefully(int sock)
    {
        ::shutdown(sock, SHUT_WR);
        const auto end = Clock::now() + drainTime;
        char sink[4096];
        qint64 drained = 0;
        while (drained < drainBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (!waitFor(sock, POLLIN, left))
                break;
            const ssize_t count = ::recv(sock, sink, sizeof sink, 0);
            if (count <= 0)
                break;
            drained += count;
        }
        ::close(sock);
    }

    const ServerOptions _options;
    const ServerLimits _limits;
    const QString _packRoot;
    const QString _mediaRoot;
    std::mutex _tokensMutex;
    std::atomic<int> _open{0};
};

ContentServer::ContentServer(ServerOptions options, ServerLimits limits)
    : _service(std::make_unique<Service>(std::move(options), limits))
{
}

ContentServer::~ContentServer() = default;

bool ContentServer::bind(const QString &address, quint16 port)
{
    const std::string host = address.toStdString();
    errno = 0;
    int bound = -1;
    if (port == 0)
        bound = _service->bind_to_any_port(host);
    else if (_service->bind_to_port(host, port))
        bound = port;
    if (bound <= 0) {
        _error = QString::fromLocal8Bit(errno != 0 ? std::strerror(errno) : "the address cannot be used");
        return false;
    }
    _service->widenBacklog();
    _port = quint16(bound);
    return true;
}

bool ContentServer::run()
{
    return _service->listen_after_bind();
}

void ContentServer::stop()
{
    _service->stop();
}

} // namespace brimble::content_server
