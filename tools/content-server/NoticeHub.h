#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class ContentReader;
class DataSink;
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace brimble::content_server {

class NoticeSigner;

inline constexpr QByteArrayView noticesPath = "/resource/brimbleeduction/api/notices";
inline constexpr QByteArrayView sendNoticePath = "/resource/brimbleeduction/api/send_notice";

inline bool isNoticePath(QByteArrayView path)
{
    return path == noticesPath || path == sendNoticePath;
}

// A refusal on the notice paths: JSON that names the fault, {"status":"error",
// "error":CODE,"message":TEXT}, as senders and the app read it.
void sendNoticeError(httplib::Response &response, int status, const QString &error, const QString &message);

// Failed attempts per client (an address, say): a few are free; from then on each
// failure locks the client out for twice as long as the one before, up to a cap. A
// client whose last failure or lock is longer ago than the window starts afresh, and a
// success forgets it. At most maxClients are tracked: past that, those that may start
// afresh go first, then those whose last failure is oldest.
class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        int freeFailures = 4; // the next one locks
        std::chrono::seconds window{600};
        std::chrono::milliseconds firstLock{1000};
        std::chrono::milliseconds maxLock{15 * 60 * 1000};
        qsizetype maxClients = 4096;
    };

    explicit FailureThrottle(Limits limits) : _limits(limits) {}

    // How long the client is still locked out; zero when it may try.
    std::chrono::milliseconds lockedFor(const QByteArray &client, Clock::time_point now);
    // Counts a failure; returns the lock it starts (zero for none).
    std::chrono::milliseconds fail(const QByteArray &client, Clock::time_point now);
    void succeed(const QByteArray &client);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;        // the last failure
        Clock::time_point lockedUntil; // not after `last` when there is no lock
        Clock::time_point settled() const { return std::max(last, lockedUntil); }
    };
    void makeRoomLocked(Clock::time_point now);

    const Limits _limits;
    std::mutex _mutex;
    QHash<QByteArray, Record> _clients;
};

struct NoticeLimits {
    // Notice streams open at once. Each holds a thread of the server's own (outside the
    // pool's bound on requests), so that files and the other endpoints are served as
    // ever while every machine of a school listens.
    int maxStreams = 1000;
    // Streams are not counted per client while there are free places: a school behind
    // one address may hold them all. Once every place is taken, a client (see ClientKey)
    // that holds fewer than its fair share, the larger of this and maxStreams divided
    // among the clients holding streams, takes the place of the oldest stream of the
    // client holding the most; one at or past its share is refused. So a handful of
    // addresses cannot take every stream from the others.
    int maxStreamsPerClient = 4;
    int keptNotices = 100;
    std::chrono::hours keptFor{24 * 7};
    // A stream without Last-Event-ID that asks to catch up (catch_up=1: a device's first
    // stream) starts with the notices of this last while.
    std::chrono::hours catchUpWindow{24};
    qsizetype maxTitleChars = 200;
    qsizetype maxBodyChars = 2000;
    qsizetype maxDataBytes = 4 * 1024;
    qsizetype maxTokenChars = 1024;
    qsizetype maxGroupChars = 32; // a class's name, as registrations carry it
    // The largest request body read (the form of a notice at all its bounds, encoded,
    // fits: 2,000 characters of up to 4 bytes, percent-encoded, are 24,000 bytes).
    qint64 maxRequestBytes = 64 * 1024;
    // Sends within any minute.
    int sendsPerMinute = 60;
    // A comment line on an idle stream, so that proxies do not close it. A stream whose
    // socket takes nothing for this long (a piece of it not written, or nothing
    // acknowledged) is dropped.
    std::chrono::milliseconds heartbeat{25000};
    // Wrong or missing secrets, per client.
    FailureThrottle::Limits secretFailures;
    // Refused sends are logged one by one up to a few per interval, then counted.
    std::chrono::milliseconds refusalLogInterval{60000};
};

// Notices for the app's desktop clients as Server-Sent Events. A sender with the
// administrator's secret posts a notice (title, body, optional data, optional single
// device); every stream that it is for gets it as one event whose id is a rising
// number. The latest notices (keptNotices, none older than keptFor) stay in a file
// readable by the owner only, rewritten whole, so that a restart loses none and a
// client that comes back with Last-Event-ID gets what it missed.
//
// Every event carries the server's signature over its id and data (a "sig:" field, see
// NoticeSigner) when the hub has a signer. A stream that comes without Last-Event-ID
// starts at the newest notice, unless it asks to catch up (catch_up=1, a device's first
// stream): then it starts with the notices of the last day (catchUpWindow) and its
// answer says so (Brimble-Catch-Up). Either way the first event without data tells
// where the stream stands.
//
// A token has one stream: a new one for it ends the one before. A stream ends as soon
// as its client has closed the connection, and when its socket takes nothing for a
// heartbeat; a thread of the hub watches the writes under way.
class NoticeHub {
public:
    using Log = std::function<void(const QByteArray &line)>;
    // What the registrations tell the hub. Without them every token is registered, in
    // no class, and no class has members.
    struct Registry {
        // The class of a registered token (empty: none); nothing for a token that is not
        // registered.
        std::function<std::optional<QString>(const QString &token)> classOf;
        // The registered tokens of a class, or of every class for an empty one.
        std::function<qsizetype(const QString &group)> countIn;
    };
    // The socket of the connection a stream's request came on (-1: not known), and what
    // the server does once the request has become a stream: both called on the
    // connection's thread.
    struct StreamHooks {
        std::function<int(const httplib::Request &request)> socketOf;
        std::function<void()> opened;
    };
    // The key of a request's client for the per-client limits (its IPv4 address or IPv6
    // /64, say); empty: its address as the library gives it.
    using ClientKey = std::function<QByteArray(const httplib::Request &request)>;

