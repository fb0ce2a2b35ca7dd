#include "NoticeHub.h"
#include "NoticeKey.h"
#include "StateFile.h"

#include "HttpMessage.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace brimble::content_server {

namespace {

constexpr int kStoreVersion = 1;
// The first event tells the client to wait this long before it reconnects.
constexpr int kRetryMs = 1000;
// A client told that the streams are full tries again after about this long.
constexpr int kStreamsFullRetrySeconds = 30;
constexpr qint64 kMaxStoreBytes = 64 * 1024 * 1024;
constexpr std::chrono::minutes kSendWindow{1};
// Notice ids stay within what every JSON reader holds exactly (2^53 - 1). A notices
// file whose ids leave less room than kIdRoom below that was not counted by this server.
constexpr qint64 kMaxNoticeId = (qint64(1) << 53) - 1;
constexpr qint64 kIdRoom = qint64(1) << 32; // over a century at the highest sending rate
constexpr qint64 kHighestLoadedId = kMaxNoticeId - kIdRoom;
// A notice in the file dated further ahead than this (a clock set wrong when it was
// sent) is taken as sent when the file is read, so that it ages out like the others.
constexpr qint64 kFutureToleranceMs = 5 * 60 * 1000;
// Events go to a stream's socket in pieces of at most this, so that the time one piece
// takes tells a slow reader from one that takes nothing.
constexpr qsizetype kWritePieceBytes = 16 * 1024;
// Refused sends logged line by line within each interval; the rest are counted.
constexpr int kRefusalLinesPerInterval = 3;

// Wall-clock time, because a notice's age must still make sense after a restart. Heartbeats and
// the send limit use steady_clock instead, which a clock change does not disturb.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Written by a content provider with our own Content-Length, so that the library sends
// it as it is (it would cut a body set as content to the request's Range).
void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    response.status = status;
    const auto body =
        std::make_shared<const QByteArray>(QJsonDocument(object).toJson(QJsonDocument::Compact));
    response.set_header("Content-Length", std::to_string(body->size()));
    response.set_content_provider("application/json; charset=utf-8",
                                  [body](size_t offset, httplib::DataSink &sink) {
                                      const qsizetype left = body->size() - qsizetype(offset);
                                      if (left > 0 && !sink.write(body->constData() + offset, size_t(left)))
                                          return false;
                                      sink.done();
                                      return true;
                                  });
}

// The signature field goes first, so that the rest reads as an event without one.
QByteArray eventText(qint64 id, const QByteArray &data, const QByteArray &signature)
{
    return signature + "id: " + QByteArray::number(id) + "\ndata: " + data + "\n\n";
}

// Characters as people count them in a bound: code points, so that a letter outside
// the Basic Multilingual Plane counts once.
qsizetype characterCount(const QString &text)
{
    return text.size() -
           std::count_if(text.cbegin(), text.cend(), [](QChar c) { return c.isLowSurrogate(); });
}

qint64 wholeSeconds(std::chrono::milliseconds duration)
{
    return std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(duration).count());
}

// Compares without an early end, so that the time taken tells nothing of the secret.
bool sameSecret(const QByteArray &given, const QByteArray &expected)
{
    // Hashing first makes both sides 32 bytes long, so the loop takes the same number of steps
    // whatever the length of the given secret, and b[i] stays in range.
    const QByteArray a = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Reads a notice's optional data field, a JSON object of strings, into `data`; the
// problem with it for the sender, or an empty string when it is fine.
QString readNoticeData(const QByteArray &text, QJsonObject &data)
{
    // The field is optional: blank text leaves `data` as the caller passed it, and counts as fine.
    if (text.trimmed().isEmpty())
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("data must be a JSON object of strings");
    // Assigned before the values are checked, so after a problem `data` may hold a refused object;
    // send() returns without using it. For example {"n": 5} is refused because 5 is not a string,
    // while {"n": "5"} passes.
    data = document.object();
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (!it.value().isString())
            return QStringLiteral("data \"%1\" is not a string").arg(it.key());
    }
    return {};
}

// The event's data line: the message id, the notification part when there is a title or
// a body, and the data when there is some.
QByteArray noticeEvent(qint64 id, const QString &title, const QString &body, const QJsonObject &data)
{
    QJsonObject event{{QStringLiteral("message_id"), QString::number(id)}};
    // Leaving the part out altogether marks a notice that carries data alone. Id 7 with the title
    // "Hi" and nothing else gives {"message_id":"7","notification":{"title":"Hi"}}; the id is a
    // string here, though the store file keeps it as a number.
    if (!title.isEmpty() || !body.isEmpty()) {
        QJsonObject part;
        if (!title.isEmpty())
            part.insert(QStringLiteral("title"), title);
        if (!body.isEmpty())
            part.insert(QStringLiteral("body"), body);
        event.insert(QStringLiteral("notification"), part);
    }
    if (!data.isEmpty())
        event.insert(QStringLiteral("data"), data);
    return QJsonDocument(event).toJson(QJsonDocument::Compact);
}

// A JSON value as it stands in the file, for a log line.
QByteArray jsonText(const QJsonValue &value)
{
    if (value.isUndefined())
        return "(missing)";
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return printablePath(array.mid(1, array.size() - 2));
}

