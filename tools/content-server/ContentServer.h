#pragma once

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace brimble::content_server {

// Fixed paths under the server's root address, as the app asks for them.
inline constexpr QByteArrayView packsPathPrefix = "/resource/brimbleeduction/assets/upload/";
inline constexpr QByteArrayView mediaPathPrefix = "/resource/brimbleeduction/assets/media/";
inline constexpr QByteArrayView checkUpdatePath = "/resource/brimbleeduction/api/check_update.php";
inline constexpr QByteArrayView saveTokenPath = "/resource/brimbleeduction/api/save_fcm_token.php";

// Receives each line of the request log, without its line end; called from several threads.
using LogSink = std::function<void(QByteArrayView line)>;

struct ServerOptions {
    QString packRoot;          // manifest.json and the pack archives
    QString mediaRoot;         // sample videos and thumbnails; empty when there are none
    QString tokensFile;        // one JSON line per registered push token
    QString noticesFile;       // the latest notices; empty keeps them in memory only
    QByteArray adminSecret;    // what a notice's sender must present; empty: sending is off
    int maxNoticeStreams = 64; // notice streams open at once
    qint64 appVersion = 1;     // what the version check answers
    LogSink log;               // where the request log goes; standard error, time-stamped, when empty
};

// Limits that keep slow, idle or hostile clients from holding the server.
struct ServerLimits {
    // A request's head (request line and header fields) must arrive within this of the
    // connection being accepted. Until it has, the connection waits without a worker.
    std::chrono::milliseconds headDeadline{5000};
    // Its body, once the head is in, within this.
    std::chrono::milliseconds bodyDeadline{30000};
    // A reader that takes nothing of an answer for this long is dropped.
    std::chrono::milliseconds writeStallLimit{60000};
    // A complete request waits at most this for a free worker, then is answered 503.
    std::chrono::milliseconds workerWaitLimit{30000};
    qsizetype maxHeadBytes = 16 * 1024;
    qint64 maxBodyBytes = 64 * 1024;
    int maxConnections = 128; // requests served at once, one worker thread each
    int maxWaiting = 512;     // connections whose request is still arriving or waits for a worker
    int maxPerAddress = 16;   // connections open at once from one client (an IPv4 address or IPv6 /64)
    // Push token registrations per client: a burst, then one more per interval.
    int registrationBurst = 10;
    std::chrono::milliseconds registrationInterval{6000};
    qsizetype maxTokenChars = 1024; // fcm_token
    qsizetype maxFieldChars = 256;  // device_name, platform, phone_no, user_name
    qint64 maxTokensFileBytes = 4 * 1024 * 1024;
};

// The server for the sample content, on cpp-httplib: static files streamed from two
// folders (byte ranges and validators included) and the version check and token
// registration endpoints. Every response closes its connection.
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

    // Serves one connection that is already open (a socket, or one end of a socket
    // pair) on the calling thread, within the same limits, and closes it.
    void serveConnection(int fd);

private:
    class Service;
    std::unique_ptr<Service> _service;
    quint16 _port = 0;
    QString _error;
};

} // namespace brimble::content_server
