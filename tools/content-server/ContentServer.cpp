#include "ContentServer.h"
#include "HttpMessage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace brimble::content_server {

namespace {

constexpr qint64 fileBlockBytes = 64 * 1024;
// Blocks are read only while less than this waits in the socket, so a large file
// never sits in memory and a slow reader slows the reading down.
constexpr qint64 writeHighWaterBytes = 256 * 1024;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

void logLine(const QByteArray &line)
{
    const QByteArray stamped =
        QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")).toUtf8() + ' ' + line + '\n';
    std::fwrite(stamped.constData(), 1, static_cast<size_t>(stamped.size()), stderr);
    std::fflush(stderr);
}

QByteArray jsonBody(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// One client connection: reads one request, answers it and closes.
class Connection : public QObject {
public:
    Connection(QTcpSocket *socket, const ServerOptions &options, const ServerLimits &limits,
               const QString &canonicalPackRoot, const QString &canonicalMediaRoot,
               std::function<void()> onClosed)
        : _socket(socket), _options(options), _limits(limits), _packRoot(canonicalPackRoot),
          _mediaRoot(canonicalMediaRoot), _onClosed(std::move(onClosed))
    {
        _socket->setParent(this);
        _peer = _socket->peerAddress().toString().toUtf8();
        connect(_socket, &QTcpSocket::readyRead, this, &Connection::_readIncoming);
        connect(_socket, &QTcpSocket::bytesWritten, this, &Connection::_onBytesWritten);
        connect(_socket, &QTcpSocket::disconnected, this, &Connection::_onDisconnected);

        _deadline.setSingleShot(true);
        _deadline.setInterval(_limits.requestDeadline);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            if (_state == State::ReadingHead || _state == State::ReadingBody)
                _sendText(408, "The request did not arrive in time.\n");
        });
        _stall.setSingleShot(true);
        _stall.setInterval(_limits.writeStallLimit);
        connect(&_stall, &QTimer::timeout, this, [this] {
            _note = "(client stopped reading)";
            _socket->abort();
            _onDisconnected();
        });
        _deadline.start();
        _readIncoming();
    }

    ~Connection() override
    {
        if (_onClosed)
            _onClosed();
    }

private:
    enum class State { ReadingHead, ReadingBody, Writing, Closed };

