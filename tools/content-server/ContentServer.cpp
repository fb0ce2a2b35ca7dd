#include "ContentServer.h"
#include "ConnectionPool.h"
#include "HttpMessage.h"
#include "HttpServer.h"
#include "NoticeHub.h"
#include "StateFile.h"
#include "TokenStore.h"

#include <httplib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

namespace brimble::content_server {

namespace {

constexpr qint64 fileBlockBytes = 64 * 1024;
constexpr int ipv6PrefixBytes = 8; // a client's IPv6 addresses share their /64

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
    return QRegularExpression::escape(QString::fromLatin1(path)).toStdString();
}

// The key that a client's limits are counted under: its IPv4 address, or the /64
// prefix of its IPv6 address (one machine may hold a whole /64).
QByteArray clientKey(const QByteArray &address)
{
    const QHostAddress host(QString::fromLatin1(address));
    bool mapped = false;
    const quint32 v4 = host.toIPv4Address(&mapped);
    if (mapped)
        return QHostAddress(v4).toString().toLatin1();
    if (host.protocol() != QAbstractSocket::IPv6Protocol)
        return address.isEmpty() ? QByteArray("unknown") : address;
    Q_IPV6ADDR prefix = host.toIPv6Address();
    std::fill(std::begin(prefix.c) + ipv6PrefixBytes, std::end(prefix.c), quint8(0));
    return QHostAddress(prefix).toString().toLatin1() + "/64";
}

// What the log line of one connection tells.
struct Exchange {
    QByteArray peer = "unknown";
    QByteArray client; // the key of per-client limits; empty until the request is in
    QByteArray method = "-";
    QByteArray path = "-";
    int status = 0;
    qint64 bodyLength = 0; // promised
    qint64 bodySent = 0;   // as taken by the socket, when `counted`
    bool counted = false;  // the answer's body went through one of our content providers
    bool released = false; // its share of the client's limit ended early (a notice stream)
    QByteArray note;
};

// The exchange of the connection that this pool thread serves.
thread_local Exchange *currentExchange = nullptr;

// Answers with `body`, written by a content provider with our own Content-Length: the
// library then sends it as it is (it would otherwise cut even a text answer to the
// request's Range).
void answer(httplib::Response &response, int status, const char *type, QByteArray body)
{
    response.status = status;
    response.set_header("Content-Length", std::to_string(body.size()));
    if (Exchange *exchange = currentExchange)
        exchange->counted = true;
    auto shared = std::make_shared<const QByteArray>(std::move(body));
    response.set_content_provider(type, [shared](size_t offset, httplib::DataSink &sink) {
        const qint64 left = shared->size() - qint64(offset);
        if (left > 0) {
            if (!sink.write(shared->constData() + offset, size_t(left)))
                return false;
            if (Exchange *exchange = currentExchange)
                exchange->bodySent += left;
        }
        sink.done();
        return true;
    });
}

void sendText(httplib::Response &response, int status, const char *text)
{
    answer(response, status, "text/plain; charset=utf-8", QByteArray(text));
}

void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    answer(response, status, "application/json; charset=utf-8", jsonBody(object));
}

void sendError(httplib::Response &response, int status, const QString &message)
{
    sendJson(response, status,
             QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                         {QStringLiteral("message"), message}});
}

// A file being sent and the one block of it in memory at a time (made as the first
// is read, freed with the answer).
struct FileBlocks {
    std::shared_ptr<QFile> file;
    std::unique_ptr<char[]> block;
};

// Reads a block of the file from `offset` into the sink; false when the file fails or
// shrank under the answer (the promised length cannot be kept) or the client is gone.
bool sendBlock(FileBlocks &blocks, qint64 offset, qint64 wanted, httplib::DataSink &sink)
{
    Exchange *exchange = currentExchange;
    qint64 count = -1;
    if (!blocks.block)
        blocks.block = std::make_unique_for_overwrite<char[]>(size_t(fileBlockBytes));
    if (blocks.file->seek(offset))
        count = blocks.file->read(blocks.block.get(), std::min<qint64>(fileBlockBytes, wanted));
    if (count <= 0) {
        if (exchange)
            exchange->note = "(file read failed)";
        return false;
    }
    if (!sink.write(blocks.block.get(), size_t(count)))
        return false;
    if (exchange && exchange->counted)
        exchange->bodySent += count;
    return true;
}

} // namespace

