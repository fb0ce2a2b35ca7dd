/*
 * Takes notices from an administrator by POST, numbers them, keeps the latest in memory and in a
 * JSON file, and pushes them to clients over long-lived Server-Sent Events responses. send()
 * appends a notice under _mutex, stores it and wakes the streams through _changed; each stream has
 * its own cursor and picks out the later notices meant for its token. The mutex guards the deque,
 * the last id, the stream count and the stopping flag, and methods ending in Locked expect it to
 * be held. Call load() before serving; the hub must outlive the server's handlers, which hold a
 * pointer to it.
 */
#include "NoticeHub.h"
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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brimble::content_server {

namespace {

// Must not be 0: load() reads a missing version, or a file that is not JSON, as 0 and relies on
// that differing from this number. Raising it makes load() pass over files written before.
constexpr int kStoreVersion = 1;
// The first event tells the client to wait this long before it reconnects.
constexpr int kRetryMs = 1000;
// A client told that the streams are full tries again after about this long.
constexpr int kStreamsFullRetrySeconds = 30;
// Checked before the file is read, so that an oversized file is not pulled into memory.
constexpr qint64 kMaxStoreBytes = 64 * 1024 * 1024;
// The window behind sendsPerMinute; the text of the 429 answer says "a minute" and has to change
// with it.
constexpr std::chrono::minutes kSendWindow{1};

// Wall-clock time, because a notice's age must still make sense after a restart. Heartbeats and
// the send limit use steady_clock instead, which a clock change does not disturb.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    response.status = status;
    response.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(),
                         "application/json; charset=utf-8");
}

void sendError(httplib::Response &response, int status, const QString &error, const QString &message)
{
    sendJson(response, status,
             QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                         {QStringLiteral("error"), error},
                         {QStringLiteral("message"), message}});
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The blank line ends the event, so `data` must not hold a line break; noticeEvent() and load()
// both produce compact JSON, which has none. Id 7 gives "id: 7", then "data: {...}", then an empty
// line.
QByteArray eventText(qint64 id, const QByteArray &data)
{
    return "id: " + QByteArray::number(id) + "\ndata: " + data + "\n\n";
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

} // namespace

// One open stream: where it stands and whom it is for.
struct NoticeHub::Subscriber {
    // Belongs to a single response: the handler fills it in, then the content provider uses it on
    // successive calls. Other streams do not see it, which is why lastWrite can be touched without
    // _mutex.
    QString token;
    qint64 cursor = 0;  // the id of the last event sent, or of the position when it opened
    QByteArray opening; // sent first: the position, or what was missed
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();
};

NoticeHub::NoticeHub(QString storeFile, QByteArray adminSecret, NoticeLimits limits, Log log,
                     TokenCheck isKnown)
    : _storeFile(std::move(storeFile)), _adminSecret(std::move(adminSecret)), _limits(limits),
      _log(std::move(log)), _isKnown(std::move(isKnown))
{
}

NoticeHub::~NoticeHub()
{
    // Wakes the streams but does not wait for them to finish. Their callbacks use this object, so
    // the server must be done with them before the hub is destroyed.
    shutdown();
}

// Some callers hold _mutex, as load() and the storage failure in send() do, so the callback must
// not call back into the hub: the mutex is not recursive and the thread would block on itself.
void NoticeHub::log(const QByteArray &line) const
{
    if (_log)
        _log(line);
}