    // One received byte is always left in the socket's own buffer. When the answer
    // starts, that buffer's limit drops to one byte, so the socket stops reading: a
    // client that half-closes after its request (end of stream) then still gets the
    // whole answer, which the socket would otherwise drop on seeing the end.
    void _readIncoming()
    {
        if (_state != State::ReadingHead && _state != State::ReadingBody)
            return;
        const qint64 available = _socket->bytesAvailable();
        if (available > 1)
            _buffer += _socket->read(available - 1);
        const QByteArray received = _buffer + _socket->peek(1);
        if (_state == State::ReadingHead) {
            const qsizetype headEnd = findHeadEnd(received);
            if (headEnd < 0) {
                if (received.size() > _limits.maxHeadBytes)
                    _sendText(431, "The request head is too large.\n");
                return;
            }
            if (headEnd > _limits.maxHeadBytes) {
                _sendText(431, "The request head is too large.\n");
                return;
            }
            ParsedHead parsed = parseRequestHead(received.left(headEnd));
            if (!parsed.request) {
                _sendText(parsed.errorStatus, parsed.errorReason + '\n');
                return;
            }
            _request = std::move(parsed.request);
            _bodyStart = headEnd;
            if (_request->contentLength > _limits.maxBodyBytes) {
                _sendText(413, "The request body is too large.\n");
                return;
            }
            const QByteArray expect = _request->header("expect").toLower();
            if (!expect.isEmpty()) {
                if (expect != "100-continue") {
                    _sendText(417, "Unsupported expectation.\n");
                    return;
                }
                if (_request->version == "HTTP/1.1" && _request->contentLength > received.size() - headEnd)
                    _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            _state = State::ReadingBody;
        }
        if (_state == State::ReadingBody && received.size() - _bodyStart >= _request->contentLength) {
            _body = received.mid(_bodyStart, _request->contentLength);
            _deadline.stop();
            _handle();
        }
    }

    void _handle()
    {
        const QByteArray &path = _request->path;
        const QByteArray &method = _request->method;
        if (path.startsWith(packsPathPrefix)) {
            _serveFile(_packRoot, path.mid(packsPathPrefix.size()));
        } else if (path.startsWith(mediaPathPrefix)) {
            _serveFile(_mediaRoot, path.mid(mediaPathPrefix.size()));
        } else if (path == checkUpdatePath) {
            if (method != "POST")
                return _sendText(405, "Use POST.\n", {{"Allow", "POST"}});
            _sendJson(200, QJsonObject{{QStringLiteral("version"), _options.appVersion}});
        } else if (path == saveTokenPath) {
            if (method != "POST")
                return _sendText(405, "Use POST.\n", {{"Allow", "POST"}});
            _saveToken();
        } else {
            _sendText(404, "Not found.\n");
        }
    }

    void _serveFile(const QString &canonicalRoot, const QByteArray &relativePath)
    {
        const QByteArray &method = _request->method;
        if (method != "GET" && method != "HEAD")
            return _sendText(405, "Use GET or HEAD.\n", {{"Allow", "GET, HEAD"}});
        const std::optional<QStringList> segments = safeRelativeSegments(relativePath);
        if (!segments)
            return _sendText(400, "The path is not allowed.\n");
        const std::optional<QString> file = resolveInsideRoot(canonicalRoot, *segments);
        if (!file)
            return _sendText(404, "Not found.\n");
        _file.setFileName(*file);
        if (!_file.open(QIODevice::ReadOnly))
            return _sendText(403, "The file cannot be read.\n");

        const qint64 size = _file.size();
        RangeResult range;
        if (_request->headers.contains("range"))
            range = interpretRange(_request->header("range"), size);
        if (range.kind == RangeResult::Unsatisfiable) {
            _file.close();
            return _sendText(416, "The range is outside the file.\n",
                             {{"Content-Range", "bytes */" + QByteArray::number(size)}});
        }
        HeaderList headers = {{"Content-Type", contentTypeForFile(*file)},
                              {"Accept-Ranges", "bytes"},
                              {"Cache-Control", "no-cache"}};
        int status = 200;
        qint64 first = 0;
        qint64 length = size;
        if (range.kind == RangeResult::Partial) {
            status = 206;
            first = range.range.first;
            length = range.range.length();
            headers.append({"Content-Range", "bytes " + QByteArray::number(range.range.first) + '-' +
                                                 QByteArray::number(range.range.last) + '/' +
                                                 QByteArray::number(size)});
        }
        _startResponse(status, headers, length);
        if (method == "HEAD" || length == 0) {
            _file.close();
            return _finishWhenFlushed();
        }
        if (!_file.seek(first)) {
            _note = "(seek failed)";
            _socket->abort();
            return _onDisconnected();
        }
        _fileRemaining = length;
        _pumpFile();
    }

    void _saveToken()
    {
        const QHash<QString, QString> fields = parseFormBody(_body);
        const QString token = fields.value(QStringLiteral("fcm_token")).trimmed();
        if (token.isEmpty()) {
            return _sendJson(
                400, QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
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
        // The tokens address real devices: the file is readable by its owner only.
        QFile out(_options.tokensFile);
        const bool written = out.open(QIODevice::WriteOnly | QIODevice::Append,
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                             out.write(line) == line.size() && out.flush();
        if (!written) {
            logLine("could not record a push token in " + _options.tokensFile.toUtf8() + ": " +
                    out.errorString().toUtf8());
            return _sendJson(500, QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                              {QStringLiteral("message"), QStringLiteral("storage failed")}});
        }
        logLine("registered push token " + maskSecret(token).toUtf8() + " for device \"" +
                printablePath(fields.value(QStringLiteral("device_name")).toUtf8()) + "\" (" +
                printablePath(fields.value(QStringLiteral("platform")).toUtf8()) + ')');
        _sendJson(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}});
    }

    void _sendJson(int status, const QJsonObject &object)
    {
        _sendBody(status, "application/json; charset=utf-8", jsonBody(object), {});
    }

    void _sendText(int status, const QByteArray &text, const HeaderList &extra = {})
    {
        _sendBody(status, "text/plain; charset=utf-8", text, extra);
    }

    void _sendBody(int status, const QByteArray &contentType, const QByteArray &body, HeaderList extra)
    {
        extra.prepend({"Content-Type", contentType});
        _startResponse(status, extra, body.size());
        if (!_request || _request->method != "HEAD")
            _socket->write(body);
        _finishWhenFlushed();
    }

    void _startResponse(int status, const HeaderList &headers, qint64 bodyLength)
    {
        _socket->setReadBufferSize(1); // see _readIncoming
        _deadline.stop();
        _state = State::Writing;
        _status = status;
        _bodyLength = (_request && _request->method == "HEAD") ? 0 : bodyLength;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto &[name, value] : headers)
            head += name + ": " + value + "\r\n";
        head += "Content-Length: " + QByteArray::number(bodyLength) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _headBytes = head.size();
        _socket->write(head);
        _stall.start();
    }