// Whether the client of a stream has closed its connection or the connection broke. A
// stream's client sends nothing after its request, so the end of its data is its end.
bool peerGone(int fd)
{
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0)
        return true;
    char byte = 0;
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

} // namespace

void sendNoticeError(httplib::Response &response, int status, const QString &error, const QString &message)
{
    sendJson(response, status,
             QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                         {QStringLiteral("error"), error},
                         {QStringLiteral("message"), message}});
}

std::chrono::milliseconds FailureThrottle::lockedFor(const QByteArray &client, Clock::time_point now)
{
    const std::lock_guard lock(_mutex);
    const auto found = _clients.constFind(client);
    if (found == _clients.cend() || found->lockedUntil <= now)
        return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(found->lockedUntil - now);
}

std::chrono::milliseconds FailureThrottle::fail(const QByteArray &client, Clock::time_point now)
{
    const std::lock_guard lock(_mutex);
    auto found = _clients.find(client);
    if (found == _clients.end()) {
        makeRoomLocked(now);
        found = _clients.insert(client, Record{});
    } else if (now - found->settled() > _limits.window) {
        *found = Record{};
    }
    Record &record = *found;
    record.failures = std::min(record.failures + 1, 1 << 20);
    record.last = now;
    const int past = record.failures - _limits.freeFailures;
    if (past <= 0)
        return std::chrono::milliseconds::zero();
    // Doubling from the first lock; the cap is reached long before the shift overflows.
    auto lockFor = _limits.maxLock;
    if (past <= 30)
        lockFor = std::min<std::chrono::milliseconds>(_limits.maxLock,
                                                      _limits.firstLock * (qint64(1) << (past - 1)));
    record.lockedUntil = now + lockFor;
    return lockFor;
}

void FailureThrottle::succeed(const QByteArray &client)
{
    const std::lock_guard lock(_mutex);
    _clients.remove(client);
}

void FailureThrottle::makeRoomLocked(Clock::time_point now)
{
    if (_clients.size() < _limits.maxClients)
        return;
    for (auto it = _clients.begin(); it != _clients.end();)
        it = now - it->settled() > _limits.window ? _clients.erase(it) : std::next(it);
    while (!_clients.isEmpty() && _clients.size() >= _limits.maxClients) {
        auto oldest = _clients.begin();
        for (auto it = _clients.begin(); it != _clients.end(); ++it) {
            if (it->last < oldest->last)
                oldest = it;
        }
        _clients.erase(oldest);
    }
}

// One open stream: where it stands, whom it is for, and how its writing goes.
struct NoticeHub::Subscriber {
    enum class End { No, Replaced, Stalled, MadeRoom };

    Subscriber(QString token, QString group, QByteArray client, int socket)
        : token(std::move(token)), group(std::move(group)), client(std::move(client)), socket(socket)
    {
    }

    const QString token;
    QString group; // the class its registration names; empty: none
    const QByteArray client;
    const int socket;   // the connection's, or -1 when it was not found
    quint64 opened = 0; // its place in the order of the streams opened
    qint64 cursor = 0;  // the id of the last event sent, or of the position when it opened
    QByteArray pending; // due to be written, from `written` on
    qsizetype written = 0;
    Clock::time_point lastWrite = Clock::now();
    std::optional<Clock::time_point> writingSince; // a piece is being written
    End end = End::No;
};

NoticeHub::NoticeHub(QString storeFile, QByteArray adminSecret, NoticeLimits limits, Log log,
                     Registry registry, ClientKey clientOf, std::shared_ptr<const NoticeSigner> signer)
    : _storeFile(std::move(storeFile)), _adminSecret(std::move(adminSecret)), _limits(limits),
      _log(std::move(log)), _registry(std::move(registry)), _clientOf(std::move(clientOf)),
      _signer(std::move(signer)), _secretFailures(limits.secretFailures)
{
}

NoticeHub::~NoticeHub()
{
    shutdown();
    if (_housekeeping.joinable())
        _housekeeping.join();
}

// Some callers hold _mutex, as load() and the storage failure in send() do, so the callback must
// not call back into the hub: the mutex is not recursive and the thread would block on itself.
void NoticeHub::log(const QByteArray &line) const
{
    if (_log)
        _log(line);
}

QByteArray NoticeHub::clientOf(const httplib::Request &request) const
{
    const QByteArray key = _clientOf ? _clientOf(request) : QByteArray();
    return key.isEmpty() ? QByteArray::fromStdString(request.remote_addr) : key;
}

