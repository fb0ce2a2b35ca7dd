/*
 * A small HTTP server for tests that runs on the event loop and can misbehave on request. Bytes
 * from a connection are buffered until a whole request is there; the request is recorded and
 * announced, a reply is picked from the route table, and the reply is sent at once, after a delay,
 * or when the test releases it. A connection serves one request and is then closed, stalled or
 * cut. An entry in _buffers marks a socket whose request is still incomplete, and later steps rely
 * on that.
 */
#include "TestHttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace brimble::test {

namespace {

// The method is uppercased, so "get" and "GET" name the same route. The path is matched as it
// stands, without a query.
QString routeKey(const QByteArray &method, const QString &path)
{
    return QString::fromLatin1(method.toUpper()) + u' ' + path;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Other codes still get a phrase, so a test can use any status number.
    default:
        return "Status";
    }
}

} // namespace

HttpReply HttpReply::ok(QByteArray body, QByteArray contentType)
{
    HttpReply reply;
    reply.body = std::move(body);
    reply.headers.append({"Content-Type", std::move(contentType)});
    return reply;
}

HttpReply HttpReply::json(QByteArray body, int status)
{
    HttpReply reply = ok(std::move(body), "application/json");
    reply.status = status;
    return reply;
}

HttpReply HttpReply::file(QByteArray body, QByteArray contentType)
{
    HttpReply reply = ok(std::move(body), std::move(contentType));
    // Only replies with this flag have the Range header of a request applied to them.
    reply.byteRanges = true;
    return reply;
}

HttpReply HttpReply::withStatus(int status, QByteArray body)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

HttpReply HttpReply::redirect(const QString &location, int status)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.append({"Location", location.toUtf8()});
    return reply;
}

QByteArray HttpRequestRecord::header(const QByteArray &name) const
{
    // Names match in any case and the first match wins; a missing header gives an empty array, the
    // same as an empty value.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

TestHttpServer::TestHttpServer(QObject *parent) : TestHttpServer(QStringLiteral("127.0.0.1"), parent) {}

TestHttpServer::TestHttpServer(const QString &address, QObject *parent)
    : QObject(parent), _address(address), _server(new QTcpServer(this))
{
    // Port 0 lets the system pick a free port, so servers can run side by side; port() tells which
    // one it was.
    if (!_server->listen(QHostAddress(address), 0))
        qFatal("TestHttpServer cannot listen: %s", qPrintable(_server->errorString()));
    connect(_server, &QTcpServer::newConnection, this, &TestHttpServer::accept);
}

TestHttpServer::~TestHttpServer()
{
    // Done here while the members still exist: aborting a socket can emit disconnected, whose
    // handler uses _buffers.
    closeConnections();
}

quint16 TestHttpServer::port() const
{
    return _server->serverPort();
}

QString TestHttpServer::baseAddress() const
{
    return QStringLiteral("http://%1:%2").arg(_address).arg(port());
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseAddress() + pathAndQuery);
}

void TestHttpServer::route(const QByteArray &method, const QString &path, HttpReply reply)
{
    routeSequence(method, path, {std::move(reply)});
}

void TestHttpServer::routeSequence(const QByteArray &method, const QString &path, QList<HttpReply> replies)
{
    Q_ASSERT(!replies.isEmpty());
    // Inserting replaces an earlier route for the same key and starts again at the first reply.
    _routes.insert(routeKey(method, path), Route{std::move(replies), 0});
}

void TestHttpServer::removeRoute(const QByteArray &method, const QString &path)
{
    _routes.remove(routeKey(method, path));
}

int TestHttpServer::count(const QByteArray &method, const QString &path) const
{
    return int(std::count_if(_requests.begin(), _requests.end(), [&](const HttpRequestRecord &request) {
        // Recorded methods are already uppercase, so the argument is brought to the same form.
        // Queries are kept apart from the path, so requests that differ only there count together.
        return request.method == method.toUpper() && request.path == path;
    }));
}

void TestHttpServer::release()
{
    // The list is emptied before answering, so a request held from now on waits for the next
    // release().
    const auto held = std::exchange(_held, {});
    for (auto [socket, reply] : held) {
        reply.held = false;
        if (socket)
            answer(socket, reply);
    }
}

void TestHttpServer::closeConnections()
{
    _buffers.clear();
    _held.clear();
    // Every accepted connection is a child of the server, answered or not.
    const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        // Drops the connection at once, without waiting for pending bytes to be written.
        socket->abort();
        socket->deleteLater();
    }
}

void TestHttpServer::accept()
{
    // One newConnection signal may stand for several waiting connections, hence the loop.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        // Sockets start out as children of the QTcpServer; closeConnections() finds them only as
        // direct children of this object.
        socket->setParent(this);
        _buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            _buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

// Runs again for each batch of bytes. Until the request is complete it returns early and later
// parses the head afresh from the whole buffer.
void TestHttpServer::readFrom(QTcpSocket *socket)
{
    auto buffer = _buffers.find(socket);
    if (buffer == _buffers.end()) {
        socket->readAll(); // already answered; further bytes are ignored
        return;
    }
    buffer->append(socket->readAll());
    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes.
    const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    HttpRequestRecord request;
    request.method = requestLine.value(0).toUpper();
    const QByteArray target = requestLine.value(1);
    const qsizetype question = target.indexOf('?');
    // For "GET /a?x=1 HTTP/1.1" the path is "/a" and the query is "x=1".
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    qint64 contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with nothing before it.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    // The four bytes are the blank-line separator found above.
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer->size() - bodyStart < contentLength)
        return; // the body is still on its way
    request.body = buffer->mid(bodyStart, contentLength);
    // Ends the reading phase for this socket. The iterator is invalid from here on, so the body is
    // copied out first.
    _buffers.erase(buffer);
    _requests.append(request);
    // Emitted before the route is looked up, so a directly connected slot can still add or change
    // the reply for this very request.
    emit requestReceived(request);
    HttpReply reply = replyFor(request);
    if (reply.byteRanges)
        reply = rangeOf(reply, request.header("Range"));
    if (reply.held)
        _held.append({socket, std::move(reply)});
    else
        answer(socket, reply);
}

