#pragma once

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <memory>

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
    int maxConnections = 128; // served at once, one thread each; further ones are refused
};

// The server for the sample content, on cpp-httplib: static files streamed from two
// folders (byte ranges included) and the version check and token registration
// endpoints. Every response closes its connection.
class ContentServer {
public:
    explicit ContentServer(ServerOptions options, ServerLimits limits = {});
    ~ContentServer();

    // Binds the address (an IP address; port 0 picks a free port). On failure,
    // errorString() tells why.
    bool bind(const QString &address, quint16 port);
    quint16 port() const { return _port; }
    QString errorString() const { return _error; }

    // Serves on the calling thread until stop().
    bool run();
    void stop();

private:
    class Service;
    std::unique_ptr<Service> _service;
    quint16 _port = 0;
    QString _error;
};

} // namespace brimble::content_server