std::chrono::milliseconds NoticeHub::checkInterval() const
{
    return std::clamp(_limits.heartbeat / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void NoticeHub::load()
{
    QList<QByteArray> lines;
    {
        const std::lock_guard lock(_mutex);
        if (_storeFile.isEmpty())
            return;
        QFile file(_storeFile);
        if (!file.exists())
            return;
        const QByteArray name = "notices file " + _storeFile.toUtf8();
        if (file.size() > kMaxStoreBytes || !file.open(QIODevice::ReadOnly)) {
            log(name + " cannot be read; starting without earlier notices");
            return;
        }
        const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        if (root.value(QStringLiteral("version")).toInt() != kStoreVersion) {
            log(name + " is not in a known form; starting without earlier notices");
            return;
        }
        const qint64 now = nowMs();
        qsizetype unusableIds = 0;
        qsizetype datedAhead = 0;
        qint64 highestKept = 0;
        for (const QJsonValue &value : root.value(QStringLiteral("notices")).toArray()) {
            const QJsonObject entry = value.toObject();
            Notice notice;
            notice.id = entry.value(QStringLiteral("id")).toInteger();
            notice.sentAtMs = entry.value(QStringLiteral("sent_at_ms")).toInteger();
            notice.token = entry.value(QStringLiteral("token")).toString();
            notice.group = entry.value(QStringLiteral("group")).toString();
            notice.data =
                QJsonDocument(entry.value(QStringLiteral("event")).toObject()).toJson(QJsonDocument::Compact);
            if (notice.id <= 0 || notice.id > kHighestLoadedId) {
                ++unusableIds;
                continue;
            }
            if (!_notices.empty() && notice.id <= _notices.back().id)
                continue;
            if (notice.sentAtMs > now + kFutureToleranceMs) {
                notice.sentAtMs = now;
                ++datedAhead;
            }
            highestKept = notice.id;
            notice.signature = signatureField(notice.id, notice.data);
            _notices.push_back(std::move(notice));
        }
        // The next id follows the stored last one, unless that leaves no room for more
        // (or is no id at all): then it follows the highest id kept, so that new notices
        // are delivered; clients that name a larger id are told the new position.
        const QJsonValue lastValue = root.value(QStringLiteral("last_id"));
        const qint64 last = lastValue.toInteger(-1);
        if (last >= 0 && last <= kHighestLoadedId) {
            _lastId = std::max(last, highestKept);
        } else {
            _lastId = highestKept;
            if (!lastValue.isUndefined())
                lines << name + ": its last_id " + jsonText(lastValue) +
                             " cannot be counted on from (a notice id is a whole number up to " +
                             QByteArray::number(kHighestLoadedId) +
                             ", which leaves room for more); counting on from " + QByteArray::number(_lastId);
        }
        if (unusableIds > 0)
            lines << name + ": left out " + QByteArray::number(unusableIds) +
                         " notices whose id is not a number from 1 to " +
                         QByteArray::number(kHighestLoadedId);
        if (datedAhead > 0)
            lines << name + ": " + QByteArray::number(datedAhead) + " notices are dated more than " +
                         QByteArray::number(kFutureToleranceMs / 60000) +
                         " minutes ahead of this machine's clock; taken as sent now";
        dropExpiredLocked();
    }
    for (const QByteArray &line : lines)
        log(line);
}

void NoticeHub::addRoutes(httplib::Server &server)
{
    const auto pattern = [](QByteArrayView path) {
        return QString::fromLatin1(path).replace(u'.', QLatin1String("\\.")).toStdString();
    };
    server.Get(pattern(noticesPath), [this](const httplib::Request &request, httplib::Response &response) {
        stream(request, response);
    });
    // The body is read here, not by the library, whose own bound on form bodies (8 KiB)
    // is below what a notice may hold.
    server.Post(pattern(sendNoticePath),
                [this](const httplib::Request &request, httplib::Response &response,
                       const httplib::ContentReader &reader) { send(request, response, reader); });
}

std::optional<bool> NoticeHub::route(const std::string &method, QByteArrayView path,
                                     httplib::Response &response)
{
    const bool streamPath = path == noticesPath;
    if (!streamPath && path != sendNoticePath)
        return std::nullopt;
    const char *wanted = streamPath ? "GET" : "POST";
    if (method == wanted)
        return true;
    sendNoticeError(response, 405, QStringLiteral("wrong_method"),
                    QStringLiteral("use %1 for this address").arg(QLatin1String(wanted)));
    response.set_header("Allow", wanted);
    return false;
}

void NoticeHub::shutdown()
{
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        // A write that waits on a client that takes nothing would hold the stop up.
        for (const std::shared_ptr<Subscriber> &subscriber : std::as_const(_subscribers)) {
            if (subscriber->writingSince && subscriber->socket >= 0)
                ::shutdown(subscriber->socket, SHUT_RDWR);
        }
    }
    _changed.notify_all();
    _housekeepingWake.notify_all();
}

void NoticeHub::dropExpiredLocked()
{
    const qint64 oldest =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(_limits.keptFor).count();
    while (qsizetype(_notices.size()) > _limits.keptNotices)
        _notices.pop_front();
    // Not only from the front: a notice dated later than the ones after it (the clock was
    // set back) must not hold them.
    std::erase_if(_notices, [oldest](const Notice &notice) { return notice.sentAtMs < oldest; });
}

bool NoticeHub::isFor(const Notice &notice, const Subscriber &subscriber)
{
    if (!notice.token.isEmpty())
        return notice.token == subscriber.token;
    return notice.group.isEmpty() || notice.group == subscriber.group;
}

QByteArray NoticeHub::eventsAfterLocked(Subscriber &subscriber) const
{
    QByteArray text;
    for (const Notice &notice : _notices) {
        if (notice.id > subscriber.cursor && isFor(notice, subscriber))
            text += eventText(notice.id, notice.data, notice.signature);
    }
    subscriber.cursor = std::max(subscriber.cursor, _lastId);
    return text;
}

QByteArray NoticeHub::eventsSinceLocked(qint64 sinceMs, const Subscriber &subscriber, int &count) const
{
    QByteArray text;
    count = 0;
    for (const Notice &notice : _notices) {
        if (notice.sentAtMs >= sinceMs && isFor(notice, subscriber)) {
            text += eventText(notice.id, notice.data, notice.signature);
            ++count;
        }
    }
    return text;
}

QByteArray NoticeHub::signatureField(qint64 id, const QByteArray &data) const
{
    return _signer ? _signer->signatureField(QByteArray::number(id), data) : QByteArray();
}

QByteArray NoticeHub::positionEventLocked()
{
    if (_positionSignedFor != _lastId) {
        _positionSignature = signatureField(_lastId, {});
        _positionSignedFor = _lastId;
    }
    return _positionSignature + "id: " + QByteArray::number(_lastId) + "\n\n";
}

void NoticeHub::unregisterLocked(const Subscriber &subscriber)
{
    const auto found = _subscribers.find(subscriber.token);
    if (found == _subscribers.end() || found->get() != &subscriber)
        return;
    _subscribers.erase(found);
    const auto count = _streamsPerClient.find(subscriber.client);
    if (count != _streamsPerClient.end() && --*count <= 0)
        _streamsPerClient.erase(count);
}

void NoticeHub::startHousekeepingLocked()
{
    if (!_housekeeping.joinable() && !_stopping)
        _housekeeping = std::thread([this] { housekeeping(); });
}

// Ends the streams whose write has not gone through within a heartbeat (the client
// takes nothing), and logs the count of refusals left out of the log.
void NoticeHub::housekeeping()
{
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        _housekeepingWake.wait_for(lock, checkInterval());
        if (_stopping)
            break;
        const Clock::time_point now = Clock::now();
        QList<QByteArray> lines;
        QList<std::shared_ptr<Subscriber>> stalled;
        for (const std::shared_ptr<Subscriber> &subscriber : std::as_const(_subscribers)) {
            if (subscriber->writingSince && now - *subscriber->writingSince >= _limits.heartbeat)
                stalled.append(subscriber);
        }
        for (const std::shared_ptr<Subscriber> &subscriber : std::as_const(stalled)) {
            subscriber->end = Subscriber::End::Stalled;
            // Its writer is inside the write, so the socket is still the connection's.
            if (subscriber->socket >= 0)
                ::shutdown(subscriber->socket, SHUT_RDWR);
            unregisterLocked(*subscriber);
            lines << "notice stream for " + maskSecret(subscriber->token).toUtf8() +
                         " dropped: its client took nothing for " +
                         QByteArray::number(qint64(_limits.heartbeat.count())) + " ms";
        }
        if (const QByteArray summary = refusalSummaryLocked(now); !summary.isEmpty())
            lines << summary;
        if (lines.isEmpty())
            continue;
        lock.unlock();
        for (const QByteArray &line : std::as_const(lines))
            log(line);
        lock.lock();
    }
}

