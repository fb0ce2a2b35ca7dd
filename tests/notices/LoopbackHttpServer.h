#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A small HTTP/1.1 server on the loopback interface for these tests: it records
// each request and answers with the status and body it was given. With `hold` set
// it keeps requests waiting until release() (to test time limits and screens that go
// away meanwhile).
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit LoopbackHttpServer(QObject *parent = nullptr);

    bool listen();
    QString baseUrl() const;

    void respond(int status, QByteArray body) { _status = status, _body = std::move(body); }
    void setHold(bool hold) { _hold = hold; }
    // Answers every request that is being held.
    void release();

    const QList<Request> &requests() const { return _requests; }

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket);

    QTcpServer _server;
    QMap<QTcpSocket *, QByteArray> _buffers;
    QList<QPointer<QTcpSocket>> _held;
    QList<Request> _requests;
    int _status = 200;
    QByteArray _body;
    bool _hold = false;
};