void NoticeHub::load()
{
    const std::lock_guard lock(_mutex);
    if (_storeFile.isEmpty())
        return;
    QFile file(_storeFile);
    if (!file.exists())
        return;
    if (file.size() > kMaxStoreBytes || !file.open(QIODevice::ReadOnly)) {
        log("notices file " + _storeFile.toUtf8() + " cannot be read; starting without earlier notices");
        return;
    }
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.value(QStringLiteral("version")).toInt() != kStoreVersion) {
        log("notices file " + _storeFile.toUtf8() +
            " is not in a known form; starting without earlier notices");
        return;
    }
    // Stored apart from the notices so that numbering goes on even when all of them have expired.
    // Starting again at 1 would put new notices behind the cursors that clients remember.
    _lastId = root.value(QStringLiteral("last_id")).toInteger();
    for (const QJsonValue &value : root.value(QStringLiteral("notices")).toArray()) {
        const QJsonObject entry = value.toObject();
        Notice notice;
        notice.id = entry.value(QStringLiteral("id")).toInteger();
        notice.sentAtMs = entry.value(QStringLiteral("sent_at_ms")).toInteger();
        notice.token = entry.value(QStringLiteral("token")).toString();
        // The file holds the event as a nested object; it is turned back into the one-line text
        // that the streams send, the reverse of what saveLocked() does.
        notice.data =
            QJsonDocument(entry.value(QStringLiteral("event")).toObject()).toJson(QJsonDocument::Compact);
        // Ids must rise through the deque, as eventsAfterLocked() and the trimming from the front
        // assume. An entry that is not an object or lacks an id reads as 0 and is dropped here, as
        // is a repeated id.
        if (notice.id <= 0 || (!_notices.empty() && notice.id <= _notices.back().id))
            continue;
        // Covers a last_id smaller than the ids beside it: last_id 5 with a notice 7 continues at
        // 8, so 7 is not given out twice.
        _lastId = std::max(_lastId, notice.id);
        _notices.push_back(std::move(notice));
    }
    dropExpiredLocked();
}

void NoticeHub::addRoutes(httplib::Server &server)
{
    // httplib reads a route as a regular expression, so a dot in a path has to be escaped to match
    // just a dot.
    const auto pattern = [](QByteArrayView path) {
        return QString::fromLatin1(path).replace(u'.', QLatin1String("\\.")).toStdString();
    };
    server.Get(pattern(noticesPath), [this](const httplib::Request &request, httplib::Response &response) {
        stream(request, response);
    });
    server.Post(pattern(sendNoticePath), [this](const httplib::Request &request,
                                                httplib::Response &response) { send(request, response); });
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
    response.status = 405;
    response.set_header("Allow", wanted);
    response.set_content(streamPath ? "Use GET.\n" : "Use POST.\n", "text/plain; charset=utf-8");
    return false;
}