void NoticeHub::stream(const httplib::Request &request, httplib::Response &response)
{
    const QString token = QString::fromStdString(request.get_param_value("token")).trimmed();
    if (token.isEmpty())
        return sendNoticeError(response, 400, QStringLiteral("missing_token"),
                               QStringLiteral("token is required"));
    if (token.size() > _limits.maxTokenChars)
        return sendNoticeError(
            response, 400, QStringLiteral("bad_token"),
            QStringLiteral("token is longer than %1 characters").arg(_limits.maxTokenChars));
    std::optional<QString> group = QString();
    if (_registry.classOf)
        group = _registry.classOf(token);
    if (!group)
        return sendNoticeError(response, 404, QStringLiteral("unknown_token"),
                               QStringLiteral("this token is not registered; register it first"));

    const QByteArray client = clientOf(request);
    auto subscriber =
        std::make_shared<Subscriber>(token, *group, client, _hooks.socketOf ? _hooks.socketOf(request) : -1);
    bool replaced = false;
    const bool catchUp = !request.has_header("Last-Event-ID") && request.get_param_value("catch_up") == "1";
    int caughtUp = 0;
    {
        const std::lock_guard lock(_mutex);
        if (_stopping)
            return sendNoticeError(response, 503, QStringLiteral("stopping"),
                                   QStringLiteral("the server is stopping"));
        const auto earlier = _subscribers.find(token);
        replaced = earlier != _subscribers.end();
        // A token's new stream takes its earlier one's place; any other needs a free one.
        if (!replaced && _subscribers.size() >= _limits.maxStreams && !makeRoomLocked(client, response))
            return;
        if (replaced) {
            // The token's earlier stream ends: its client has gone, or this one is it
            // again. A write of it under way is cut short.
            Subscriber &before = **earlier;
            before.end = Subscriber::End::Replaced;
            if (before.writingSince && before.socket >= 0)
                ::shutdown(before.socket, SHUT_RDWR);
            unregisterLocked(before);
        }
        subscriber->opened = ++_streamsOpened;
        _subscribers.insert(token, subscriber);
        ++_streamsPerClient[client];
        startHousekeepingLocked();
        dropExpiredLocked();
        // A client that names an id this server has handed out gets what came after it;
        // any other (a new client, or one from before the notices file was lost) starts
        // at the newest notice and is told where that is. A client without an id that
        // asks to catch up (its first stream) gets the notices of the last day first.
        bool known = false;
        const qint64 last =
            QByteArray::fromStdString(request.get_header_value("Last-Event-ID")).trimmed().toLongLong(&known);
        subscriber->pending = "retry: " + QByteArray::number(kRetryMs) + '\n';
        if (known && last >= 0 && last <= _lastId) {
            subscriber->cursor = last;
            subscriber->pending += eventsAfterLocked(*subscriber);
        } else {
            if (catchUp) {
                const qint64 since =
                    nowMs() -
                    std::chrono::duration_cast<std::chrono::milliseconds>(_limits.catchUpWindow).count();
                subscriber->pending += eventsSinceLocked(since, *subscriber, caughtUp);
            }
            subscriber->cursor = _lastId;
        }
        // The position, as an event without data, so that the client stores it (and a
        // catch-up ends there).
        subscriber->pending += positionEventLocked();
    }
    _changed.notify_all(); // a stream that made room, or the token's earlier one, ends
    if (_hooks.opened)
        _hooks.opened();
    if (subscriber->socket >= 0) {
        // What the client does not acknowledge within a heartbeat ends the connection:
        // a machine that went away without closing it frees its place.
        const unsigned int userTimeout = unsigned(std::max<qint64>(1, _limits.heartbeat.count()));
        ::setsockopt(subscriber->socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    }
    log("notice stream opened for " + maskSecret(token).toUtf8() + " at " +
        QByteArray::number(subscriber->cursor) + (replaced ? " in place of its earlier stream" : "") +
        (catchUp ? ", with the " + QByteArray::number(caughtUp) + " notices of the last " +
                       QByteArray::number(qint64(_limits.catchUpWindow.count())) + " h"
                 : QByteArray()));

    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    if (catchUp)
        response.set_header("Brimble-Catch-Up",
                            std::to_string(std::chrono::seconds(_limits.catchUpWindow).count()));
    // nginx passes the events on at once with this, also where buffering is on.
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink &sink) { return writeEvents(*subscriber, sink); },
        [this, subscriber](bool) { endStream(subscriber); });
}