HttpReply TestHttpServer::rangeOf(const HttpReply &reply, const QByteArray &rangeHeader)
{
    HttpReply answer = reply;
    answer.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});
    const QByteArray spec = rangeHeader.trimmed();
    if (!spec.startsWith("bytes=") || spec.contains(','))
        return answer; // no range, or one this server does not split: the whole body
    // For a 10-byte body, "bytes=2-5" gives the four bytes 2 to 5 and "bytes 2-5/10". "bytes=8-20"
    // is cut to 8-9, and "bytes=-3" means the last three, 7-9.
    const QList<QByteArray> bounds = spec.mid(6).split('-');
    if (bounds.size() != 2)
        return answer;
    const qint64 size = reply.body.size();
    qint64 first = bounds[0].trimmed().toLongLong();
    qint64 last = size - 1;
    if (bounds[0].trimmed().isEmpty()) // the last N bytes
        first = std::max<qint64>(0, size - bounds[1].trimmed().toLongLong());
    else if (!bounds[1].trimmed().isEmpty())
        last = std::min(last, bounds[1].trimmed().toLongLong());
    if (first >= size || first > last) {
        answer.status = 416;
        answer.body.clear();
        answer.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
        return answer;
    }
    answer.status = 206;
    answer.body = reply.body.mid(first, last - first + 1);
    answer.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                                QByteArray::number(last) + '/' + QByteArray::number(size)});
    return answer;
}

HttpReply TestHttpServer::replyFor(const HttpRequestRecord &request)
{
    auto route = _routes.find(routeKey(request.method, request.path));
    if (route == _routes.end())
        return HttpReply::withStatus(404, "not found");
    // The last reply repeats once the list is used up: with two replies, requests get index 0, 1,
    // 1 and so on.
    const int index = std::min<int>(route->served, int(route->replies.size()) - 1);
    ++route->served;
    return route->replies[index];
}

void TestHttpServer::answer(QTcpSocket *socket, const HttpReply &reply)
{
    // The socket may be deleted while a delayed head or body piece is waiting, so the later steps
    // check this pointer.
    QPointer<QTcpSocket> guard(socket);
    auto sendHead = [this, guard, reply] {
        if (!guard)
            return;
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
        for (const auto &[name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        switch (reply.framing) {
        case HttpReply::Framing::ContentLength:
            // announcedLength replaces the true size, so a test can promise more or fewer bytes
            // than the body has.
            head +=
                "Content-Length: " + QByteArray::number(reply.announcedLength.value_or(reply.body.size())) +
                "\r\n";
            break;
        case HttpReply::Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        // No length is sent, so the client learns the end of the body from the closing connection.
        case HttpReply::Framing::Close:
            break;
        }
        head += "Connection: close\r\n\r\n";
        guard->write(head);
        sendBody(guard, reply, 0);
    };
    if (reply.headerDelay.count() > 0)
        QTimer::singleShot(reply.headerDelay, socket, sendHead);
    else
        sendHead();
}

// Sends one piece and schedules itself for the next, so the event loop keeps running in between.
// The reply is passed by value because the caller's copy may be gone by then.
void TestHttpServer::sendBody(QPointer<QTcpSocket> socket, HttpReply reply, qint64 offset)
{
    if (!socket)
        return;
    const qint64 size = reply.body.size();
    // The nearest of body end, stall point and drop point; a negative stall or drop value means it
    // is not set.
    qint64 limit = size;
    if (reply.stallAfter >= 0)
        limit = std::min(limit, reply.stallAfter);
    if (reply.dropAfter >= 0)
        limit = std::min(limit, reply.dropAfter);
    // With nothing to send, no piece is written; in chunked framing an empty chunk would end the
    // body.
    if (offset < limit) {
        // With 10 bytes and pieceSize 4 the pieces are 4, 4 and 2; a pieceSize of 0 sends
        // everything up to the limit at once.
        const qint64 piece = reply.pieceSize > 0 ? std::min(reply.pieceSize, limit - offset) : limit - offset;
        const QByteArray bytes = reply.body.mid(offset, piece);
        // Counts body bytes only, without chunk sizes and separators.
        _bodyBytesSent += bytes.size();
        if (reply.framing == HttpReply::Framing::Chunked)
            socket->write(QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n");
        else
            socket->write(bytes);
        const qint64 next = offset + piece;
        if (next < limit) {
            QTimer::singleShot(reply.pieceDelay, socket.data(),
                               [this, socket, reply, next] { sendBody(socket, reply, next); });
            return;
        }
        offset = next;
    }
    // With both points set, the earlier one decides and a tie stalls: stall 3 and drop 5 stays
    // open after 3 bytes, while stall 8 and drop 5 goes on to close after 5.
    if (reply.stallAfter >= 0 && offset >= reply.stallAfter &&
        (reply.dropAfter < 0 || reply.stallAfter <= reply.dropAfter))
        return; // keeps the connection open without sending more
    // A dropped body gets no final chunk, so the client can tell that it was cut short.
    if (reply.dropAfter < 0 && reply.framing == HttpReply::Framing::Chunked)
        socket->write("0\r\n\r\n");
    socket->disconnectFromHost(); // after the bytes already written have gone out
}

} // namespace brimble::test