void NoticeHub::shutdown()
{
    {
        // The flag is set under the mutex so that a stream cannot check it, find it false and then
        // begin its wait after the notification has gone by.
        const std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
}

void NoticeHub::dropExpiredLocked()
{
    const qint64 oldest =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(_limits.keptFor).count();
    // Removes from the front, the oldest end, until both limits hold. With keptNotices at 100, a
    // deque of 101 loses one notice even if that one is recent.
    while (!_notices.empty() &&
           (qsizetype(_notices.size()) > _limits.keptNotices || _notices.front().sentAtMs < oldest))
        _notices.pop_front();
}

QByteArray NoticeHub::eventsAfterLocked(qint64 &cursor, const QString &token) const
{
    QByteArray text;
    for (const Notice &notice : _notices) {
        if (notice.id <= cursor)
            continue;
        if (notice.token.isEmpty() || notice.token == token)
            text += eventText(notice.id, notice.data);
    }
    // The cursor also moves past notices for other devices. Otherwise the wait condition in
    // stream(), _lastId > cursor, would stay true and the stream would spin without sending
    // anything.
    cursor = std::max(cursor, _lastId);
    return text;
}

void NoticeHub::stream(const httplib::Request &request, httplib::Response &response)
{
    const QString token = QString::fromStdString(request.get_param_value("token")).trimmed();
    if (token.isEmpty())
        return sendError(response, 400, QStringLiteral("missing_token"), QStringLiteral("token is required"));
    if (token.size() > _limits.maxTokenChars)
        return sendError(response, 400, QStringLiteral("bad_token"),
                         QStringLiteral("token is longer than %1 characters").arg(_limits.maxTokenChars));
    // Asked before _mutex is taken, so that a slow lookup does not hold up the other streams and
    // senders.
    if (_isKnown && !_isKnown(token))
        return sendError(response, 404, QStringLiteral("unknown_token"),
                         QStringLiteral("this token is not registered; register it first"));

    auto subscriber = std::make_shared<Subscriber>();
    subscriber->token = token;
    {
        const std::lock_guard lock(_mutex);
        if (_stopping)
            return sendError(response, 503, QStringLiteral("stopping"),
                             QStringLiteral("the server is stopping"));
        // The check and the increment below share one lock; apart, two requests arriving at 63 of
        // 64 streams could both get in.
        if (_streams >= _limits.maxStreams) {
            response.set_header("Retry-After", std::to_string(kStreamsFullRetrySeconds));
            return sendError(
                response, 503, QStringLiteral("streams_full"),
                QStringLiteral("%1 devices are listening already; try again later").arg(_limits.maxStreams));
        }
        // Paired with the decrement in the release callback below. A return added between here and
        // the registration of that callback would lose a slot for good.
        ++_streams;
        dropExpiredLocked();
        // A client that names an id this server has handed out gets what came after it;
        // any other (a new client, or one from before the notices file was lost) starts
        // at the newest notice and is told where that is.
        bool known = false;
        // A missing header, or one that is not a number, leaves `known` false.
        const qint64 last =
            QByteArray::fromStdString(request.get_header_value("Last-Event-ID")).trimmed().toLongLong(&known);
        subscriber->opening = "retry: " + QByteArray::number(kRetryMs) + '\n';
        // With _lastId at 12, a client naming 9 gets those of 10 to 12 that are for it, and its
        // cursor becomes 12. One naming 40 gets no old notices and starts at 12. Naming 0 asks for
        // all that are still kept.
        if (known && last >= 0 && last <= _lastId) {
            subscriber->cursor = last;
            subscriber->opening += eventsAfterLocked(subscriber->cursor, token);
        } else {
            subscriber->cursor = _lastId;
        }
        // The position, as an event without data, so that the client stores it.
        subscriber->opening += "id: " + QByteArray::number(subscriber->cursor) + "\n\n";
    }
    log("notice stream opened for " + maskSecret(token).toUtf8() + " at " +
        QByteArray::number(subscriber->cursor));

    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    // nginx passes the events on at once with this, also where buffering is on.
    response.set_header("X-Accel-Buffering", "no");
    // httplib calls the provider again as long as it returns true, and the stream occupies a
    // worker thread throughout. The subscriber is held by a shared pointer because the callback
    // outlives this handler.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber](size_t, httplib::DataSink &sink) {
            QByteArray text;
            {
                std::unique_lock lock(_mutex);
                if (!subscriber->opening.isEmpty()) {
                    text = std::exchange(subscriber->opening, QByteArray());
                } else {
                    // Counted from the last write, not from now, so that notices for other devices
                    // do not put the heartbeat off. With 25 seconds, a foreign notice 10 seconds
                    // after a write wakes the stream, which then waits just the remaining 15.
                    const auto heartbeatDue = subscriber->lastWrite + _limits.heartbeat;
                    _changed.wait_until(lock, heartbeatDue,
                                        [&] { return _stopping || _lastId > subscriber->cursor; });
                    // Stopping comes before any pending notice; a client that reconnects with its
                    // last id gets that notice from the kept ones.
                    if (_stopping)
                        return false;
                    text = eventsAfterLocked(subscriber->cursor, subscriber->token);
                    // The wait also ends early for a notice meant for another device, so the time
                    // is checked again before a comment line is sent.
                    if (text.isEmpty() && std::chrono::steady_clock::now() >= heartbeatDue)
                        text = ": keep-alive\n\n";
                }
            }
            if (text.isEmpty())
                return true; // a notice for another device: wait on
            // The lock is released by now: a slow client delays its own stream, not the senders or
            // other listeners.
            subscriber->lastWrite = std::chrono::steady_clock::now();
            return sink.write(text.constData(), size_t(text.size()));
        },
        [this](bool) {
            // httplib runs this when it is finished with the response, whether the stream ended
            // well or the client vanished, so the flag it passes is ignored.
            const std::lock_guard lock(_mutex);
            --_streams;
        });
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

