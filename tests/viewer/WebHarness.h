#pragma once

// A real Qt WebEngine view in a window, driven through the plugin's controller.

#include "TestSupport.h"
#include "webview/QtWebView.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace brimble::test {

struct WebHarness {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQuickItem> view;
    std::unique_ptr<WebViewController> controller;
    QStringList started;
    QStringList finished;

    WebHarness(QtWebViewControllerFactory &factory, QSize size)
    {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtWebEngine\n"
                          "WebEngineView {\n"
                          "  property var consoleLines: []\n"
                          "  onJavaScriptConsoleMessage: (level, message) => consoleLines = "
                          "consoleLines.concat([message])\n"
                          "}\n",
                          QUrl());
        view.reset(qobject_cast<QQuickItem *>(component.create()));
        if (!view)
            qFatal("WebEngineView: %s", qPrintable(component.errorString()));
        window = std::make_unique<QQuickWindow>();
        window->resize(size);
        view->setParentItem(window->contentItem());
        view->setSize(size);
        window->show();
        controller = factory.create(view.get());
        controller->setJavaScriptMode(JavaScriptMode::Unrestricted);
        followPages({});
    }

    ~WebHarness()
    {
        controller.reset();
        view.reset();
        window.reset();
    }

    // Installs the delegate (keeping the started/finished record).
    void followPages(NavigationDelegate delegate)
    {
        auto onStarted = delegate.onPageStarted;
        auto onFinished = delegate.onPageFinished;
        delegate.onPageStarted = [this, onStarted](const QString &url) {
            started << url;
            if (onStarted)
                onStarted(url);
        };
        delegate.onPageFinished = [this, onFinished](const QString &url) {
            finished << url;
            if (onFinished)
                onFinished(url);
        };
        controller->setNavigationDelegate(std::move(delegate));
    }

    bool waitFinished(int count = 1)
    {
        return waitUntil([&] { return finished.size() >= count; }, 20000);
    }

    QVariant js(const QString &script) { return run(controller->runJavaScriptReturningResult(script)); }
    bool waitJs(const QString &condition, int timeoutMs = 15000)
    {
        return waitUntil([&] { return js(condition).toBool(); }, timeoutMs);
    }
    QStringList console() const { return view->property("consoleLines").toStringList(); }
    void setSetting(const char *name, const QVariant &value)
    {
        view->property("settings").value<QObject *>()->setProperty(name, value);
    }
};

// A small HTTP server on loopback: paths starting with "/stall" never answer, the
// files given are served with byte ranges, anything else is 404.
class MiniHttpServer : public QTcpServer {
public:
    struct File {
        QByteArray body;
        QByteArray type;
    };
    explicit MiniHttpServer(QHash<QByteArray, File> files) : _files(std::move(files))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }
    QStringList requests;

private:
    void answer(QTcpSocket *socket)
    {
        QByteArray &buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        const QList<QByteArray> lines = head.split('\n');
        const QByteArray path = lines.value(0).split(' ').value(1);
        requests << QString::fromUtf8(path);
        if (path.startsWith("/stall"))
            return;
        const QByteArray name = path.split('?').value(0);
        if (!_files.contains(name)) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const File &file = _files[name];
        qint64 from = 0;
        qint64 to = file.body.size() - 1;
        bool ranged = false;
        for (const QByteArray &line : lines) {
            if (line.toLower().startsWith("range: bytes=")) {
                const QByteArray spec = line.mid(13).trimmed();
                const QList<QByteArray> parts = spec.split('-');
                from = parts.value(0).toLongLong();
                if (!parts.value(1).isEmpty())
                    to = std::min<qint64>(to, parts.value(1).toLongLong());
                ranged = true;
            }
        }
        const QByteArray body = file.body.mid(from, to - from + 1);
        QByteArray response = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        response += "Content-Type: " + file.type + "\r\nAccept-Ranges: bytes\r\n";
        if (ranged)
            response += QStringLiteral("Content-Range: bytes %1-%2/%3\r\n")
                            .arg(from)
                            .arg(to)
                            .arg(file.body.size())
                            .toUtf8();
        response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket->write(response);
    }

    QHash<QByteArray, File> _files;
    QHash<QTcpSocket *, QByteArray> _buffers;
};

} // namespace brimble::test
