#include "ContentServer.h"
#include "ConnectionRoom.h"
#include "HttpMessage.h"
#include "NoticeHub.h"
#include "TokenStore.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace brimble::content_server {

namespace {

constexpr qint64 fileBlockBytes = 64 * 1024;
// What is read of a request past its limits before the connection closes, so that
// the answer is not cut off by a reset.
constexpr qint64 drainBytes = 64 * 1024;
constexpr std::chrono::milliseconds drainTime{1000};

std::mutex logMutex;

void logToStandardError(QByteArrayView line)
{
    const QByteArray stamped = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toUtf8() +
                               ' ' + line.toByteArray() + '\n';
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

// What the log line of one connection tells.
struct Exchange {
    QByteArray peer;
    QByteArray client; // the key of per-client limits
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

// The client's connection as the HTTP library reads and writes it, with the limits of
// the request. Its head has arrived already (read by the connection room, and handed
// over as `received`), unless it outgrew maxHeadBytes; its body must arrive within
// bodyDeadline and maxBodyBytes (a longer declared body is refused before it is read, a
// longer chunked one by the library). A reader that takes nothing for writeStallLimit
// is dropped. The library asks for a byte at a time while it reads the head, so reads
// are buffered here.
class ClientStream final : public httplib::Stream {
public:
    enum class Limit { None, Deadline, HeadTooLarge, BodyTooLarge };

    ClientStream(int fd, const ServerLimits &limits, QByteArray received)
        : _fd(fd), _limits(limits), _deadline(Clock::now() + limits.bodyDeadline),
          _handedOver(std::move(received))
    {
        _head.add(_handedOver.constData(), _handedOver.size());
        _received = _handedOver.size();
    }

    bool is_readable() const override
    {
        return _handedOverRead < _handedOver.size() || _next < _filled || waitFor(_fd, POLLIN, timeLeft());
    }
    bool is_writable() const override { return waitFor(_fd, POLLOUT, _limits.writeStallLimit); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (_handedOverRead < _handedOver.size()) {
            const qint64 count = std::min<qint64>(qint64(size), _handedOver.size() - _handedOverRead);
            std::memcpy(ptr, _handedOver.constData() + _handedOverRead, size_t(count));
            _handedOverRead += count;
            return ssize_t(count);
        }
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
        ip = peerAddressOf(_fd).text.toStdString();
        port = 0;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        ip.clear();
        port = 0;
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
        const qint64 allowed =
            _head.complete() ? _head.end() + _limits.maxBodyBytes + 4096 : qint64(_limits.maxHeadBytes);
        const qint64 room = std::min<qint64>(allowed - _received, sizeof _buffer);
        if (room <= 0) {
            _limit = _head.complete() ? Limit::BodyTooLarge : Limit::HeadTooLarge;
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
        _head.add(_buffer, count);
        _received += count;
        return true;
    }

    const int _fd;
    const ServerLimits &_limits;
    const Clock::time_point _deadline;
    const QByteArray _handedOver;
    qint64 _handedOverRead = 0;
    char _buffer[4096];
    qint64 _next = 0;
    qint64 _filled = 0;
    qint64 _received = 0;
    HeadScanner _head;
    Limit _limit = Limit::None;
    bool _plainAnswer = false;
};

// The library's accepting thread hands each connection over at once (see
// process_and_close_socket): the connection room and its workers take it from there.
class HandOver final : public httplib::TaskQueue {
public:
    explicit HandOver(ConnectionRoom &room) : _room(room) { _room.start(); }

    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { _room.stop(); }

private:
    ConnectionRoom &_room;
};

} // namespace

class ContentServer::Service final : public httplib::Server {
public:
    Service(ServerOptions options, ServerLimits limits)
        : _options(std::move(options)), _limits(limits), _packRoot(canonicalFolder(_options.packRoot)),
          _mediaRoot(canonicalFolder(_options.mediaRoot)),
          _room(
              _limits, [this](Arrival &arrival) { serve(arrival); },
              [this](const QByteArray &line) { log(line); }),
          _tokens(_options.tokensFile, _limits.maxTokensFileBytes,
                  [this](const QByteArray &line) { log(line); }),
          _registrations(_limits.registrationBurst, _limits.registrationInterval),
          _notices(
              _options.noticesFile, _options.adminSecret, noticeLimits(_options),
              [this](const QByteArray &line) { log(line); }, tokenCheck())
    {
        if (!_options.tokensFile.isEmpty())
            _tokens.load();
        _notices.load();
        _notices.addRoutes(*this);
        new_task_queue = [this] { return new HandOver(_room); };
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

    ~Service() override
    {
        _notices.shutdown();
        _room.stop();
    }

    void stopServing()
    {
        _notices.shutdown();
        stop();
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
        if (const std::optional<bool> notices = _notices.route(request.method, path, response))
            return *notices ? Handled::Unhandled : Handled::Handled;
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
        struct stat info {};
        if (!file->open(QIODevice::ReadOnly) || ::fstat(file->handle(), &info) != 0)
            return sendText(response, 403, "The file cannot be read.\n");

        // Validators of the file as opened, so that a download can continue (If-Range)
        // only on the same bytes.
        const qint64 size = qint64(info.st_size);
        const QByteArray etag = entityTag(quint64(info.st_ino), size,
                                          qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
        const qint64 modified = qint64(info.st_mtim.tv_sec);
        response.set_header("ETag", etag.toStdString());
        response.set_header("Last-Modified", httpDate(modified).toStdString());

        RangeResult range;
        bool ranged = request.has_header("Range");
        if (ranged && request.has_header("If-Range"))
            ranged = ifRangeMatches(QByteArray::fromStdString(request.get_header_value("If-Range")), etag,
                                    modified, qint64(std::time(nullptr)));
        if (ranged)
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

    static void sendError(httplib::Response &response, int status, const QString &message)
    {
        sendJson(response, status,
                 QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                             {QStringLiteral("message"), message}});
    }

    void saveToken(const httplib::Request &request, httplib::Response &response)
    {
        const Exchange *exchange = currentExchange;
        const std::chrono::milliseconds wait =
            _registrations.take(exchange ? exchange->client : QByteArray());
        if (wait.count() > 0) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            response.set_header("Retry-After", std::to_string(seconds));
            return sendError(response, 429,
                             QStringLiteral("too many registrations from this address; try again "
                                            "in %1 s")
                                 .arg(seconds));
        }
        const QHash<QString, QString> fields = parseFormBody(QByteArray::fromStdString(request.body));
        const QString token = fields.value(QStringLiteral("fcm_token")).trimmed();
        if (token.isEmpty())
            return sendError(response, 400, QStringLiteral("fcm_token is required"));
        if (token.size() > _limits.maxTokenChars)
            return sendError(
                response, 400,
                QStringLiteral("fcm_token is longer than %1 characters").arg(_limits.maxTokenChars));
        QJsonObject record{
            {QStringLiteral("received_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        for (const QString &name :
             {QStringLiteral("fcm_token"), QStringLiteral("device_name"), QStringLiteral("platform"),
              QStringLiteral("phone_no"), QStringLiteral("user_name")}) {
            const QString value = name == u"fcm_token" ? token : fields.value(name);
            if (value.size() > _limits.maxFieldChars && name != u"fcm_token")
                return sendError(
                    response, 400,
                    QStringLiteral("%1 is longer than %2 characters").arg(name).arg(_limits.maxFieldChars));
            record.insert(name, value);
        }
        const QString error = _tokens.record(token, jsonBody(record));
        if (!error.isEmpty()) {
            log("could not record a push token in " + _options.tokensFile.toUtf8() + ": " + error.toUtf8());
            return sendError(response, 500, QStringLiteral("storage failed"));
        }
        log("registered push token " + maskSecret(token).toUtf8() + " for device \"" +
            printablePath(fields.value(QStringLiteral("device_name")).toUtf8()) + "\" (" +
            printablePath(fields.value(QStringLiteral("platform")).toUtf8()) + ')');
        sendJson(response, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    }

    // The library's accepting thread calls this for each connection it accepts (through
    // HandOver): the room waits for its request.
    bool process_and_close_socket(socket_t sock) override
    {
        _room.arrive(sock);
        return true;
    }

public:
    // Reads one connection's request head on the calling thread, then serves it.
    void serveDirectly(int fd)
    {
        Arrival arrival{fd, peerAddressOf(fd), {}};
        HeadScanner head;
        const auto deadline = Clock::now() + _limits.headDeadline;
        char chunk[4096];
        while (!head.complete() && arrival.received.size() < _limits.maxHeadBytes) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!waitFor(fd, POLLIN, left)) {
                const QByteArrayView text = "The request did not arrive in time.\n";
                const bool answered = answerAndClose(fd, 408, "Request Timeout", text);
                log(arrival.peer.text + " - - 408 " + QByteArray::number(answered ? text.size() : 0));
                return;
            }
            const qsizetype room =
                std::min<qsizetype>(_limits.maxHeadBytes - arrival.received.size(), sizeof chunk);
            ssize_t count = 0;
            do {
                count = ::recv(fd, chunk, size_t(room), 0);
            } while (count < 0 && errno == EINTR);
            if (count <= 0) {
                if (!arrival.received.isEmpty())
                    log(arrival.peer.text + " closed before the request was complete");
                ::close(fd);
                return;
            }
            arrival.received.append(chunk, count);
            head.add(chunk, count);
        }
        serve(arrival);
    }

private:
    // One request per connection, read and answered within the limits, then logged; on a
    // worker, once the request's head has arrived.
    void serve(Arrival &arrival)
    {
        const int sock = arrival.fd;
        ClientStream stream(sock, _limits, std::move(arrival.received));
        Exchange exchange;
        exchange.peer = arrival.peer.text;
        exchange.client = arrival.peer.client;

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
            log(line);
        } else if (stream.received() > 0) {
            log(exchange.peer + " closed before the request was complete");
        }

        closeGracefully(sock);
    }

    void log(const QByteArray &line) const
    {
        if (_options.log)
            _options.log(line);
        else
            logToStandardError(line);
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

    static NoticeLimits noticeLimits(const ServerOptions &options)
    {
        NoticeLimits limits;
        limits.maxStreams = options.maxNoticeStreams;
        return limits;
    }

    NoticeHub::TokenCheck tokenCheck()
    {
        if (_options.tokensFile.isEmpty())
            return {};
        return [this](const QString &token) { return _tokens.contains(token); };
    }

    const ServerOptions _options;
    const ServerLimits _limits;
    const QString _packRoot;
    const QString _mediaRoot;
    ConnectionRoom _room;
    TokenStore _tokens;
    RateLimiter _registrations;
    NoticeHub _notices;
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
    _service->stopServing();
}

void ContentServer::serveConnection(int fd)
{
    _service->serveDirectly(fd);
}

} // namespace brimble::content_server
