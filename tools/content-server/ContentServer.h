#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <chrono>

namespace brimble::content_server {

// Fixed paths under the server's root address, as the app asks for them.
inline constexpr QByteArrayView packsPathPrefix = "/resource/brimbleeduction/assets/upload/";
inline constexpr QByteArrayView mediaPathPrefix = "/resource/brimbleeduction/assets/media/";
inline constexpr QByteArrayView checkUpdatePath = "/resource/brimbleeduction/api/check_update.php";
inline constexpr QByteArrayView saveTokenPath = "/resource/brimbleeduction/api/save_fcm_token.php";

struct ServerOptions {
    QString packRoot;      // manifest.json and the pack archives
    QString mediaRoot;     // sample videos and thumbnails; empty when there are none
    QString tokensFile;    // one JSON line per push token registration
    qint64 appVersion = 1; // what the version check answers
};

// Limits that keep one slow or hostile client from holding the server.
struct ServerLimits {
    std::chrono::milliseconds requestDeadline{30000}; // the whole request must arrive within this
    std::chrono::milliseconds writeStallLimit{60000}; // a reader that takes nothing for this long is dropped
    qsizetype maxHeadBytes = 16 * 1024;
    qint64 maxBodyBytes = 64 * 1024;
    int maxConnections = 128;
};

// A small HTTP/1.1 server for the sample content: static files streamed from two
// folders (byte ranges included) and the version check and token registration
// endpoints. Every response closes its connection.
class ContentServer : public QObject {
public:
    explicit ContentServer(ServerOptions options, ServerLimits limits = {}, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return _server.serverPort(); }
    QString errorString() const { return _server.errorString(); }

private:
    void _acceptConnections();

    ServerOptions _options;
    ServerLimits _limits;
    QString _canonicalPackRoot;
    QString _canonicalMediaRoot;
    QTcpServer _server;
    int _openConnections = 0;
};

} // namespace brimble::content_server