void NoticeHub::send(const httplib::Request &request, httplib::Response &response)
{
    // Has to come before authorized(), which would otherwise compare the given text with an empty
    // secret.
    if (_adminSecret.isEmpty())
        return sendError(response, 403, QStringLiteral("sending_off"),
                         QStringLiteral("sending notices is off: the server was started without "
                                        "--admin-secret-file"));
    if (!authorized(request)) {
        log("notice refused: wrong or missing administrator secret from " +
            QByteArray::fromStdString(request.remote_addr));
        response.set_header("WWW-Authenticate", "Bearer");
        return sendError(
            response, 401, QStringLiteral("unauthorized"),
            QStringLiteral("send the administrator's secret as \"Authorization: Bearer SECRET\""));
    }
    const QHash<QString, QString> fields = parseFormBody(QByteArray::fromStdString(request.body));
    const QString title = fields.value(QStringLiteral("title")).trimmed();
    const QString body = fields.value(QStringLiteral("body")).trimmed();
    const QString token = fields.value(QStringLiteral("token")).trimmed();
    const QByteArray dataText = fields.value(QStringLiteral("data")).toUtf8();
    // Titles, bodies and tokens are measured in UTF-16 units, as QString counts them, but data in
    // UTF-8 bytes. An emoji outside the basic plane counts as 2 in a title and 4 in data.
    if (title.size() > _limits.maxTitleChars)
        return sendError(response, 413, QStringLiteral("too_large"),
                         QStringLiteral("title is longer than %1 characters").arg(_limits.maxTitleChars));
    if (body.size() > _limits.maxBodyChars)
        return sendError(response, 413, QStringLiteral("too_large"),
                         QStringLiteral("body is longer than %1 characters").arg(_limits.maxBodyChars));
    if (dataText.size() > _limits.maxDataBytes)
        return sendError(response, 413, QStringLiteral("too_large"),
                         QStringLiteral("data is longer than %1 bytes").arg(_limits.maxDataBytes));
    if (token.size() > _limits.maxTokenChars)
        return sendError(response, 400, QStringLiteral("bad_token"),
                         QStringLiteral("token is longer than %1 characters").arg(_limits.maxTokenChars));
    QJsonObject data;
    if (const QString problem = readNoticeData(dataText, data); !problem.isEmpty())
        return sendError(response, 400, QStringLiteral("bad_data"), problem);
    // A title or body inside the data object is enough, so a sender can leave the display entirely
    // to the client.
    if (title.isEmpty() && body.isEmpty() && !data.contains(QStringLiteral("title")) &&
        !data.contains(QStringLiteral("body")))
        return sendError(response, 400, QStringLiteral("empty"),
                         QStringLiteral("a notice needs a title or a body"));

    qint64 id = 0;
    {
        const std::lock_guard lock(_mutex);
        const auto now = std::chrono::steady_clock::now();
        // A sliding window: sends leave it one by one as they turn a minute old. Only stored
        // notices are entered, so refused or failed requests do not use up the allowance.
        while (!_recentSends.empty() && now - _recentSends.front() >= kSendWindow)
            _recentSends.pop_front();
        if (qsizetype(_recentSends.size()) >= _limits.sendsPerMinute) {
            // Rounded up so that a client obeying it does not return too soon: if the oldest send
            // was 45.2 seconds ago, 14.8 remain and the header says 15.
            const auto wait =
                std::chrono::ceil<std::chrono::seconds>(_recentSends.front() + kSendWindow - now);
            response.set_header("Retry-After", std::to_string(std::max<qint64>(1, wait.count())));
            return sendError(response, 429, QStringLiteral("too_many"),
                             QStringLiteral("more than %1 notices a minute; try again shortly")
                                 .arg(_limits.sendsPerMinute));
        }
        Notice notice;
        // Taken from _lastId rather than the newest kept notice, since the deque may be empty
        // after expiry.
        notice.id = _lastId + 1;
        notice.sentAtMs = nowMs();
        notice.token = token;
        notice.data = noticeEvent(notice.id, title, body, data);
        const qint64 previousLast = _lastId;
        _notices.push_back(notice);
        // Set before saving because saveLocked() writes _lastId into the file.
        _lastId = notice.id;
        const QString error = saveLocked();
        if (!error.isEmpty()) {
            // Undoes the two changes above. The lock has been held since, so no stream has seen
            // the notice and its id can be used again.
            _notices.pop_back();
            _lastId = previousLast;
            log("could not store a notice in " + _storeFile.toUtf8() + ": " + error.toUtf8());
            return sendError(response, 500, QStringLiteral("storage_failed"),
                             QStringLiteral("storage failed"));
        }
        // Trimming waits until the save has succeeded, so that a failed save leaves the earlier
        // notices as they were. saveLocked() applies the same limits itself while writing.
        dropExpiredLocked();
        _recentSends.push_back(now);
        id = notice.id;
    }
    // Wakes all streams, since each must compare the notice with its own token. Done after the
    // lock is released, so that they do not wake just to wait for it.
    _changed.notify_all();
    log("notice " + QByteArray::number(id) + " sent to " +
        (token.isEmpty() ? QByteArray("every device") : maskSecret(token).toUtf8()));
    sendJson(response, 200,
             QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")}, {QStringLiteral("id"), id}});
}

QString NoticeHub::saveLocked() const
{
    // Without a file there is nothing to do, and the empty string tells send() that storing
    // succeeded.
    if (_storeFile.isEmpty())
        return {};
    QJsonArray notices;
    const qint64 oldest =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(_limits.keptFor).count();
    // The new notice is already in the deque, so it may be one over the limit: 101 notices with a
    // limit of 100 give a skip of 1, leaving out the oldest.
    const qsizetype skip = std::max<qsizetype>(0, qsizetype(_notices.size()) - _limits.keptNotices);
    for (qsizetype i = skip; i < qsizetype(_notices.size()); ++i) {
        const Notice &notice = _notices[size_t(i)];
        if (notice.sentAtMs < oldest)
            continue;
        QJsonObject entry{{QStringLiteral("id"), notice.id},
                          {QStringLiteral("sent_at_ms"), notice.sentAtMs},
                          {QStringLiteral("event"), QJsonDocument::fromJson(notice.data).object()}};
        // A missing token stands for every device; load() reads it back as an empty string.
        if (!notice.token.isEmpty())
            entry.insert(QStringLiteral("token"), notice.token);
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
    constexpr qint64 kMaxSecretFileBytes = 4096;
    constexpr qsizetype kMinSecretChars = 16;
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::runtime_error(
            QStringLiteral("cannot open the secret file %1: %2").arg(path, errnoText(errno)).toStdString());
    struct stat info {};
    // Asks about the open descriptor, not the path, so that the file checked is the one read below
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error(
            QStringLiteral("the secret file %1 is not a regular file").arg(path).toStdString());
    }
    // Any permission bit for group or others is enough to refuse: mode 0640 leaves 040 after the
    // mask, while 0600 and 0400 leave 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        throw std::runtime_error(
            QStringLiteral("the secret file %1 can be read or written by others than its "
                           "owner (mode %2); make it mode 0600 (chmod 600)")
                .arg(path)
                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                .toStdString());
    }
    QByteArray bytes(kMaxSecretFileBytes, Qt::Uninitialized);
    qsizetype filled = 0;
    // One read may return fewer bytes than asked for, so it goes on until the end of the file or
    // the 4096 bytes are filled; a read interrupted by a signal is repeated.
    while (filled < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + filled, size_t(bytes.size() - filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        filled += count;
    }
    ::close(fd);
    bytes.truncate(filled);
    const qsizetype lineEnd = bytes.indexOf('\n');
    // Trimming also removes the carriage return of a Windows line ending. The minimum of 16 is
    // checked afterwards, so padding with spaces does not count towards it.
    const QByteArray secret = (lineEnd < 0 ? bytes : bytes.left(lineEnd)).trimmed();
    if (secret.size() < kMinSecretChars)
        throw std::runtime_error(QStringLiteral("the secret in %1 is shorter than %2 characters")
                                     .arg(path)
                                     .arg(kMinSecretChars)
                                     .toStdString());
    return secret;
}

} // namespace brimble::content_server