class ContentServer::Service {
public:
    Service(ServerOptions options, ServerLimits limits)
        : _options(std::move(options)), _limits(limits), _packRoot(canonicalFolder(_options.packRoot)),
          _mediaRoot(canonicalFolder(_options.mediaRoot)),
          _tokens(_options.tokensFile, _limits.maxTokensFileBytes, _limits.maxTokensPerClient,
                  [this](const QByteArray &line) { log(line); }),
          _registrations(_limits.registrationBurst, _limits.registrationInterval),
          _notices(
              _options.noticesFile, _options.adminSecret, noticeLimits(_options, _limits),
              [this](const QByteArray &line) { log(line); }, registry(), clientOfRequest,
              _options.noticeSigner),
          _http(HeadLimits{_limits.maxHeaderFields, _limits.maxHeadBytes}, noteRefusedHead)
    {
        for (const QString &stateFile : {_options.tokensFile, _options.noticesFile})
            removeLeftovers(stateFile);
        if (!_options.tokensFile.isEmpty())
            _tokens.load();
        _notices.load();
        configureConnections();
        configureRoutes();
        _notices.setStreamHooks({[](const httplib::Request &) { return int(HttpServer::servingSocket()); },
                                 [this] { streamOpened(); }});
        _notices.addRoutes(_http);
    }

    ~Service() { _notices.shutdown(); }

    void addGetRoute(QByteArrayView path, RouteHandler handler)
    {
        _extraPaths.insert(path.toByteArray());
        _http.Get(exactPattern(path), std::move(handler));
    }

    int bind(const std::string &host, quint16 port)
    {
        const int bound = port == 0                        ? _http.bind_to_any_port(host)
                          : _http.bind_to_port(host, port) ? port
                                                           : -1;
        // The library's accept backlog is small; a class's computers asking at once
        // should wait in it, not be turned away.
        if (bound > 0 && _listening >= 0)
            ::listen(_listening, SOMAXCONN);
        return bound;
    }

    bool run() { return _http.listen_after_bind(); }
    void stop()
    {
        _stopRequested = true;
        _notices.shutdown();
        // Before the library listens, stopping is left to it (see new_task_queue).
        if (_http.is_running())
            stopListening();
    }
    void closeConnections() { _http.closeConnections(); }

private:
    // One request per connection, a pool thread each (see ConnectionPool), within the
    // limits' time-outs; past the payload limit, the library refuses the body.
    void configureConnections()
    {
        using std::chrono::duration_cast;
        using std::chrono::seconds;
        _http.set_keep_alive_max_count(1);
        _http.set_keep_alive_timeout(
            std::max<time_t>(1, std::chrono::ceil<seconds>(_limits.readTimeout).count()));
        _http.set_read_timeout(_limits.readTimeout);
        _http.set_write_timeout(_limits.writeStallLimit);
        _http.set_payload_max_length(size_t(_limits.maxBodyBytes));
        _http.set_socket_options([this](socket_t sock) {
            httplib::default_socket_options(sock);
            _listening = sock;
        });
        _http.new_task_queue = [this] {
            // The library is listening now: a stop that came before ends it at once.
            if (_stopRequested)
                stopListening();
            return new ConnectionPool(size_t(_limits.maxConnections),
                                      [this](const std::function<void()> &task) { serve(task); });
        };
        _http.set_logger([](const httplib::Request &request, const httplib::Response &response) {
            if (Exchange *exchange = currentExchange)
                noteAnswer(*exchange, request, response);
        });
        _http.set_exception_handler(
            [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
                sendText(response, 500, "The request failed.\n");
            });
    }

