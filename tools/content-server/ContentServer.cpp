#include "ContentServer.h"
#include "ConnectionPool.h"
#include "DeviceStore.h"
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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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
    bool released = false; // not counted against the client's limit (a notice stream)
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

// One CSV field (RFC 4180): quoted, its quotes doubled. A text that a spreadsheet would
// take for a formula (beginning with =, +, -, @, a tab or a carriage return) gets a
// leading apostrophe, so that it is shown as the text it is.
QByteArray csvField(const QString &text)
{
    QString value = text;
    if (!value.isEmpty() && QStringLiteral("=+-@\t\r").contains(value.front()))
        value.prepend(u'\'');
    return '"' + value.toUtf8().replace('"', "\"\"") + '"';
}

// The device records as CSV, a header line first, lines ended by CR LF.
QByteArray devicesCsv(const QList<QJsonObject> &records)
{
    static const QStringList header{QStringLiteral("class"),
                                    QStringLiteral("device_name"),
                                    QStringLiteral("user_name"),
                                    QStringLiteral("app_version"),
                                    QStringLiteral("manifest_serial"),
                                    QStringLiteral("manifest_source"),
                                    QStringLiteral("packs"),
                                    QStringLiteral("last_notice_id"),
                                    QStringLiteral("last_notice_shown_at"),
                                    QStringLiteral("last_seen"),
                                    QStringLiteral("address"),
                                    QStringLiteral("listening"),
                                    QStringLiteral("token")};
    QByteArray csv;
    const auto line = [&csv](const QStringList &fields) {
        for (qsizetype i = 0; i < fields.size(); ++i)
            csv += (i > 0 ? "," : "") + csvField(fields[i]);
        csv += "\r\n";
    };
    line(header);
    const auto number = [](const QJsonValue &value) {
        return value.isDouble() ? QString::number(value.toInteger()) : QString();
    };
    for (const QJsonObject &record : records) {
        const QJsonObject manifest = record.value(QStringLiteral("manifest")).toObject();
        const QJsonObject notice = record.value(QStringLiteral("last_notice")).toObject();
        QStringList packs;
        for (const QJsonValue &value : record.value(QStringLiteral("packs")).toArray()) {
            const QJsonObject pack = value.toObject();
            QString entry = pack.value(QStringLiteral("id")).toString();
            if (pack.contains(QStringLiteral("version")))
                entry += u' ' + number(pack.value(QStringLiteral("version")));
            if (pack.contains(QStringLiteral("current")))
                entry += pack.value(QStringLiteral("current")).toBool() ? QStringLiteral(" current")
                                                                        : QStringLiteral(" not current");
            packs << entry;
        }
        line({record.value(QStringLiteral("class")).toString(),
              record.value(QStringLiteral("device_name")).toString(),
              record.value(QStringLiteral("user_name")).toString(),
              record.value(QStringLiteral("app_version")).toString(),
              number(manifest.value(QStringLiteral("serial"))),
              manifest.value(QStringLiteral("source")).toString(), packs.join(QStringLiteral("; ")),
              number(notice.value(QStringLiteral("id"))), notice.value(QStringLiteral("shown_at")).toString(),
              record.value(QStringLiteral("last_seen")).toString(),
              record.value(QStringLiteral("address")).toString(),
              record.value(QStringLiteral("listening")).toBool() ? QStringLiteral("yes")
                                                                 : QStringLiteral("no"),
              record.value(QStringLiteral("token")).toString()});
    }
    return csv;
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
          _devices(devicesFileOf(_options), _limits.maxDevicesFileBytes,
                   [this](const QByteArray &line) { log(line); }),
          _registrations(_limits.registrationBurst, _limits.registrationInterval),
          _reports(_limits.reportBurst, _limits.reportInterval),
          _notices(
              _options.noticesFile, _options.adminSecret, noticeLimits(_options, _limits),
              [this](const QByteArray &line) { log(line); }, registry(), clientOfRequest,
              _options.noticeSigner),
          _http(HeadLimits{_limits.maxHeaderFields, _limits.maxHeadBytes}, noteRefusedHead)
    {
        for (const QString &stateFile : {_options.tokensFile, _options.noticesFile, devicesFileOf(_options)})
            removeLeftovers(stateFile);
        if (!_options.tokensFile.isEmpty()) {
            _tokens.load();
            _devices.load([this](const QString &token) { return _tokens.contains(token); });
        }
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
        _http.Post(exactPattern(deviceReportPath),
                   [this](const httplib::Request &request, httplib::Response &response) {
                       deviceReport(request, response);
                   });
        _http.Get(exactPattern(devicesPath),
                  [this](const httplib::Request &request, httplib::Response &response) {
                      listDevices(request, response);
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
        if (exchange.path == noticesPath && request.method == "GET") {
            // A stream's request is answered at once (refused, or a stream that counts
            // against the streams' own cap and shares): a school's machines that all
            // listen again at once, after a restart, are not turned away as a crowd.
            exchange.client = client;
            exchange.released = true;
            return true;
        }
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
        if (path == deviceReportPath || path == devicesPath) {
            const bool report = path == deviceReportPath;
            if (report ? request.method == "POST" : request.method == "GET")
                return Handled::Unhandled;
            sendNoticeError(response, 405, QStringLiteral("wrong_method"),
                            QStringLiteral("use %1 for this address").arg(report ? u"POST" : u"GET"));
            response.set_header("Allow", report ? "POST" : "GET");
            return Handled::Handled;
        }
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
    // The device records of tokens no longer registered go with them.
    void forgetDevices(const QStringList &tokens)
    {
        if (!tokens.isEmpty())
            _devices.remove(tokens);
    }

    static QString devicesFileOf(const ServerOptions &options)
    {
        if (!options.devicesFile.isEmpty() || options.tokensFile.isEmpty())
            return options.devicesFile;
        return QFileInfo(options.tokensFile).absolutePath() + QStringLiteral("/devices.jsonl");
    }

    // What a machine says of itself: its app, class, names, the manifest in use, its
    // packs and the last notice it showed. Kept, with when and from where it came, as
    // its token's record; members the server does not know are left out.
    void deviceReport(const httplib::Request &request, httplib::Response &response)
    {
        const Exchange *exchange = currentExchange;
        const auto refuse = [&](int status, const char *code, const QString &message) {
            sendNoticeError(response, status, QString::fromLatin1(code), message);
        };
        if (const std::chrono::milliseconds wait = _reports.take(exchange ? exchange->client : QByteArray());
            wait.count() > 0) {
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
            response.set_header("Retry-After", std::to_string(seconds));
            return refuse(
                429, "too_many",
                QStringLiteral("too many device reports from this address; try again in %1 s").arg(seconds));
        }
        QJsonParseError parseError{};
        const QJsonDocument document =
            QJsonDocument::fromJson(QByteArray::fromStdString(request.body), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return refuse(400, "bad_report", QStringLiteral("the body must be a JSON object"));
        const QJsonObject in = document.object();
        QString problem;
        // A text member within its bound; absent is fine (empty).
        const auto text = [&problem](const QJsonObject &object, const QString &name, qsizetype maxChars,
                                     const QString &path) -> QString {
            const QJsonValue value = object.value(name);
            if (value.isUndefined() || value.isNull() || !problem.isEmpty())
                return {};
            if (!value.isString()) {
                problem = QStringLiteral("%1 must be a text").arg(path);
                return {};
            }
            const QString string = value.toString().trimmed();
            if (string.size() > maxChars)
                problem = QStringLiteral("%1 is longer than %2 characters").arg(path).arg(maxChars);
            return string;
        };
        const auto whole = [&problem](const QJsonObject &object, const QString &name,
                                      const QString &path) -> std::optional<qint64> {
            const QJsonValue value = object.value(name);
            if (value.isUndefined() || value.isNull() || !problem.isEmpty())
                return std::nullopt;
            const double number = value.toDouble(-1);
            if (!value.isDouble() || number < 0 || number > 9007199254740991.0 ||
                number != std::floor(number)) {
                problem = QStringLiteral("%1 must be a whole number from 0 up").arg(path);
                return std::nullopt;
            }
            return qint64(number);
        };
        const auto object = [&problem](const QJsonObject &from, const QString &name, const QString &path) {
            const QJsonValue value = from.value(name);
            if (!value.isUndefined() && !value.isNull() && !value.isObject() && problem.isEmpty())
                problem = QStringLiteral("%1 must be a JSON object").arg(path);
            return value.toObject();
        };

        const QString token =
            text(in, QStringLiteral("token"), _limits.maxTokenChars, QStringLiteral("token"));
        if (!problem.isEmpty())
            return refuse(400, "bad_token", problem);
        if (token.isEmpty())
            return refuse(400, "missing_token", QStringLiteral("token is required"));
        if (!_tokens.contains(token))
            return refuse(404, "unknown_token",
                          QStringLiteral("this token is not registered; register it first"));

        QJsonObject record{{QStringLiteral("token"), token}};
        const auto keep = [&record](const QString &name, const QString &value) {
            if (!value.isEmpty())
                record.insert(name, value);
        };
        keep(QStringLiteral("app_version"),
             text(in, QStringLiteral("app_version"), 64, QStringLiteral("app_version")));
        keep(QStringLiteral("class"),
             text(in, QStringLiteral("class"), _limits.maxClassChars, QStringLiteral("class")));
        for (const QString &name : {QStringLiteral("device_name"), QStringLiteral("user_name")})
            keep(name, text(in, name, _limits.maxFieldChars, name));
        const QJsonObject manifestIn = object(in, QStringLiteral("manifest"), QStringLiteral("manifest"));
        QJsonObject manifest;
        if (const std::optional<qint64> serial =
                whole(manifestIn, QStringLiteral("serial"), QStringLiteral("manifest.serial")))
            manifest.insert(QStringLiteral("serial"), *serial);
        if (const QString source =
                text(manifestIn, QStringLiteral("source"), 512, QStringLiteral("manifest.source"));
            !source.isEmpty())
            manifest.insert(QStringLiteral("source"), source);
        if (!manifest.isEmpty())
            record.insert(QStringLiteral("manifest"), manifest);
        const QJsonValue packsIn = in.value(QStringLiteral("packs"));
        if (!packsIn.isUndefined() && !packsIn.isNull()) {
            if (!packsIn.isArray())
                return refuse(400, "bad_report", QStringLiteral("packs must be a JSON array"));
            const QJsonArray list = packsIn.toArray();
            if (list.size() > maxReportedPacks)
                return refuse(400, "bad_report",
                              QStringLiteral("packs lists more than %1 packs").arg(maxReportedPacks));
            QJsonArray packs;
            for (qsizetype i = 0; i < list.size() && problem.isEmpty(); ++i) {
                const QString at = QStringLiteral("packs[%1]").arg(i);
                if (!list[i].isObject()) {
                    problem = QStringLiteral("%1 must be a JSON object").arg(at);
                    break;
                }
                const QJsonObject packIn = list[i].toObject();
                QJsonObject pack;
                const QString id = text(packIn, QStringLiteral("id"), 64, at + QStringLiteral(".id"));
                if (id.isEmpty() && problem.isEmpty())
                    problem = QStringLiteral("%1.id is required").arg(at);
                pack.insert(QStringLiteral("id"), id);
                if (const std::optional<qint64> version =
                        whole(packIn, QStringLiteral("version"), at + QStringLiteral(".version")))
                    pack.insert(QStringLiteral("version"), *version);
                const QJsonValue current = packIn.value(QStringLiteral("current"));
                if (current.isBool())
                    pack.insert(QStringLiteral("current"), current);
                else if (!current.isUndefined() && !current.isNull() && problem.isEmpty())
                    problem = QStringLiteral("%1.current must be true or false").arg(at);
                packs.append(pack);
            }
            record.insert(QStringLiteral("packs"), packs);
        }
        const QJsonObject noticeIn = object(in, QStringLiteral("last_notice"), QStringLiteral("last_notice"));
        QJsonObject lastNotice;
        if (const std::optional<qint64> id =
                whole(noticeIn, QStringLiteral("id"), QStringLiteral("last_notice.id")))
            lastNotice.insert(QStringLiteral("id"), *id);
        if (const QString shown =
                text(noticeIn, QStringLiteral("shown_at"), 64, QStringLiteral("last_notice.shown_at"));
            !shown.isEmpty())
            lastNotice.insert(QStringLiteral("shown_at"), shown);
        if (!lastNotice.isEmpty())
            record.insert(QStringLiteral("last_notice"), lastNotice);
        if (!problem.isEmpty())
            return refuse(400, "bad_report", problem);
        record.insert(QStringLiteral("last_seen"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        record.insert(
            QStringLiteral("address"),
            QString::fromLatin1(exchange ? exchange->peer : QByteArray::fromStdString(request.remote_addr)));
        if (const QString error = _devices.report(record); !error.isEmpty()) {
            log("could not record a device report in " + devicesFileOf(_options).toUtf8() + ": " +
                error.toUtf8());
            return refuse(500, "storage_failed", QStringLiteral("storage failed"));
        }
        sendJson(response, 200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    }

    // Every machine's record, for the administrator: JSON, or CSV with ?format=csv;
    // sorted by class, then device name.
    void listDevices(const httplib::Request &request, httplib::Response &response)
    {
        const std::string format = request.get_param_value("format");
        if (!format.empty() && format != "json" && format != "csv")
            return sendNoticeError(response, 400, QStringLiteral("bad_format"),
                                   QStringLiteral("format is json (the default) or csv"));
        if (!_notices.admitAdministrator(request, response))
            return;
        QList<QJsonObject> records = _devices.records();
        // A record whose token went without a word (as a file edited by hand) is not shown.
        records.removeIf([this](const QJsonObject &record) {
            return !_tokens.contains(record.value(QStringLiteral("token")).toString());
        });
        for (QJsonObject &record : records) {
            const QString token = record.value(QStringLiteral("token")).toString();
            record.insert(QStringLiteral("listening"), _notices.isListening(token));
            // A report that names no class is in its registration's.
            if (!record.contains(QStringLiteral("class")))
                if (const std::optional<QString> group = _tokens.classOf(token); group && !group->isEmpty())
                    record.insert(QStringLiteral("class"), *group);
        }
        std::stable_sort(records.begin(), records.end(), [](const QJsonObject &a, const QJsonObject &b) {
            const auto key = [](const QJsonObject &record) {
                return std::pair(record.value(QStringLiteral("class")).toString(),
                                 record.value(QStringLiteral("device_name")).toString());
            };
            return key(a) < key(b);
        });
        if (format == "csv")
            return answer(response, 200, "text/csv; charset=utf-8", devicesCsv(records));
        QJsonArray list;
        for (const QJsonObject &record : std::as_const(records))
            list.append(record);
        answer(response, 200, "application/json; charset=utf-8",
               QJsonDocument(list).toJson(QJsonDocument::Compact));
    }

    static constexpr qsizetype maxReportedPacks = 256;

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

    // A notice stream does not count against its client's share of requests (see
    // admit), nor against the pool's bound: a school behind one address whose machines
    // all listen still gets its manifests and archives.
    void streamOpened() { ConnectionPool::currentTaskLasts(); }

    const ServerOptions _options;
    const ServerLimits _limits;
    const QString _packRoot;
    const QString _mediaRoot;
    TokenStore _tokens;
    DeviceStore _devices;
    RateLimiter _registrations;
    RateLimiter _reports;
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
