#pragma once

#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

namespace brimble::content_server {

class NoticeSigner;

// Fixed paths under the server's root address, as the app asks for them.
inline constexpr QByteArrayView packsPathPrefix = "/resource/brimbleeduction/assets/upload/";
inline constexpr QByteArrayView mediaPathPrefix = "/resource/brimbleeduction/assets/media/";
inline constexpr QByteArrayView checkUpdatePath = "/resource/brimbleeduction/api/check_update.php";
inline constexpr QByteArrayView saveTokenPath = "/resource/brimbleeduction/api/save_fcm_token.php";
inline constexpr QByteArrayView deviceReportPath = "/resource/brimbleeduction/api/device_report";
inline constexpr QByteArrayView devicesPath = "/resource/brimbleeduction/api/devices";

// Receives each line of the request log, without its line end; called from several threads.
using LogSink = std::function<void(QByteArrayView line)>;

struct ServerOptions {
    QString packRoot;       // manifest.json and the pack archives
    QString mediaRoot;      // sample videos and thumbnails; empty when there are none
    QString tokensFile;     // one JSON line per registered push token
    QString devicesFile;    // one JSON line per device report; empty: devices.jsonl beside the tokens file
    QString noticesFile;    // the latest notices; empty keeps them in memory only
    QByteArray adminSecret; // what a notice's sender must present; empty: sending is off
    int maxNoticeStreams = 1000; // notice streams open at once
    qint64 appVersion = 1;       // what the version check answers
    LogSink log;                 // where the request log goes; standard error, time-stamped, when empty

    // The share of the notice streams that a client (see ServerLimits::maxPerAddress) is
    // sure of once every place is taken (see NoticeLimits::maxStreamsPerClient).
    int maxNoticeStreamsPerClient = 4;
    // The comment on an idle notice stream; a stream whose client takes nothing for as
    // long is dropped.
    std::chrono::milliseconds noticeHeartbeat{25000};
    // Refused notice sends are logged a few a time, then counted per interval.
    std::chrono::milliseconds noticeRefusalLogInterval{60000};
    // Signs every notice event (see NoticeKey.h); null: events go unsigned.
    std::shared_ptr<const NoticeSigner> noticeSigner;
};

// Limits that keep slow, idle or hostile clients from holding the server. Each
// connection is served by one thread of a pool from its acceptance to its close.
struct ServerLimits {
    // A new connection's request must start within this (whole seconds), and every
    // further read of the request (head or body) must bring bytes within this.
    std::chrono::milliseconds readTimeout{5000};
    // A reader that takes nothing of an answer for this long is dropped.
    std::chrono::milliseconds writeStallLimit{60000};
    // Also the bound of a notice's form, which must fit a notice at all its bounds.
    qint64 maxBodyBytes = 64 * 1024;
    // Connections served at once, one pool thread each (threads start as they are
    // needed); further connections wait, accepted, for a free thread. Notice streams
    // hold a thread each outside this bound (theirs is ServerOptions::maxNoticeStreams).
    int maxConnections = 640;
    // Requests in service at once from one client (an IPv4 address or IPv6 /64),
    // answered 503 past that. A notice stream counts only until it is open.
    int maxPerAddress = 16;
    // Push token registrations per client: a burst, then one more per interval.
    int registrationBurst = 10;
    std::chrono::milliseconds registrationInterval{6000};
    qsizetype maxTokenChars = 1024; // fcm_token
    qsizetype maxFieldChars = 256;  // device_name, platform, phone_no, user_name
    qsizetype maxClassChars = 32;   // class
    // Device reports: per client, a burst, then one more per interval (a school's
    // machines behind one address report about once an hour each).
    int reportBurst = 20;
    std::chrono::milliseconds reportInterval{1000};
    // The device records kept, in bytes of their lines: past it, the one seen longest ago
    // makes room.
    qint64 maxDevicesFileBytes = 16 * 1024 * 1024;
    // The registrations kept, in bytes of their lines (the tokens file, a journal, holds
    // at most twice that between compactions): past it the client holding the most
    // gives up its oldest.
    qint64 maxTokensFileBytes = 4 * 1024 * 1024;
    // Registered tokens per client, its oldest making room for its next: room for a
    // school's machines behind one address.
    int maxTokensPerClient = 256;
    // The request line and header fields together (431 past them; the library takes
    // 8 KiB for the request line and each field alone).
    int maxHeaderFields = 100;
    qint64 maxHeadBytes = 16 * 1024;
};

// The answer to a GET of a path registered with addGetRoute, made on the connection's
// pool thread. A streamed answer (httplib::Response::set_chunked_content_provider)
// holds that thread for as long as it lasts.
using RouteHandler = std::function<void(const httplib::Request &request, httplib::Response &response)>;

// The server for the sample content, on cpp-httplib: static files streamed from two
// folders (byte ranges and validators included) and the version check and token
// registration endpoints. Every response closes its connection.
class ContentServer {
public:
    explicit ContentServer(ServerOptions options, ServerLimits limits = {});
    ~ContentServer();

    // Adds a GET (and HEAD) endpoint at exactly `path`; call before run().
    void addGetRoute(QByteArrayView path, RouteHandler handler);

    // Binds the address (an IP address; port 0 picks a free port). On failure,
    // errorString() tells why.
    bool bind(const QString &address, quint16 port);
    quint16 port() const { return _port; }
    QString errorString() const { return _error; }

    // Serves on the calling thread until stop().
    bool run();
    // From any thread, before or during run(): stops taking connections, and ends run()
    // once the connections being served have closed.
    void stop();
    // From any thread: cuts the connections still being served short (after stop(), for
    // those that did not finish in time).
    void closeConnections();

private:
    class Service;
    std::unique_ptr<Service> _service;
    quint16 _port = 0;
    QString _error;
};

} // namespace brimble::content_server