    void _pumpFile()
    {
        while (_fileRemaining > 0 && _socket->bytesToWrite() < writeHighWaterBytes) {
            const QByteArray block = _file.read(qMin(fileBlockBytes, _fileRemaining));
            if (block.isEmpty()) {
                // The file shrank or failed under us; the promised length cannot be kept.
                _note = "(file read failed)";
                _socket->abort();
                return _onDisconnected();
            }
            _fileRemaining -= block.size();
            _socket->write(block);
        }
        if (_fileRemaining == 0) {
            _file.close();
            _finishWhenFlushed();
        }
    }

    void _finishWhenFlushed()
    {
        _fullyQueued = true;
        // Pending data is still sent; the socket closes after it.
        _socket->disconnectFromHost();
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            _onDisconnected();
    }

    void _onBytesWritten(qint64 bytes)
    {
        _written += bytes;
        _stall.start();
        if (_fileRemaining > 0)
            _pumpFile();
    }

    void _onDisconnected()
    {
        if (_state == State::Closed)
            return;
        const bool answered = _state == State::Writing;
        _state = State::Closed;
        _deadline.stop();
        _stall.stop();
        if (answered) {
            const qint64 bodySent = qBound<qint64>(0, _written - _headBytes, _bodyLength);
            QByteArray line = _peer + ' ' + (_request ? _request->method : QByteArray("-")) + ' ' +
                              (_request ? printablePath(_request->path) : QByteArray("-")) + ' ' +
                              QByteArray::number(_status) + ' ' + QByteArray::number(bodySent);
            if (_note.isEmpty() && (!_fullyQueued || bodySent < _bodyLength))
                _note = "(client gone)";
            if (!_note.isEmpty())
                line += ' ' + _note;
            logLine(line);
        } else if (!_buffer.isEmpty() || _request) {
            logLine(_peer + " closed before the request was complete");
        }
        deleteLater();
    }

    QTcpSocket *_socket;
    const ServerOptions _options;
    const ServerLimits _limits;
    QString _packRoot;
    QString _mediaRoot;
    std::function<void()> _onClosed;
    QByteArray _peer;

    State _state = State::ReadingHead;
    QByteArray _buffer; // what has been taken from the socket, head and body
    qsizetype _bodyStart = 0;
    QByteArray _body;
    std::optional<RequestHead> _request;
    QTimer _deadline;
    QTimer _stall;

    int _status = 0;
    qint64 _headBytes = 0;
    qint64 _bodyLength = 0;
    qint64 _written = 0;
    bool _fullyQueued = false;
    QFile _file;
    qint64 _fileRemaining = 0;
    QByteArray _note;
};

QString canonicalFolder(const QString &path)
{
    if (path.isEmpty())
        return {};
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

ContentServer::ContentServer(ServerOptions options, ServerLimits limits, QObject *parent)
    : QObject(parent), _options(std::move(options)), _limits(limits),
      _canonicalPackRoot(canonicalFolder(_options.packRoot)),
      _canonicalMediaRoot(canonicalFolder(_options.mediaRoot))
{
    connect(&_server, &QTcpServer::newConnection, this, &ContentServer::_acceptConnections);
}

bool ContentServer::listen(const QHostAddress &address, quint16 port)
{
    return _server.listen(address, port);
}

void ContentServer::_acceptConnections()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        if (_openConnections >= _limits.maxConnections) {
            logLine(socket->peerAddress().toString().toUtf8() + " refused: too many open connections");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++_openConnections;
        QPointer<ContentServer> self(this);
        new Connection(socket, _options, _limits, _canonicalPackRoot, _canonicalMediaRoot, [self] {
            if (self)
                --self->_openConnections;
        });
    }
}

} // namespace brimble::content_server
