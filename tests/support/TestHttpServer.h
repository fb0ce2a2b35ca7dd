#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace brimble::test {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One scripted answer of TestHttpServer. Every answer closes its connection once sent
// ("Connection: close"), so each request arrives on a connection of its own.
struct HttpReply {
    enum class Framing {
        ContentLength, // "Content-Length: <size>" (or announcedLength)
        Chunked,       // "Transfer-Encoding: chunked", one chunk per piece
        Close,         // no length at all: the body ends when the connection closes
    };

    int status = 200;
    HeaderList headers; // sent as given, after the status line
    QByteArray body;
    Framing framing = Framing::ContentLength;
    std::optional<qint64> announcedLength;    // a Content-Length that differs from the body's size
    qint64 pieceSize = 0;                     // > 0: the body goes out in pieces of this size
    std::chrono::milliseconds pieceDelay{0};  // pause before every piece but the first
    std::chrono::milliseconds headerDelay{0}; // pause before the status line
    qint64 stallAfter = -1; // >= 0: stop after this many body bytes and keep the connection open
    qint64 dropAfter = -1;  // >= 0: close the connection after this many body bytes
    // A request with "Range: bytes=first-[last]" or "bytes=-suffix" gets 206 and that part
    // of the body (416 past its end); every answer names "Accept-Ranges: bytes".
    bool byteRanges = false;
    // The request waits unanswered until TestHttpServer::release() (or for ever).
    bool held = false;

    static HttpReply ok(QByteArray body, QByteArray contentType = "application/octet-stream");
    static HttpReply json(QByteArray body, int status = 200);
    // A static file, as a web server sends it: byte ranges are answered.
    static HttpReply file(QByteArray body, QByteArray contentType);
    static HttpReply withStatus(int status, QByteArray body = {});
    static HttpReply redirect(const QString &location, int status = 302);
};

// A request as the server received it.
struct HttpRequestRecord {
    QByteArray method;
    QString path;  // without the query
    QString query; // after "?", empty when none
    HeaderList headers;
    QByteArray body;
    // The value of a header (names compare without regard to case), empty when absent.
    QByteArray header(const QByteArray &name) const;
};

// A scripted HTTP/1.1 server on 127.0.0.1 (a free port), driven by the test's event
// loop. Routes are matched by method and exact path; anything else gets 404.
class TestHttpServer : public QObject {
    Q_OBJECT
public:
    explicit TestHttpServer(QObject *parent = nullptr);
    // Listens on another loopback address, such as 127.0.0.2.
    explicit TestHttpServer(const QString &address, QObject *parent = nullptr);
    ~TestHttpServer() override;

    quint16 port() const;
    // "http://127.0.0.1:<port>" (or the address given), no trailing slash.
    QString baseAddress() const;
    // The base address followed by a path (and query) starting with "/".
    QUrl url(const QString &pathAndQuery) const;

    // Every request for method and path gets this reply, until the route is replaced.
    void route(const QByteArray &method, const QString &path, HttpReply reply);
    // Successive requests get the replies in turn; the last one then repeats.
    void routeSequence(const QByteArray &method, const QString &path, QList<HttpReply> replies);
    void removeRoute(const QByteArray &method, const QString &path);

    // Every request received so far, in order of arrival.
    const QList<HttpRequestRecord> &requests() const { return _requests; }
    int count(const QByteArray &method, const QString &path) const;
    void clearRequests() { _requests.clear(); }
    // The body bytes written to clients so far, all requests together.
    qint64 bodyBytesSent() const { return _bodyBytesSent; }

    // Answers every request that is held back, with the reply it was held with.
    void release();
    // Closes every connection that is still open (stalled and held ones included).
    void closeConnections();

signals:
    void requestReceived(const brimble::test::HttpRequestRecord &request);

private:
    struct Route {
        QList<HttpReply> replies;
        int served = 0;
    };
    void accept();
    void readFrom(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const HttpReply &reply);
    void sendBody(QPointer<QTcpSocket> socket, HttpReply reply, qint64 offset);
    HttpReply replyFor(const HttpRequestRecord &request);
    static HttpReply rangeOf(const HttpReply &reply, const QByteArray &rangeHeader);

    QString _address;
    QTcpServer *_server;
    QHash<QString, Route> _routes; // "METHOD path"
    QHash<QTcpSocket *, QByteArray> _buffers;
    QList<HttpRequestRecord> _requests;
    QList<QPair<QPointer<QTcpSocket>, HttpReply>> _held;
    qint64 _bodyBytesSent = 0;
};

} // namespace brimble::test

// Replies can be columns of Qt Test data tables.
Q_DECLARE_METATYPE(brimble::test::HttpReply)
Q_DECLARE_METATYPE(brimble::test::HttpReply::Framing)
