/*
 * Parses HTTP requests from loopback sockets and answers them with one configured status and body.
 * Bytes gather per socket until a whole request is there; it is then recorded and either answered
 * at once or parked until release(). Everything runs from socket signals, so the event loop has to
 * turn before a request is seen. Status and body are read when the answer is written, so a held
 * request gets the values set by then.
 */
#include "LoopbackHttpServer.h"

#include <QHostAddress>

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onConnection);
}

bool LoopbackHttpServer::listen()
{
    // Port 0 lets the system pick a free port, so baseUrl() is right only after this has
    // succeeded.
    return _server.listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort());
}

void LoopbackHttpServer::onConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Buffers are keyed by the socket's address, so a later socket at the same address must
        // not find old bytes.
        connect(socket, &QObject::destroyed, this, [this, socket] { _buffers.remove(socket); });
    }
}

void LoopbackHttpServer::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = _buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    // A missing length counts as 0. With the blank line found at 60 and a length of 10, the
    // request is whole at 60 + 4 + 10 = 74 bytes.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    _requests.append(request);
    if (_hold)
        _held.append(socket);
    else
        answer(socket);
}

void LoopbackHttpServer::answer(QTcpSocket *socket)
{
    QByteArray response = "HTTP/1.1 " + QByteArray::number(_status) + " Test\r\n";
    response += "Content-Type: application/json\r\n";
    response += "Content-Length: " + QByteArray::number(_body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += _body;
    socket->write(response);
    socket->disconnectFromHost();
}

void LoopbackHttpServer::release()
{
    _hold = false;
    const auto held = std::exchange(_held, {});
    for (const auto &socket : held) {
        // The pointer is null when the client went away while its request was held.
        if (socket)
            answer(socket);
    }
}