    void configureRoutes()
    {
        _http.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
            return route(request, response);
        });
        // A body that is too large is refused before the client is asked to send it.
        _http.set_expect_100_continue_handler(
            [this](const httplib::Request &request, httplib::Response &response) {
                if (!bodyTooLarge(request))
                    return 100;
                refuseBodyTooLarge(request, response);
                return 413;
            });
        _http.Post(exactPattern(checkUpdatePath),
                   [this](const httplib::Request &, httplib::Response &response) {
                       sendJson(response, 200, QJsonObject{{QStringLiteral("version"), _options.appVersion}});
                   });
        _http.Post(exactPattern(saveTokenPath),
                   [this](const httplib::Request &request, httplib::Response &response) {
                       saveToken(request, response);
                   });
    }

    // What the log line tells of the answer, once the library has sent it.
    static void noteAnswer(Exchange &exchange, const httplib::Request &request,
                           const httplib::Response &response)
    {
        if (!request.method.empty())
            exchange.method = QByteArray::fromStdString(request.method);
        if (!request.target.empty())
            exchange.path = rawPath(request);
        exchange.status = response.status;
        if (request.method == "HEAD")
            exchange.bodyLength = 0;
        else if (response.has_header("Content-Length"))
            exchange.bodyLength = qint64(response.get_header_value<uint64_t>("Content-Length"));
        else
            exchange.bodyLength = qint64(response.body.size());
        if (request.method == "HEAD")
            exchange.counted = false;
    }

    // Serves one connection on its pool thread, then logs it and ends its share of the
    // client's limit.
    void serve(const std::function<void()> &task)
    {
        Exchange exchange;
        currentExchange = &exchange;
        task();
        currentExchange = nullptr;
        if (exchange.status == 0 && exchange.client.isEmpty())
            return; // closed or timed out before a request arrived
        const qint64 sent = exchange.counted ? exchange.bodySent : exchange.bodyLength;
        QByteArray line = exchange.peer + ' ' + exchange.method + ' ' + printablePath(exchange.path) + ' ' +
                          (exchange.status ? QByteArray::number(exchange.status) : QByteArray("-")) + ' ' +
                          QByteArray::number(sent);
        if (exchange.note.isEmpty() && (exchange.status == 0 || sent < exchange.bodyLength))
            exchange.note = "(client gone)";
        if (!exchange.note.isEmpty())
            line += ' ' + exchange.note;
        log(line);
        if (!exchange.client.isEmpty() && !exchange.released) {
            const std::lock_guard lock(_perClientMutex);
            if (--_perClient[exchange.client] <= 0)
                _perClient.remove(exchange.client);
        }
    }

    // Counts the request against its client's limit; false when the client is at it.
    bool admit(Exchange &exchange, const httplib::Request &request)
    {
        exchange.peer = request.remote_addr.empty() ? QByteArray("unknown")
                                                    : QByteArray::fromStdString(request.remote_addr);
        exchange.method = QByteArray::fromStdString(request.method);
        exchange.path = rawPath(request);
        const QByteArray client = clientKey(exchange.peer);
        const std::lock_guard lock(_perClientMutex);
        int &count = _perClient[client];
        if (count >= _limits.maxPerAddress) {
            if (count == 0)
                _perClient.remove(client);
            return false;
        }
        ++count;
        exchange.client = client;
        return true;
    }

    bool bodyTooLarge(const httplib::Request &request) const
    {
        return request.get_header_value<uint64_t>("Content-Length") > quint64(_limits.maxBodyBytes);
    }

    // 413; on the notice paths in their JSON, which names the bound.
    void refuseBodyTooLarge(const httplib::Request &request, httplib::Response &response) const
    {
        if (isNoticePath(rawPath(request)))
            sendNoticeError(
                response, 413, QStringLiteral("too_large"),
                QStringLiteral("the request body is longer than %1 bytes").arg(_limits.maxBodyBytes));
        else
            sendText(response, 413, "The request body is too large.\n");
    }

    // Everything but the form endpoints and the added routes is answered here, before
    // the library reads a body or looks at a range.
    httplib::Server::HandlerResponse route(const httplib::Request &request, httplib::Response &response)
    {
        using Handled = httplib::Server::HandlerResponse;
        const QByteArray path = rawPath(request);
        if (Exchange *exchange = currentExchange; exchange && !admit(*exchange, request)) {
            if (isNoticePath(path))
                sendNoticeError(
                    response, 503, QStringLiteral("busy"),
                    QStringLiteral("too many requests from this address at once; try again shortly"));
            else
                sendText(response, 503, "Too many requests from this address at once; try again shortly.\n");
            response.set_header("Retry-After", "5");
            return Handled::Handled;
        }
        if (bodyTooLarge(request)) {
            refuseBodyTooLarge(request, response);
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
        const bool added = _extraPaths.contains(path);
        if (added || path == checkUpdatePath || path == saveTokenPath) {
            const bool allowed =
                added ? request.method == "GET" || request.method == "HEAD" : request.method == "POST";
            if (allowed)
                return Handled::Unhandled;
            sendText(response, 405, added ? "Use GET or HEAD.\n" : "Use POST.\n");
            response.set_header("Allow", added ? "GET, HEAD" : "POST");
            return Handled::Handled;
        }
        sendText(response, 404, "Not found.\n");
        return Handled::Handled;
    }

    struct OpenFile {
        std::shared_ptr<QFile> file;
        qint64 size = 0;
        QByteArray etag;
        qint64 modified = 0;
    };

    // The file named by the request path below the root, with its validators as opened
    // (so that a download continues, If-Range, only on the same bytes); nothing after
    // answering why not.
    static std::optional<OpenFile> openFile(httplib::Response &response, const QString &canonicalRoot,
                                            const QByteArray &relativePath)
    {
        const std::optional<QStringList> segments = safeRelativeSegments(relativePath);
        if (!segments) {
            sendText(response, 400, "The path is not allowed.\n");
            return {};
        }
        const std::optional<QString> path = resolveInsideRoot(canonicalRoot, *segments);
        if (!path) {
            sendText(response, 404, "Not found.\n");
            return {};
        }
        OpenFile open;
        open.file = std::make_shared<QFile>(*path);
        struct stat info {};
        // Unbuffered: blocks are read straight into the answer's own block.
        if (!open.file->open(QIODevice::ReadOnly | QIODevice::Unbuffered) ||
            ::fstat(open.file->handle(), &info) != 0) {
            sendText(response, 403, "The file cannot be read.\n");
            return {};
        }
        open.size = qint64(info.st_size);
        open.etag = entityTag(quint64(info.st_ino), open.size,
                              qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
        open.modified = qint64(info.st_mtim.tv_sec);
        return open;
    }

    // Byte ranges are answered here: this version of the library neither clamps a range
    // to the file nor refuses one that starts past its end, and its multipart answers
    // to several ranges misstate the file's length. So the answer (the whole file or a
    // single range) goes out through a content provider with our own Content-Length,
    // which the library sends as it is, and several ranges in one request are refused
    // (416): the client asks again for one range or the whole file.
    void serveFile(const httplib::Request &request, httplib::Response &response, const QString &canonicalRoot,
                   const QByteArray &relativePath)
    {
        std::optional<OpenFile> open = openFile(response, canonicalRoot, relativePath);
        if (!open)
            return;
        const qint64 size = open->size;
        response.set_header("ETag", open->etag.toStdString());
        response.set_header("Last-Modified", httpDate(open->modified).toStdString());
        response.set_header("Accept-Ranges", "bytes");
        response.set_header("Cache-Control", "no-cache");

        bool ranged = request.has_header("Range");
        if (ranged && request.has_header("If-Range"))
            ranged = ifRangeMatches(QByteArray::fromStdString(request.get_header_value("If-Range")),
                                    open->etag, open->modified, qint64(std::time(nullptr)));
        RangeResult range;
        if (ranged)
            range = interpretRange(QByteArray::fromStdString(request.get_header_value("Range")), size);
        if (range.kind == RangeResult::Unsatisfiable || request.ranges.size() > 1) {
            sendText(response, 416,
                     request.ranges.size() > 1 ? "Ask for one range at a time.\n"
                                               : "The range is outside the file.\n");
            response.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        streamFile(response, *open, contentTypeForFile(open->file->fileName()).toStdString(), range);
    }

    static void streamFile(httplib::Response &response, const OpenFile &open, const std::string &type,
                           const RangeResult &range)
    {
        qint64 first = 0;
        qint64 length = open.size;
        response.status = 200;
        if (range.kind == RangeResult::Partial) {
            response.status = 206;
            first = range.range.first;
            length = range.range.length();
            response.set_header("Content-Range", "bytes " + std::to_string(first) + '-' +
                                                     std::to_string(range.range.last) + '/' +
                                                     std::to_string(open.size));
        }
        response.set_header("Content-Length", std::to_string(length));
        if (Exchange *exchange = currentExchange)
            exchange->counted = true;
        // Read a block at a time as the socket takes it, so that a large file never sits
        // in memory and a slow reader slows the reading down.
        auto blocks = std::make_shared<FileBlocks>(FileBlocks{open.file, nullptr});
        response.set_content_provider(
            type,
            [blocks, first, length](size_t offset, httplib::DataSink &sink) {
                if (qint64(offset) >= length) {
                    sink.done();
                    return true;
                }
                return sendBlock(*blocks, first + qint64(offset), length - qint64(offset), sink);
            },
            [blocks](bool) {
                blocks->file->close();
                blocks->block.reset();
            });
    }

    void saveToken(const httplib::Request &request, httplib::Response &response)
    {
        const Exchange *exchange = currentExchange;
        const std::chrono::milliseconds wait =
            _registrations.take(exchange ? exchange->client : QByteArray());
        if (wait.count() > 0) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            sendError(
                response, 429,
                QStringLiteral("too many registrations from this address; try again in %1 s").arg(seconds));
            response.set_header("Retry-After", std::to_string(seconds));
            return;
        }
        const QHash<QString, QString> fields = parseFormBody(QByteArray::fromStdString(request.body));
        const QString token = fields.value(QStringLiteral("fcm_token")).trimmed();
        if (token.isEmpty())
            return sendError(response, 400, QStringLiteral("fcm_token is required"));
        if (token.size() > _limits.maxTokenChars)
            return sendError(
                response, 400,
                QStringLiteral("fcm_token is longer than %1 characters").arg(_limits.maxTokenChars));
        QJsonObject registration{
            {QStringLiteral("received_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
        for (const QString &name :
             {QStringLiteral("fcm_token"), QStringLiteral("device_name"), QStringLiteral("platform"),
              QStringLiteral("phone_no"), QStringLiteral("user_name")}) {
            const QString value = name == u"fcm_token" ? token : fields.value(name);
            if (value.size() > _limits.maxFieldChars && name != u"fcm_token")
                return sendError(
                    response, 400,
                    QStringLiteral("%1 is longer than %2 characters").arg(name).arg(_limits.maxFieldChars));
            registration.insert(name, value);
        }
        // The machine's class (optional), which notices may be sent to.
        const QString group = fields.value(QStringLiteral("class")).trimmed();
        if (group.size() > _limits.maxClassChars)
            return sendError(response, 400,
                             QStringLiteral("class is longer than %1 characters").arg(_limits.maxClassChars));
        if (!group.isEmpty())
            registration.insert(QStringLiteral("class"), group);
        QStringList madeRoom;
        const QString error =
            _tokens.record(registration, exchange ? exchange->client : QByteArray(), &madeRoom);
        if (!error.isEmpty()) {
            log("could not record a push token in " + _options.tokensFile.toUtf8() + ": " + error.toUtf8());
            return sendError(response, 500, QStringLiteral("storage failed"));
        }
        _notices.classChanged(token, group);
        forgetDevices(madeRoom);
        log("registered push token " + maskSecret(token).toUtf8() + " for device \"" +
            printablePath(fields.value(QStringLiteral("device_name")).toUtf8()) + "\" (" +
            printablePath(fields.value(QStringLiteral("platform")).toUtf8()) + ')' +
            (group.isEmpty() ? QByteArray() : " in class \"" + printablePath(group.toUtf8()) + '"'));
        sendJson(response, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    }

    // The device records of tokens no longer registered go with them.
    void forgetDevices(const QStringList &tokens) { Q_UNUSED(tokens); }

    // A refused request head, as the log line of its connection tells it.
    static void noteRefusedHead(const HeadRefusal &refusal)
    {
        Exchange *exchange = currentExchange;
        if (!exchange)
            return;
        if (!refusal.peer.isEmpty())
            exchange->peer = refusal.peer;
        exchange->status = refusal.status;
        exchange->bodyLength = exchange->bodySent = refusal.bodyBytes;
        exchange->counted = true;
        exchange->note = "(request head past its bounds)";
    }

    // Temporary files that replacements of a state file left when the server was killed.
    void removeLeftovers(const QString &stateFile) const
    {
        if (stateFile.isEmpty())
            return;
        QStringList errors;
        if (const int removed = removeLeftoverTemporaryFiles(stateFile, &errors); removed > 0)
            log("removed " + QByteArray::number(removed) +
                (removed == 1 ? " temporary file" : " temporary files") + " beside " + stateFile.toUtf8() +
                " that an earlier run left unfinished");
        for (const QString &error : std::as_const(errors))
            log("cannot remove a temporary file an earlier run left: " + error.toUtf8());
    }

    void stopListening()
    {
        if (!_stopped.exchange(true))
            _http.stop();
    }

    void log(const QByteArray &line) const
    {
        if (_options.log)
            _options.log(line);
        else
            logToStandardError(line);
    }

    static NoticeLimits noticeLimits(const ServerOptions &options, const ServerLimits &server)
    {
        NoticeLimits limits;
        limits.maxStreams = options.maxNoticeStreams;
        limits.maxStreamsPerClient = options.maxNoticeStreamsPerClient;
        limits.heartbeat = options.noticeHeartbeat;
        limits.refusalLogInterval = options.noticeRefusalLogInterval;
        limits.maxRequestBytes = server.maxBodyBytes;
        return limits;
    }

    // The key that admit() counted the request under.
    static QByteArray clientOfRequest(const httplib::Request &request)
    {
        const Exchange *exchange = currentExchange;
        return exchange && !exchange->client.isEmpty()
                   ? exchange->client
                   : clientKey(QByteArray::fromStdString(request.remote_addr));
    }

    NoticeHub::Registry registry()
    {
        if (_options.tokensFile.isEmpty())
            return {};
        return {[this](const QString &token) { return _tokens.classOf(token); },
                [this](const QString &group) { return _tokens.countIn(group); }};
    }

    // A request that has become a notice stream no longer counts against its client's
    // share of requests, nor against the pool's bound: a school behind one address whose
    // machines all listen still gets its manifests and archives.
    void streamOpened()
    {
        ConnectionPool::currentTaskLasts();
        Exchange *exchange = currentExchange;
        if (!exchange || exchange->client.isEmpty() || exchange->released)
            return;
        exchange->released = true;
        const std::lock_guard lock(_perClientMutex);
        if (--_perClient[exchange->client] <= 0)
            _perClient.remove(exchange->client);
    }

    const ServerOptions _options;
    const ServerLimits _limits;
    const QString _packRoot;
    const QString _mediaRoot;
    TokenStore _tokens;
    RateLimiter _registrations;
    QSet<QByteArray> _extraPaths; // set before run(), read only while serving
    std::mutex _perClientMutex;
    QHash<QByteArray, int> _perClient; // requests in service per client
    socket_t _listening = -1;
    std::atomic<bool> _stopRequested = false;
    std::atomic<bool> _stopped = false; // the library was told to stop
    NoticeHub _notices;
    HttpServer _http; // last: its threads end before the members they use
};

ContentServer::ContentServer(ServerOptions options, ServerLimits limits)
    : _service(std::make_unique<Service>(std::move(options), limits))
{
}

ContentServer::~ContentServer() = default;

void ContentServer::addGetRoute(QByteArrayView path, RouteHandler handler)
{
    _service->addGetRoute(path, std::move(handler));
}

bool ContentServer::bind(const QString &address, quint16 port)
{
    errno = 0;
    const int bound = _service->bind(address.toStdString(), port);
    if (bound <= 0) {
        _error = QString::fromLocal8Bit(errno != 0 ? std::strerror(errno) : "the address cannot be used");
        return false;
    }
    _port = quint16(bound);
    return true;
}

bool ContentServer::run()
{
    return _service->run();
}

void ContentServer::stop()
{
    _service->stop();
}

void ContentServer::closeConnections()
{
    _service->closeConnections();
}

} // namespace brimble::content_server