bool NoticeHub::writeEvents(Subscriber &subscriber, httplib::DataSink &sink)
{
    QByteArray piece;
    {
        std::unique_lock lock(_mutex);
        if (subscriber.written >= subscriber.pending.size()) {
            subscriber.pending.clear();
            subscriber.written = 0;
            const auto heartbeatDue = subscriber.lastWrite + _limits.heartbeat;
            _changed.wait_until(lock, std::min(heartbeatDue, Clock::now() + checkInterval()), [&] {
                return _stopping || subscriber.end != Subscriber::End::No || _lastId > subscriber.cursor;
            });
            if (!_stopping && subscriber.end == Subscriber::End::No) {
                subscriber.pending = eventsAfterLocked(subscriber);
                if (subscriber.pending.isEmpty() && Clock::now() >= heartbeatDue)
                    subscriber.pending = ": keep-alive\n\n";
            }
        }
        if (_stopping || subscriber.end != Subscriber::End::No)
            return false;
        if (subscriber.socket >= 0 && peerGone(subscriber.socket)) {
            unregisterLocked(subscriber);
            return false;
        }
        if (subscriber.pending.isEmpty())
            return true; // a notice for another device, or nothing yet: wait on
        piece = subscriber.pending.mid(subscriber.written, kWritePieceBytes);
        subscriber.written += piece.size();
        subscriber.writingSince = Clock::now();
    }
    const bool written = sink.write(piece.constData(), size_t(piece.size()));
    const std::lock_guard lock(_mutex);
    subscriber.writingSince.reset();
    subscriber.lastWrite = Clock::now();
    return written && !_stopping && subscriber.end == Subscriber::End::No;
}

