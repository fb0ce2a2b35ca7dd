/*
 * Keeps a long-lived HTTP event stream open to the content server and turns its events into
 * messageReceived signals. initialize() loads or makes the token and loads the last event id; the
 * first getToken() after that starts _run(), which connects, has _readStream() pass blocks through
 * the parser to handleEvent(), and pauses before connecting again. The last event id goes out with
 * the request and also sorts out repeats. Coroutines can outlast the client, so those that use it
 * after a wait hold a QPointer and check it first. stop() ends the loop for good.
 */
#include "DesktopMessagingClient.h"

#include "base/AppConfig.h"
#include "base/Async.h"
#include "base/Clock.h"
#include "base/DebugLog.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "notices/NoticesHttp.h"
#include "notices/PushNotificationService.h"
#include "platform/PlatformServices.h"
#include "platform/PreferencesStore.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWindow>

#include <array>

namespace brimble {

namespace {

constexpr qsizetype kTokenBytes = 16;
// The messages kept for clicks on their notifications.
constexpr std::size_t kShownRemembered = 100;
// What is read of an answer other than the stream (an error's explanation).
constexpr qsizetype kMaxErrorBodyBytes = 4096;
constexpr qint64 kReadBlockBytes = 64 * 1024;

QString shortId(const std::optional<QByteArray> &id)
{
    return id ? QString::fromUtf8(id->left(40)) : QStringLiteral("none");
}

HttpHeaders streamHeaders(const QByteArray &lastEventId)
{
    HttpHeaders headers{{QByteArrayLiteral("Accept"), QByteArrayLiteral("text/event-stream")},
                        {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")}};
    // With no event seen yet there is nothing to resume from, so the header is left out rather
    // than sent empty.
    if (!lastEventId.isEmpty())
        headers.append({QByteArrayLiteral("Last-Event-ID"), lastEventId});
    return headers;
}

// What an error answer says (its first kMaxErrorBodyBytes); the transfer itself counts as
// failed, so what arrived is read up to the failure.
QCoro::Task<QByteArray> readErrorAnswer(QNetworkReply *reply, std::chrono::milliseconds limit)
{
    QByteArray body;
    try {
        // The limit is handed to each read anew; it does not cover the loop as a whole.
        while (body.size() < kMaxErrorBodyBytes) {
            const std::optional<QByteArray> block =
                co_await HttpClient::readBlock(reply, limit, kMaxErrorBodyBytes);
            if (!block)
                break;
            body += *block;
        }
    } catch (const HttpError &) {
    }
    co_return body;
}

} // namespace

DesktopMessagingClient::DesktopMessagingClient(QObject *parent) : DesktopMessagingClient(Options{}, parent) {}

// _options must be declared before the members built from it: members are initialised in
// declaration order, and the parameter is empty-handed once moved from.
DesktopMessagingClient::DesktopMessagingClient(Options options, QObject *parent)
    : MessagingClient(parent), _options(std::move(options)), _parser(_options.maxEventBytes),
      _backoff(_options.firstRetry, _options.lastRetry, _options.random),
      _shownLimit(_options.maxShownPerHour, std::chrono::hours(1))
{
}

DesktopMessagingClient::~DesktopMessagingClient()
{
    // QPointers to this object clear only later, in ~QObject. A coroutine resumed while stop()
    // aborts the reply still sees the client and has to go by _stopped.
    stop();
}

PreferencesStore &DesktopMessagingClient::preferences()
{
    return PlatformServices::instance().get<PreferencesStore>();
}

QString DesktopMessagingClient::makeToken()
{
    // Four 32-bit words make the 16 bytes, which become 22 characters without padding. The
    // URL-safe alphabet lets the token go into a query as it is.
    std::array<quint32, kTokenBytes / sizeof(quint32)> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), kTokenBytes);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QCoro::Task<> DesktopMessagingClient::initialize()
{
    if (_initialized)
        co_return;
    QPointer<DesktopMessagingClient> self(this);
    PreferencesStore &store = preferences();
    std::optional<QString> token = co_await store.getString(QString::fromLatin1(kTokenKey));
    const std::optional<QString> lastId = co_await store.getString(QString::fromLatin1(kLastEventIdKey));
    if (!self)
        co_return;
    // A blank stored token counts as none. If storing the new one throws, _initialized stays false
    // and a later call starts over.
    if (!token || token->trimmed().isEmpty()) {
        token = makeToken();
        co_await store.setString(QString::fromLatin1(kTokenKey), *token);
        if (!self)
            co_return;
    }
    if (_initialized)
        co_return; // a second call that waited alongside
    // The three are set together with no wait between them, so whoever sees _initialized finds the
    // token and the last id in place.
    _token = *token;
    _lastEventId = lastId.value_or(QString()).toUtf8();
    _initialized = true;
}

void DesktopMessagingClient::onBackgroundMessage(BackgroundMessageHandler handler)
{
    // Notices arrive only while the app runs; the handler is kept for the interface.
    _backgroundHandler = handler;
}

QCoro::Task<AuthorizationStatus>
DesktopMessagingClient::requestPermission(NotificationPermissionOptions options)
{
    Q_UNUSED(options);
    // The exception is kept in the task and reaches the caller at its co_await, not at the call
    // itself.
    if (!_initialized)
        throw MessagingError(QStringLiteral("the messaging client is not initialised"));
    // The desktop asks no permission: the user switches notifications off in the
    // desktop's own settings.
    co_return AuthorizationStatus::Authorized;
}

QCoro::Task<>
DesktopMessagingClient::setForegroundNotificationPresentationOptions(ForegroundPresentationOptions options)
{
    Q_UNUSED(options);
    if (!_initialized)
        throw MessagingError(QStringLiteral("the messaging client is not initialised"));
    // Without this the function would have no coroutine keyword and would have to return a task
    // object itself.
    co_return;
}

// There is never a message that started the app: clicks reach the running process through
// notificationActivated(). Unlike its neighbours, this may be called before initialize().
QCoro::Task<std::optional<RemoteMessage>> DesktopMessagingClient::getInitialMessage()
{
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> DesktopMessagingClient::getToken()
{
    if (!_initialized)
        throw MessagingError(QStringLiteral("the messaging client is not initialised"));
    // The flag is set before the spawn because a QCoro task runs at once, up to its first wait.
    // After stop() no loop is started, but the token is still returned.
    if (!_started && !_stopped) {
        _started = true;
        spawn(_run(this));
    }
    // A copy: co_return would move from a member.
    const QString token = _token;
    co_return token;
}

void DesktopMessagingClient::stop()
{
    // Set before the abort, so that a loop woken by it sees the flag and leaves instead of
    // connecting again. A loop in its pause notices only when the pause is over.
    _stopped = true;
    if (_reply)
        _reply->abort();
    setConnected(false);
}

void DesktopMessagingClient::setConnected(bool connected)
{
    // stop(), _run() and its error path may all report the same loss; listeners hear of a change
    // only once.
    if (_connected == connected)
        return;
    _connected = connected;
    emit connectedChanged(connected);
}

QCoro::Task<> DesktopMessagingClient::_run(QPointer<DesktopMessagingClient> self)
{
    bool failingSince = false; // a failure was logged and nothing connected since
    while (self && !self->_stopped) {
        // Address, token and last event id are put together afresh in each round, so a token
        // replaced in the last round is used in this one.
        QUrl url = contentServerUrl(QString::fromLatin1(kNoticesPath));
        // The token addresses this installation: it goes over https only, or plain http
        // where the rest of the app's requests may.
        if (url.isLocalFile() || !isAllowedServerAddress(url)) {
            qCWarning(lcNotices).noquote()
                << "Notices are off: the notice stream at" << addressForDisplay(url)
                << "cannot be used (" + allowedServersText() + ')';
            // This ends the loop for good: _started stays set, so getToken() does not start
            // another.
            co_return;
        }
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("token"), self->_token);
        url.setQuery(query);
        bool unknownToken = false;
        try {
            const HttpHeaders headers = streamHeaders(self->_lastEventId);
            const ReplyPtr reply = co_await noticesHttpClient().openStream(url, self->_options.connectLimit,
                                                                           kReadBlockBytes, headers);
            if (!self)
                co_return;
            const int status = HttpClient::statusOf(reply.get());
            const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
            // The prefix test lets "text/event-stream; charset=utf-8" through. A 200 answer of
            // another type, such as an HTML page, is handled as an error.
            if (status == 200 && type.startsWith(QLatin1String("text/event-stream"))) {
                failingSince = false;
                const bool ended = co_await _readStream(self, reply.get());
                if (!self)
                    co_return;
                if (ended && !self->_stopped)
                    qCInfo(lcNotices) << "The notice stream ended; connecting again";
            } else {
                // An error answer's body explains it.
                const QByteArray body = co_await readErrorAnswer(reply.get(), self->_options.connectLimit);
                if (!self)
                    co_return;
                const QJsonObject answer = QJsonDocument::fromJson(body).object();
                // Both the status and the error text must match, so a plain 404 from a wrong path
                // does not cost the token. A body that is not JSON gives an empty object and so no
                // match.
                unknownToken = status == 404 && answer.value(QStringLiteral("error")).toString() ==
                                                    QLatin1String(kUnknownTokenError);
                if (!unknownToken && !failingSince) {
                    failingSince = true;
                    // The query is removed because it holds the token.
                    qCWarning(lcNotices).noquote()
                        << "The notice stream is not available:"
                        << HttpClient::describeStatus(status, reply->url().adjusted(QUrl::RemoveQuery))
                        << type;
                }
            }
        } catch (...) {
            if (!self)
                co_return;
            self->setConnected(false);
            if (!failingSince) {
                failingSince = true;
                // The token is part of the address; it is not for the log.
                QString why = describeError(std::current_exception());
                why.replace(self->_token, PushNotificationService::maskedToken(self->_token));
                qCWarning(lcNotices).noquote()
                    << "The notice stream broke off or cannot be reached; trying again with growing pauses:"
                    << why;
            }
        }
        if (!self || self->_stopped)
            co_return;
        self->setConnected(false);
        // This waits until after the try block because co_await is not allowed in a catch handler,
        // and so that both ways out of the block meet here.
        if (unknownToken) {
            co_await self->replaceUnknownToken();
            if (!self)
                co_return;
        } else {
            // Only unknown-token answers in a row count: after one such answer, a timeout and
            // another such answer, the count is 1.
            self->_unknownAnswers = 0;
        }
        // The pause follows every round that gets here, a stream that ended normally and a token
        // just replaced included.
        const std::chrono::milliseconds pause = self->_backoff.next();
        co_await delay(pause);
    }
}

// Reads one open stream until it ends. True means the server closed it; false means the client was
// stopped or destroyed, or the reply was deleted. Read errors pass through as exceptions to
// _run(), which logs them.
QCoro::Task<bool> DesktopMessagingClient::_readStream(QPointer<DesktopMessagingClient> self,
                                                      QNetworkReply *reply)
{
    // A half-received event from the last connection must not run into the first one of this
    // connection.
    self->_parser.reset();
    // Gives stop() the reply to abort; otherwise a quiet stream would hold the loop in its read.
    self->_reply = reply;
    self->setConnected(true);
    self->_unknownAnswers = 0;
    QPointer<QNetworkReply> guard(reply);
    // A successful connection starts the pauses afresh once it has lasted a while, so
    // that a server that accepts and drops at once is not hammered.
    bool backoffReset = false;
    const auto connectedAt = Clock::current().now();
    while (self && !self->_stopped && guard) {
        const std::optional<QByteArray> block =
            co_await HttpClient::readBlock(reply, self->_options.idleLimit, kReadBlockBytes);
        if (!self)
            co_return false;
        if (!block)
            co_return true;
        // The age is looked at only when a block arrives. With a firstRetry of 2 s, blocks at 1 s
        // and 3 s reset the pauses at the second one; a stream dropped after 1 s leaves them
        // growing.
        if (!backoffReset && Clock::current().now() - connectedAt >= self->_options.firstRetry) {
            backoffReset = true;
            self->_backoff.reset();
        }
        std::vector<StreamEvent> events = self->_parser.feed(*block);
        // One block can complete several events or none. They are handled strictly one after
        // another, which keeps the stored id in step with the stream.
        for (StreamEvent &event : events) {
            co_await self->handleEvent(std::move(event));
            if (!self)
                co_return false;
        }
    }
    co_return false;
}

// Decides what becomes of one event: dropped, taken as a mere position, skipped as a repeat, or
// shown. The event is taken by value because it must live across the waits.
QCoro::Task<> DesktopMessagingClient::handleEvent(StreamEvent event)
{
    QPointer<DesktopMessagingClient> self(this);
    if (event.oversized) {
        qCWarning(lcNotices).noquote() << QStringLiteral("Dropped notice event %1: longer than %2 bytes")
                                              .arg(shortId(event.id))
                                              .arg(_options.maxEventBytes);
        // The id counts as seen although the event was dropped; otherwise the next connection
        // would ask for the same oversized event again.
        if (event.id)
            co_await rememberEventId(*event.id);
        co_return;
    }
    if (!event.data) {
        // An id alone is the server telling where the stream stands now.
        if (event.id && *event.id != _lastEventId)
            co_await rememberEventId(*event.id);
        co_return;
    }
    // An event without an id cannot be compared and goes through, and so does the first one while
    // no id is known.
    if (event.id && !_lastEventId.isEmpty() && !isLaterEventId(*event.id, _lastEventId))
        co_return; // shown already
    RemoteMessage message;
    // A catch handler cannot co_await, so it only sets this flag and the id is stored after it.
    bool malformed = false;
    try {
        message = decodeNotice(*event.data);
    } catch (const std::exception &error) {
        malformed = true;
        qCWarning(lcNotices).noquote() << QStringLiteral("Dropped notice event %1: %2")
                                              .arg(shortId(event.id), QString::fromUtf8(error.what()));
    }
    if (malformed) {
        // As with oversized events, moving past the id keeps a notice that cannot be decoded from
        // being asked for again.
        if (event.id)
            co_await rememberEventId(*event.id);
        co_return;
    }
    // The id is stored before the message is shown: a crash in between loses one
    // notice rather than showing it twice.
    if (event.id)
        co_await rememberEventId(*event.id);
    // Storing may have taken a while, and the client may be stopped or gone by now. The notice is
    // then lost, as its id is already stored.
    if (!self || _stopped)
        co_return;
    // Repeats and malformed events have returned before this and use up none of the allowance. A
    // notice over the limit is dropped, not put off, since its id is already stored.
    if (!_shownLimit.take()) {
        qCWarning(lcNotices).noquote()
            << QStringLiteral("Notice %1 not shown: more than %2 notices within an hour")
                   .arg(orNull(message.messageId))
                   .arg(_options.maxShownPerHour);
        co_return;
    }
    // Kept before the signal goes out, so that a click finds the message however soon the
    // notification appears.
    remember(message);
    emit messageReceived(message);
}

QCoro::Task<> DesktopMessagingClient::rememberEventId(QByteArray id)
{
    // Memory comes first: if storing fails, repeats are still recognised and reconnecting still
    // resumes here, and only a restart falls back to the older id. No member is used after the
    // wait, so no QPointer is needed.
    _lastEventId = id;
    try {
        co_await preferences().setString(QString::fromLatin1(kLastEventIdKey), QString::fromUtf8(id));
    } catch (...) {
        qCWarning(lcNotices).noquote()
            << "The last notice id could not be stored:" << describeError(std::current_exception());
    }
}

QCoro::Task<> DesktopMessagingClient::replaceUnknownToken()
{
    // An early return below leaves the count as it is, so once a listener is connected the next
    // unknown answer is enough.
    ++_unknownAnswers;
    if (_unknownAnswers < kUnknownAnswersBeforeNewToken)
        co_return;
    // A new token nobody registers would be unknown too: wait for the listener.
    if (!isSignalConnected(QMetaMethod::fromSignal(&MessagingClient::tokenRefreshed)))
        co_return;
    // Reset before storing: if that fails, the old token stays in use and a full run of unknown
    // answers must come before another try.
    _unknownAnswers = 0;
    QPointer<DesktopMessagingClient> self(this);
    const QString token = makeToken();
    try {
        co_await preferences().setString(QString::fromLatin1(kTokenKey), token);
    } catch (...) {
        qCWarning(lcNotices).noquote()
            << "A new push token could not be stored:" << describeError(std::current_exception());
        co_return;
    }
    if (!self)
        co_return;
    qCInfo(lcNotices) << "The content server does not know this installation's push token; made a new one";
    // Taken over only once stored, so a restart does not bring back the old token. It is set
    // before the signal, so a listener that calls getToken() gets the new one.
    _token = token;
    emit tokenRefreshed(token);
}

void DesktopMessagingClient::remember(const RemoteMessage &message)
{
    const qint32 id = PushNotificationService::notificationIdFor(message);
    // A later message with the same notification id replaces the earlier one and moves to the
    // newest end, so an id occurs at most once.
    _shown.remove_if([id](const auto &entry) { return entry.first == id; });
    _shown.emplace_back(id, message);
    // One entry is added per call, so removing one is enough: the 101st pushes out the oldest.
    if (_shown.size() > kShownRemembered)
        _shown.pop_front();
}

void DesktopMessagingClient::notificationActivated(qint32 notificationId)
{
    // The newest come first, as they are the likeliest to be clicked. An id no longer kept sends
    // no signal, but the windows are still brought forward.
    for (auto it = _shown.rbegin(); it != _shown.rend(); ++it) {
        if (it->first != notificationId)
            continue;
        emit messageOpenedApp(it->second);
        break;
    }
    // The cast gives null when the process runs with a plain QCoreApplication, which has no
    // windows.
    if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        for (QWindow *window : gui->topLevelWindows()) {
            // Windows the app has hidden stay hidden.
            if (!window->isVisible())
                continue;
            // Only the minimized bit is cleared, so a maximized or full-screen window comes back
            // as it was.
            if (window->windowStates() & Qt::WindowMinimized)
                window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
            window->raise();
            window->requestActivate();
        }
    }
}

} // namespace brimble