    // An empty adminSecret refuses every send; an empty storeFile keeps notices in
    // memory only; without a signer, events go unsigned.
    NoticeHub(QString storeFile, QByteArray adminSecret, NoticeLimits limits, Log log, Registry registry,
              ClientKey clientOf = {}, std::shared_ptr<const NoticeSigner> signer = {});
    ~NoticeHub();

    NoticeHub(const NoticeHub &) = delete;
    NoticeHub &operator=(const NoticeHub &) = delete;

    void load();
    // Before the server runs.
    void setStreamHooks(StreamHooks hooks) { _hooks = std::move(hooks); }
    // A registration named the token's class anew: its open stream hears that class.
    void classChanged(const QString &token, const QString &group);
    // Whether the token has a stream open now.
    bool isListening(const QString &token) const;
    // For the server's other administrator's endpoints: the same secret, throttled the
    // same way, as sending. True when the request may go on; otherwise it is answered.
    bool admitAdministrator(const httplib::Request &request, httplib::Response &response)
    {
        return admitSender(request, response);
    }
    void addRoutes(httplib::Server &server);
    // For a request to one of the hub's paths: whether its handler should run (true),
    // or the answer is given already (false: a wrong method). Empty for other paths.
    std::optional<bool> route(const std::string &method, QByteArrayView path, httplib::Response &response);
    // Ends every stream (the server is stopping); streams opened later end at once.
    void shutdown();

private:
    using Clock = std::chrono::steady_clock;
    struct Notice {
        qint64 id = 0;
        qint64 sentAtMs = 0;  // since the epoch
        QString token;        // empty: for every device (of the class, when there is one)
        QString group;        // the class it is for; empty: every class
        QByteArray data;      // the event's JSON
        QByteArray signature; // its signature field line, or empty
    };
    struct Subscriber;

    void stream(const httplib::Request &request, httplib::Response &response);
    // One call of a stream's content provider: waits a little for what is due, then
    // writes a piece of it.
    bool writeEvents(Subscriber &subscriber, httplib::DataSink &sink);
    void endStream(const std::shared_ptr<Subscriber> &subscriber);
    void unregisterLocked(const Subscriber &subscriber);
    void send(const httplib::Request &request, httplib::Response &response,
              const httplib::ContentReader &reader);
    // The sender's secret: true when it may send; otherwise the refusal is answered.
    bool admitSender(const httplib::Request &request, httplib::Response &response);
    bool authorized(const httplib::Request &request) const;
    QByteArray clientOf(const httplib::Request &request) const;
    // The events after `subscriber`'s cursor for it, and the cursor past them.
    QByteArray eventsAfterLocked(Subscriber &subscriber) const;
    // The events for `subscriber` sent since `sinceMs` (since the epoch), and their count.
    QByteArray eventsSinceLocked(qint64 sinceMs, const Subscriber &subscriber, int &count) const;
    // Whether a notice goes to the stream.
    static bool isFor(const Notice &notice, const Subscriber &subscriber);
    // When every place is taken: makes room for a stream of `client`, or answers why not
    // (false).
    bool makeRoomLocked(const QByteArray &client, httplib::Response &response);
    // The event that tells where the stream stands: the newest id, without data.
    QByteArray positionEventLocked();
    QByteArray signatureField(qint64 id, const QByteArray &data) const;
    void dropExpiredLocked();
    QString saveLocked() const;
    void log(const QByteArray &line) const;
    // A refused send, logged within the bound of lines per interval.
    void logRefusal(const QByteArray &line);
    // The count of the refusals left out of the log, once their interval is over.
    QByteArray refusalSummaryLocked(Clock::time_point now);
    void startHousekeepingLocked();
    void housekeeping();
    std::chrono::milliseconds checkInterval() const;

    const QString _storeFile;
    const QByteArray _adminSecret;
    const NoticeLimits _limits;
    const Log _log;
    const Registry _registry;
    StreamHooks _hooks;
    const ClientKey _clientOf;
    const std::shared_ptr<const NoticeSigner> _signer;

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::condition_variable _housekeepingWake;
    std::deque<Notice> _notices; // oldest first
    std::deque<Clock::time_point> _recentSends;
    qint64 _lastId = 0;
    // The signature field of the position event for _lastId, made when first sent.
    qint64 _positionSignedFor = -1;
    QByteArray _positionSignature;
    QHash<QString, std::shared_ptr<Subscriber>> _subscribers; // the open stream of each token
    QHash<QByteArray, int> _streamsPerClient;
    quint64 _streamsOpened = 0; // the order in which streams opened
    FailureThrottle _secretFailures;
    Clock::time_point _refusalsSince = Clock::now();
    int _refusalsLogged = 0;
    qint64 _refusalsCounted = 0;
    bool _stopping = false;
    std::thread _housekeeping; // last: it uses the members above
};

// The administrator's secret from a regular file of at most maxAdminSecretFileBytes that
// its owner alone can read: the first line, without surrounding white space. Throws
// std::runtime_error naming the fault (and never waits on a FIFO or a device).
inline constexpr qint64 maxAdminSecretFileBytes = 4096;
QByteArray readAdminSecretFile(const QString &path);

} // namespace brimble::content_server