bool NoticeHub::makeRoomLocked(const QByteArray &client, httplib::Response &response)
{
    const int mine = _streamsPerClient.value(client);
    const qsizetype holders = _streamsPerClient.size() + (mine == 0 ? 1 : 0);
    const int share = std::max<int>(_limits.maxStreamsPerClient, int(_limits.maxStreams / holders));
    if (mine >= share && mine < _subscribers.size()) {
        response.set_header("Retry-After", std::to_string(kStreamsFullRetrySeconds));
        sendNoticeError(response, 503, QStringLiteral("streams_full_here"),
                        QStringLiteral("all %1 notice streams are taken and this address holds %2 of them, "
                                       "its share; try again later")
                            .arg(_limits.maxStreams)
                            .arg(mine));
        return false;
    }
    // The client holding the most gives up its oldest stream, when that makes the shares
    // more even (and never back and forth).
    QByteArray largest;
    int most = 0;
    for (auto it = _streamsPerClient.cbegin(); it != _streamsPerClient.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            largest = it.key();
        }
    }
    if (most <= mine + 1) {
        response.set_header("Retry-After", std::to_string(kStreamsFullRetrySeconds));
        sendNoticeError(
            response, 503, QStringLiteral("streams_full"),
            QStringLiteral("%1 devices are listening already; try again later").arg(_limits.maxStreams));
        return false;
    }
    std::shared_ptr<Subscriber> oldest;
    for (const std::shared_ptr<Subscriber> &subscriber : std::as_const(_subscribers)) {
        if (subscriber->client == largest && (!oldest || subscriber->opened < oldest->opened))
            oldest = subscriber;
    }
    oldest->end = Subscriber::End::MadeRoom;
    if (oldest->writingSince && oldest->socket >= 0)
        ::shutdown(oldest->socket, SHUT_RDWR);
    unregisterLocked(*oldest);
    log("notice stream for " + maskSecret(oldest->token).toUtf8() + " from " + printablePath(largest) +
        " closed to make room for one from " + printablePath(client) + " (every place taken; " +
        printablePath(largest) + " held " + QByteArray::number(most) + ")");
    return true;
}

void NoticeHub::classChanged(const QString &token, const QString &group)
{
    const std::lock_guard lock(_mutex);
    if (const auto found = _subscribers.constFind(token); found != _subscribers.cend())
        (*found)->group = group;
}

bool NoticeHub::isListening(const QString &token) const
{
    const std::lock_guard lock(_mutex);
    return _subscribers.contains(token);
}

void NoticeHub::endStream(const std::shared_ptr<Subscriber> &subscriber)
{
    const std::lock_guard lock(_mutex);
    unregisterLocked(*subscriber);
}

bool NoticeHub::authorized(const httplib::Request &request) const
{
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme is matched exactly, capitals included, and a header with nothing after "Bearer "
    // is refused before any comparison.
    if (header.size() <= scheme.size() || header.compare(0, scheme.size(), scheme) != 0)
        return false;
    return sameSecret(QByteArray::fromStdString(header.substr(scheme.size())).trimmed(), _adminSecret);
}

QByteArray NoticeHub::refusalSummaryLocked(Clock::time_point now)
{
    if (now - _refusalsSince < _limits.refusalLogInterval)
        return {};
    QByteArray line;
    if (_refusalsCounted > 0)
        line = "notice sending refused " + QByteArray::number(_refusalsCounted) +
               " more times (wrong or missing administrator secret, or locked out) in the last " +
               QByteArray::number(wholeSeconds(
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - _refusalsSince))) +
               " s";
    _refusalsSince = now;
    _refusalsLogged = 0;
    _refusalsCounted = 0;
    return line;
}

void NoticeHub::logRefusal(const QByteArray &line)
{
    QByteArray summary;
    bool shown = false;
    {
        const std::lock_guard lock(_mutex);
        startHousekeepingLocked();
        summary = refusalSummaryLocked(Clock::now());
        shown = _refusalsLogged < kRefusalLinesPerInterval;
        if (shown)
            ++_refusalsLogged;
        else
            ++_refusalsCounted;
    }
    if (!summary.isEmpty())
        log(summary);
    if (shown)
        log(line);
}

bool NoticeHub::admitSender(const httplib::Request &request, httplib::Response &response)
{
    if (_adminSecret.isEmpty()) {
        sendNoticeError(response, 403, QStringLiteral("sending_off"),
                        QStringLiteral("sending notices is off: the server was started without "
                                       "--admin-secret-file"));
        return false;
    }
    const QByteArray client = clientOf(request);
    const QByteArray from = " from " + printablePath(client);
    const Clock::time_point now = Clock::now();
    // A client locked out is not asked for its secret, so that guessing goes no faster.
    if (const std::chrono::milliseconds wait = _secretFailures.lockedFor(client, now); wait.count() > 0) {
        logRefusal("notice refused: sending" + from + " is locked out after wrong secrets");
        const qint64 seconds = wholeSeconds(wait);
        response.set_header("Retry-After", std::to_string(seconds));
        sendNoticeError(response, 429, QStringLiteral("too_many_failures"),
                        QStringLiteral("too many wrong administrator secrets from this address; "
                                       "try again in %1 s")
                            .arg(seconds));
        return false;
    }
    if (authorized(request)) {
        _secretFailures.succeed(client);
        return true;
    }
    const std::chrono::milliseconds lock = _secretFailures.fail(client, now);
    QByteArray line = "notice refused: wrong or missing administrator secret" + from;
    QString message = QStringLiteral("send the administrator's secret as \"Authorization: Bearer SECRET\"");
    if (lock.count() > 0) {
        const qint64 seconds = wholeSeconds(lock);
        line += "; sending from there is locked for " + QByteArray::number(seconds) + " s";
        message += QStringLiteral("; after this many wrong secrets, this address may try again in %1 s")
                       .arg(seconds);
        response.set_header("Retry-After", std::to_string(seconds));
    }
    logRefusal(line);
    response.set_header("WWW-Authenticate", "Bearer");
    sendNoticeError(response, 401, QStringLiteral("unauthorized"), message);
    return false;
}

