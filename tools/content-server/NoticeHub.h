#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace brimble::content_server {

inline constexpr QByteArrayView noticesPath = "/resource/brimbleeduction/api/notices";
inline constexpr QByteArrayView sendNoticePath = "/resource/brimbleeduction/api/send_notice";

struct NoticeLimits {
    // Notice streams open at once; each holds one of the server's workers, so the rest
    // stay free for files and the other endpoints.
    int maxStreams = 64;
    int keptNotices = 100;
    std::chrono::hours keptFor{24 * 7};
    qsizetype maxTitleChars = 200;
    qsizetype maxBodyChars = 2000;
    qsizetype maxDataBytes = 4 * 1024;
    qsizetype maxTokenChars = 1024;
    // Sends within any minute.
    int sendsPerMinute = 60;
    // A comment line on an idle stream, so that proxies do not close it.
    std::chrono::milliseconds heartbeat{25000};
};

// Notices for the app's desktop clients as Server-Sent Events. A sender with the
// administrator's secret posts a notice (title, body, optional data, optional single
// device); every stream that it is for gets it as one event whose id is a rising
// number. The latest notices (keptNotices, none older than keptFor) stay in a file
// readable by the owner only, rewritten whole, so that a restart loses none and a
// client that comes back with Last-Event-ID gets what it missed.
class NoticeHub {
public:
    using Log = std::function<void(const QByteArray &line)>;
    // Whether a device token is registered; empty: every token is.
    using TokenCheck = std::function<bool(const QString &token)>;

    // An empty adminSecret refuses every send; an empty storeFile keeps notices in
    // memory only.
    NoticeHub(QString storeFile, QByteArray adminSecret, NoticeLimits limits, Log log, TokenCheck isKnown);
    ~NoticeHub();

    NoticeHub(const NoticeHub &) = delete;
    NoticeHub &operator=(const NoticeHub &) = delete;

    void load();
    void addRoutes(httplib::Server &server);
    // For a request to one of the hub's paths: whether its handler should run (true),
    // or the answer is given already (false: a wrong method). Empty for other paths.
    std::optional<bool> route(const std::string &method, QByteArrayView path, httplib::Response &response);
    // Ends every stream (the server is stopping); streams opened later end at once.
    void shutdown();

private:
    struct Notice {
        qint64 id = 0;
        qint64 sentAtMs = 0; // since the epoch
        QString token;       // empty: for every device
        QByteArray data;     // the event's JSON
    };
    struct Subscriber;

    void stream(const httplib::Request &request, httplib::Response &response);
    void send(const httplib::Request &request, httplib::Response &response);
    bool authorized(const httplib::Request &request) const;
    // The events after `cursor` for `token`, and the cursor past them.
    QByteArray eventsAfterLocked(qint64 &cursor, const QString &token) const;
    void dropExpiredLocked();
    QString saveLocked() const;
    void log(const QByteArray &line) const;

    const QString _storeFile;
    const QByteArray _adminSecret;
    const NoticeLimits _limits;
    const Log _log;
    const TokenCheck _isKnown;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Notice> _notices; // oldest first
    std::deque<std::chrono::steady_clock::time_point> _recentSends;
    qint64 _lastId = 0;
    int _streams = 0;
    bool _stopping = false;
};

// The administrator's secret from a file that its owner alone can read: the first
// line, without surrounding white space. Throws std::runtime_error naming the fault.
QByteArray readAdminSecretFile(const QString &path);

} // namespace brimble::content_server