void NoticeHub::send(const httplib::Request &request, httplib::Response &response,
                     const httplib::ContentReader &reader)
{
    // The body comes first, also for a refusal: a connection closed on a body not read
    // may lose the answer on its way.
    const QString tooLong =
        QStringLiteral("the request body is longer than %1 bytes").arg(_limits.maxRequestBytes);
    if (request.is_multipart_form_data()) {
        const bool read = reader([](const httplib::MultipartFormData &) { return true; },
                                 [](const char *, size_t) { return true; });
        if (!read && response.status == 413)
            return sendNoticeError(response, 413, QStringLiteral("too_large"), tooLong);
        return sendNoticeError(
            response, 415, QStringLiteral("wrong_form"),
            QStringLiteral("send the fields form-encoded (application/x-www-form-urlencoded), "
                           "as curl --data-urlencode does"));
    }
    QByteArray bodyBytes;
    bool overBound = false;
    const bool read = reader([&](const char *data, size_t length) {
        if (bodyBytes.size() + qint64(length) > _limits.maxRequestBytes) {
            overBound = true;
            return false;
        }
        bodyBytes.append(data, qsizetype(length));
        return true;
    });
    if (overBound || (!read && response.status == 413))
        return sendNoticeError(response, 413, QStringLiteral("too_large"), tooLong);
    if (!read)
        return sendNoticeError(response, 400, QStringLiteral("bad_body"),
                               QStringLiteral("the request body could not be read whole"));
    if (!admitSender(request, response))
        return;

    const QHash<QString, QString> fields = parseFormBody(bodyBytes);
    static const QStringList known{QStringLiteral("title"), QStringLiteral("body"), QStringLiteral("data"),
                                   QStringLiteral("token"), QStringLiteral("group")};
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (!known.contains(it.key()))
            return sendNoticeError(
                response, 400, QStringLiteral("unknown_field"),
                QStringLiteral("unknown field \"%1\"; a notice has the fields title, body, "
                               "data, token (one device) and group (one class)")
                    .arg(QString::fromUtf8(printablePath(it.key().left(64).toUtf8()))));
    }
    const QString title = fields.value(QStringLiteral("title")).trimmed();
    const QString body = fields.value(QStringLiteral("body")).trimmed();
    const QString token = fields.value(QStringLiteral("token")).trimmed();
    const QString group = fields.value(QStringLiteral("group")).trimmed();
    const QByteArray dataText = fields.value(QStringLiteral("data")).toUtf8();
    if (characterCount(title) > _limits.maxTitleChars)
        return sendNoticeError(
            response, 413, QStringLiteral("too_large"),
            QStringLiteral("title is longer than %1 characters").arg(_limits.maxTitleChars));
    if (characterCount(body) > _limits.maxBodyChars)
        return sendNoticeError(response, 413, QStringLiteral("too_large"),
                               QStringLiteral("body is longer than %1 characters").arg(_limits.maxBodyChars));
    if (dataText.size() > _limits.maxDataBytes)
        return sendNoticeError(response, 413, QStringLiteral("too_large"),
                               QStringLiteral("data is longer than %1 bytes").arg(_limits.maxDataBytes));
    if (token.size() > _limits.maxTokenChars)
        return sendNoticeError(
            response, 400, QStringLiteral("bad_token"),
            QStringLiteral("token is longer than %1 characters").arg(_limits.maxTokenChars));
    if (characterCount(group) > _limits.maxGroupChars)
        return sendNoticeError(
            response, 400, QStringLiteral("bad_group"),
            QStringLiteral("group is longer than %1 characters").arg(_limits.maxGroupChars));
    if (fields.contains(QStringLiteral("token")) && token.isEmpty())
        return sendNoticeError(response, 400, QStringLiteral("bad_token"),
                               QStringLiteral("token is empty; leave it out to send to every device"));
    if (fields.contains(QStringLiteral("group")) && group.isEmpty())
        return sendNoticeError(response, 400, QStringLiteral("bad_group"),
                               QStringLiteral("group is empty; leave it out to send to every class"));
    if (!token.isEmpty() && !group.isEmpty())
        return sendNoticeError(response, 400, QStringLiteral("two_targets"),
                               QStringLiteral("give token (one device) or group (one class), not both"));
    QJsonObject data;
    if (const QString problem = readNoticeData(dataText, data); !problem.isEmpty())
        return sendNoticeError(response, 400, QStringLiteral("bad_data"), problem);
    if (title.isEmpty() && body.isEmpty() && !data.contains(QStringLiteral("title")) &&
        !data.contains(QStringLiteral("body")))
        return sendNoticeError(response, 400, QStringLiteral("empty"),
                               QStringLiteral("a notice needs a title or a body"));
    // The registered devices it is for; a target that names none is a mistake.
    qsizetype targets = 0;
    if (!token.isEmpty()) {
        if (_registry.classOf && !_registry.classOf(token))
            return sendNoticeError(
                response, 404, QStringLiteral("unknown_token"),
                QStringLiteral("no device is registered with the token %1").arg(maskSecret(token)));
        targets = 1;
    } else {
        targets = _registry.countIn ? _registry.countIn(group) : 0;
        if (!group.isEmpty() && targets == 0)
            return sendNoticeError(response, 404, QStringLiteral("unknown_group"),
                                   QStringLiteral("no registered device is in the class \"%1\"")
                                       .arg(QString::fromUtf8(printablePath(group.toUtf8()))));
    }

    qint64 id = 0;
    qsizetype listening = 0;
    {
        const std::lock_guard lock(_mutex);
        const auto now = Clock::now();
        while (!_recentSends.empty() && now - _recentSends.front() >= kSendWindow)
            _recentSends.pop_front();
        if (qsizetype(_recentSends.size()) >= _limits.sendsPerMinute) {
            const auto wait =
                std::chrono::ceil<std::chrono::seconds>(_recentSends.front() + kSendWindow - now);
            response.set_header("Retry-After", std::to_string(std::max<qint64>(1, wait.count())));
            return sendNoticeError(response, 429, QStringLiteral("too_many"),
                                   QStringLiteral("more than %1 notices a minute; try again shortly")
                                       .arg(_limits.sendsPerMinute));
        }
        if (_lastId >= kMaxNoticeId)
            return sendNoticeError(response, 500, QStringLiteral("ids_used_up"),
                                   QStringLiteral("notice ids are used up; start with a new notices file"));
        Notice notice;
        notice.id = _lastId + 1;
        notice.sentAtMs = nowMs();
        notice.token = token;
        notice.group = group;
        notice.data = noticeEvent(notice.id, title, body, data);
        notice.signature = signatureField(notice.id, notice.data);
        const qint64 previousLast = _lastId;
        _notices.push_back(notice);
        _lastId = notice.id;
        const QString error = saveLocked();
        if (!error.isEmpty()) {
            _notices.pop_back();
            _lastId = previousLast;
            log("could not store a notice in " + _storeFile.toUtf8() + ": " + error.toUtf8());
            return sendNoticeError(response, 500, QStringLiteral("storage_failed"),
                                   QStringLiteral("storage failed"));
        }
        dropExpiredLocked();
        _recentSends.push_back(now);
        id = notice.id;
        for (const std::shared_ptr<Subscriber> &subscriber : std::as_const(_subscribers))
            listening += isFor(notice, *subscriber) ? 1 : 0;
    }
    _changed.notify_all();
    // The others it is for get it at their next start (from the kept notices).
    const qsizetype later = std::max<qsizetype>(0, targets - listening);
    log("notice " + QByteArray::number(id) + " sent to " +
        (!token.isEmpty()   ? maskSecret(token).toUtf8()
         : !group.isEmpty() ? "the class \"" + printablePath(group.toUtf8()) + '"'
                            : QByteArray("every device")) +
        ": " + QByteArray::number(listening) + " listening now, " + QByteArray::number(later) +
        " more registered to get it at their next start");
    sendJson(response, 200,
             QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                         {QStringLiteral("id"), id},
                         {QStringLiteral("listening"), listening},
                         {QStringLiteral("registered"), later}});
}

QString NoticeHub::saveLocked() const
{
    if (_storeFile.isEmpty())
        return {};
    QJsonArray notices;
    const qint64 oldest =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(_limits.keptFor).count();
    const qsizetype skip = std::max<qsizetype>(0, qsizetype(_notices.size()) - _limits.keptNotices);
    for (qsizetype i = skip; i < qsizetype(_notices.size()); ++i) {
        const Notice &notice = _notices[size_t(i)];
        if (notice.sentAtMs < oldest)
            continue;
        QJsonObject entry{{QStringLiteral("id"), notice.id},
                          {QStringLiteral("sent_at_ms"), notice.sentAtMs},
                          {QStringLiteral("event"), QJsonDocument::fromJson(notice.data).object()}};
        if (!notice.token.isEmpty())
            entry.insert(QStringLiteral("token"), notice.token);
        if (!notice.group.isEmpty())
            entry.insert(QStringLiteral("group"), notice.group);
        notices.append(entry);
    }
    const QByteArray bytes = QJsonDocument(QJsonObject{{QStringLiteral("version"), kStoreVersion},
                                                       {QStringLiteral("last_id"), _lastId},
                                                       {QStringLiteral("notices"), notices}})
                                 .toJson(QJsonDocument::Compact) +
                             '\n';
    return replacePrivateFile(_storeFile, bytes);
}

QByteArray readAdminSecretFile(const QString &path)
{
    constexpr qsizetype kMinSecretChars = 16;
    QByteArray bytes = readOwnerOnlyFile(path, maxAdminSecretFileBytes, QStringLiteral("secret file"),
                                         QStringLiteral("it holds the secret alone, on its first line"));
    const qsizetype lineEnd = bytes.indexOf('\n');
    const QByteArray secret = (lineEnd < 0 ? bytes : bytes.left(lineEnd)).trimmed();
    if (secret.size() < kMinSecretChars)
        throw std::runtime_error(QStringLiteral("the secret in %1 is shorter than %2 characters")
                                     .arg(path)
                                     .arg(kMinSecretChars)
                                     .toStdString());
    return secret;
}

} // namespace brimble::content_server
