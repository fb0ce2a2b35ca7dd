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

#include <QCoroSignal>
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

// Answers 4xx that say nothing about the request itself: try again later.
bool isRefusalOfTheRequest(int status)
{
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

WarningBurst::Write noticeWarning()
{
    return [](const QString &line) { qCWarning(lcNotices).noquote() << line; };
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

std::optional<ShownNotice> shownNoticeFrom(const std::optional<QString> &stored)
{
    if (!stored)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(stored->toUtf8()).object();
    ShownNotice shown{
        object.value(QStringLiteral("id")).toString(),
        QDateTime::fromString(object.value(QStringLiteral("shown_at")).toString(), Qt::ISODate)};
    if (!shown.shownAt.isValid())
        return std::nullopt;
    return shown;
}

QString shownNoticeText(const ShownNotice &shown)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("id"), shown.id},
                                  {QStringLiteral("shown_at"), shown.shownAt.toUTC().toString(Qt::ISODate)}})
            .toJson(QJsonDocument::Compact));
}

// Of the notices about to be shown, the newest: the one with the highest id.
ShownNotice newestOf(const std::vector<RemoteMessage> &messages)
{
    const RemoteMessage *newest = &messages.back();
    qint64 newestId = -1;
    for (const RemoteMessage &message : messages) {
        bool isNumber = false;
        const qint64 id = message.messageId.value_or(QString()).toLongLong(&isNumber);
        if (isNumber && id > newestId) {
            newestId = id;
            newest = &message;
        }
    }
    // Whole seconds, as the record is written.
    QDateTime now = QDateTime::currentDateTimeUtc();
    now.setTime(QTime(now.time().hour(), now.time().minute(), now.time().second()));
    return ShownNotice{newest->messageId.value_or(QString()), now};
}

} // namespace

DesktopMessagingClient::DesktopMessagingClient(QObject *parent) : DesktopMessagingClient(Options{}, parent) {}

DesktopMessagingClient::DesktopMessagingClient(Options options, QObject *parent)
    : MessagingClient(parent), _options(std::move(options)), _parser(_options.maxEventBytes),
      _backoff(_options.firstRetry, _options.lastRetry, _options.random),
      _shownLimit(_options.maxShownPerHour, std::chrono::hours(1)),
      _ignoredIdWarnings(QStringLiteral("notice event ids ignored"), noticeWarning()),
      _oversizedWarnings(QStringLiteral("notice events dropped as too long"), noticeWarning()),
      _malformedWarnings(QStringLiteral("notice events dropped as malformed"), noticeWarning()),
      _overLimitWarnings(QStringLiteral("notices not shown over the hourly limit"), noticeWarning()),
      _storeWarnings(QStringLiteral("failures to store the last notice id"), noticeWarning()),
      _untrustedWarnings(QStringLiteral("notice events dropped as not trusted"), noticeWarning())
{
    connect(&_eventIdStoreTimer, &ClockTimer::timeout, this, &DesktopMessagingClient::storeEventIdSoon);
    // The last id is stored while the platform services still exist.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DesktopMessagingClient::stop);
}

DesktopMessagingClient::~DesktopMessagingClient()
{
    // The preferences store may be gone already (the registry lets its services go in
    // no particular order): the id is stored by stop(), which quitting calls.
    close(false);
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
    const std::optional<QString> lastShown = co_await store.getString(QString::fromLatin1(kLastShownKey));
    if (!self)
        co_return;
    if (!token || token->trimmed().isEmpty()) {
        token = makeToken();
        co_await store.setString(QString::fromLatin1(kTokenKey), *token);
        if (!self)
            co_return;
    }
    if (_initialized)
        co_return; // a second call that waited alongside
    _token = *token;
    _storedEventId = lastId.value_or(QString()).toUtf8();
    _lastEventId = _storedEventId;
    _storedLastShown = shownNoticeFrom(lastShown);
    _lastShown = _storedLastShown;
    // An id of any form says that this installation has listened before.
    _hadEventId = !_storedEventId.isEmpty();
    _initialized = true;
    if (!_lastEventId.isEmpty() && !isAcceptedEventId(_lastEventId)) {
        // Kept by an earlier version: the server would refuse every request with it.
        qCWarning(lcNotices).noquote()
            << QStringLiteral(
                   "Forgot the stored last notice id %1: not a decimal number of at most %2 digits")
                   .arg(eventIdForLog(_lastEventId))
                   .arg(kMaxEventIdDigits);
        _lastEventId.clear();
        co_await _storeEventIdNow(self);
    }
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
    if (!_started && !_stopped) {
        _started = true;
        _running = true;
        spawn(_listen(this));
    }
    // A copy: co_return would move from a member.
    const QString token = _token;
    co_return token;
}

void DesktopMessagingClient::listenTo(NoticeServer server)
{
    const bool changed = this->server() != server;
    _server = std::move(server);
    if (!changed || _stopped || !_started)
        return;
    qCInfo(lcNotices).noquote() << "Listening for notices at" << _server->describe();
    _backoff.reset();
    if (_reply) {
        _serverChanged = true;
        _reply->abort();
    } else if (!_running) {
        _running = true;
        spawn(_listen(this));
    }
}

void DesktopMessagingClient::stop()
{
    close(true);
}

void DesktopMessagingClient::close(bool storeLastId)
{
    _stopped = true;
    if (_reply)
        _reply->abort();
    setConnected(false);
    _eventIdStoreTimer.stop();
    if (storeLastId)
        storeEventIdSoon();
    // Whoever waits for a write of the id goes on.
    _eventIdStored.fire();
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

QCoro::Task<> DesktopMessagingClient::_listen(QPointer<DesktopMessagingClient> self)
{
    co_await _run(self);
    if (self)
        self->_running = false;
}

QCoro::Task<> DesktopMessagingClient::_run(QPointer<DesktopMessagingClient> self)
{
    bool failingSince = false; // a failure was logged and nothing connected since
    while (self && !self->_stopped) {
        // The server and the keys as they are now: listenTo() may have changed the one.
        const NoticeTrust trust(self->server(), configuredNoticeKeys());
        if (const QString refusal = trust.refusal(); !refusal.isEmpty()) {
            qCWarning(lcNotices).noquote() << "Notices are off:" << refusal;
            self->_trust.reset();
            co_return;
        }
        self->_trust = trust;
        self->_serverChanged = false;
        QUrl url = trust.server().urlOf(QString::fromLatin1(kNoticesPath));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("token"), self->_token);
        // A first stream catches up on the notices it would otherwise never hear of:
        // those sent while the app started and its token was being registered.
        const bool askCatchUp = self->_lastEventId.isEmpty() && !self->_hadEventId;
        if (askCatchUp)
            query.addQueryItem(QString::fromLatin1(kCatchUpQueryItem), QStringLiteral("1"));
        url.setQuery(query);
        bool unknownToken = false;
        const QByteArray sentEventId = self->_lastEventId;
        try {
            const HttpHeaders headers = streamHeaders(sentEventId);
            const ReplyPtr reply = co_await noticesHttpClient().openStream(url, self->_options.connectLimit,
                                                                           kReadBlockBytes, headers);
            if (!self)
                co_return;
            if (self->server() != trust.server())
                continue; // listenTo() chose another server meanwhile
            const int status = HttpClient::statusOf(reply.get());
            const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
            if (status == 200 && type.startsWith(QLatin1String("text/event-stream"))) {
                failingSince = false;
                const bool catchingUp = askCatchUp && !reply->rawHeader(kCatchUpHeader).isEmpty();
                const bool ended = co_await _readStream(self, reply.get(), catchingUp);
                if (!self)
                    co_return;
                self->_catchUp.reset();
                if (ended && !self->_stopped)
                    qCInfo(lcNotices) << "The notice stream ended; connecting again";
            } else {
                // An error answer's body explains it.
                const QByteArray body = co_await readErrorAnswer(reply.get(), self->_options.connectLimit);
                if (!self)
                    co_return;
                const QJsonObject answer = QJsonDocument::fromJson(body).object();
                unknownToken = status == 404 && answer.value(QStringLiteral("error")).toString() ==
                                                    QLatin1String(kUnknownTokenError);
                if (!unknownToken && isRefusalOfTheRequest(status) && !sentEventId.isEmpty() &&
                    self->_lastEventId == sentEventId) {
                    // The id may be what the server refuses (too long for its head, or
                    // not one it can read); without it the server tells where it stands.
                    qCWarning(lcNotices).noquote()
                        << QStringLiteral(
                               "The notice stream was refused (HTTP %1) with the last notice id %2; "
                               "asking again without it")
                               .arg(status)
                               .arg(eventIdForLog(sentEventId));
                    self->_lastEventId.clear();
                    co_await _storeEventIdNow(self);
                    if (!self)
                        co_return;
                }
                if (!unknownToken && !failingSince) {
                    failingSince = true;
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
            // A catch-up cut short is asked for again whole.
            self->_catchUp.reset();
            if (!failingSince && !self->_stopped && !self->_serverChanged) {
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
        if (self->_serverChanged)
            continue; // straight to the new server
        if (unknownToken) {
            co_await self->replaceUnknownToken();
            if (!self)
                co_return;
        } else {
            self->_unknownAnswers = 0;
        }
        const std::chrono::milliseconds pause = self->_backoff.next();
        co_await delay(pause);
    }
}

QCoro::Task<bool> DesktopMessagingClient::_readStream(QPointer<DesktopMessagingClient> self,
                                                      QNetworkReply *reply, bool catchingUp)
{
    self->_parser.reset();
    self->_catchUp.reset();
    if (catchingUp)
        self->_catchUp.emplace();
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
        if (!backoffReset && Clock::current().now() - connectedAt >= self->_options.firstRetry) {
            backoffReset = true;
            self->_backoff.reset();
        }
        std::vector<StreamEvent> events = self->_parser.feed(*block);
        std::vector<RemoteMessage> toShow;
        for (StreamEvent &event : events)
            self->takeEvent(std::move(event), toShow);
        if (!self->_lastEventId.isEmpty())
            self->_hadEventId = true;
        if (toShow.empty()) {
            self->storeEventIdSoon();
            continue;
        }
        // The ids are stored before the messages are shown: a crash in between loses
        // them rather than showing them twice. The hourly limit bounds these writes. The
        // record of the last notice shown goes in the same write.
        self->_lastShown = newestOf(toShow);
        co_await _storeEventIdNow(self);
        if (!self || self->_stopped)
            co_return false;
        for (const RemoteMessage &message : toShow) {
            self->remember(message);
            emit self->messageReceived(message);
            if (!self)
                co_return false;
        }
    }
    co_return false;
}

bool DesktopMessagingClient::isTrusted(const StreamEvent &event)
{
    if (!_trust || !_trust->checksSignatures())
        return true;
    // A long event has lost its data, so its signature cannot be checked.
    const NoticeTrust::Verdict verdict =
        event.oversized ? NoticeTrust::Verdict::Unsigned
                        : _trust->check(event.id.value_or(QByteArray()), event.data.value_or(QByteArray()),
                                        event.signature);
    if (NoticeTrust::shows(verdict))
        return true;
    _untrustedWarnings.warn(QStringLiteral("Dropped notice event %1 from %2: %3")
                                .arg(eventIdForLog(event.id), _trust->server().describe(),
                                     event.oversized ? QStringLiteral("longer than %1 bytes, so its "
                                                                      "signature cannot be checked")
                                                           .arg(_options.maxEventBytes)
                                                     : NoticeTrust::describe(verdict)));
    return false;
}

void DesktopMessagingClient::takeId(const QByteArray &id)
{
    if (_catchUp)
        _catchUp->lastId = id;
    else
        _lastEventId = id;
}

void DesktopMessagingClient::takeEvent(StreamEvent event, std::vector<RemoteMessage> &toShow)
{
    // From a server other than the content server, an event whose signature does not
    // verify is not taken at all: not shown, and its id not kept (a forged id would
    // hold back the real notices). The event telling where the stream stands still ends
    // a catch-up, so that what was verified before it is shown.
    if (!isTrusted(event)) {
        if (_catchUp && !event.data && !event.oversized)
            finishCatchUp(std::nullopt, toShow);
        return;
    }
    if (event.id && !isAcceptedEventId(*event.id)) {
        // Not kept, nor compared: the event counts as one without an id.
        _ignoredIdWarnings.warn(
            QStringLiteral("Ignored the id %1 of a notice event: not a decimal number of at most %2 digits")
                .arg(eventIdForLog(event.id))
                .arg(kMaxEventIdDigits));
        event.id.reset();
    }
    if (event.oversized) {
        _oversizedWarnings.warn(QStringLiteral("Dropped notice event %1: longer than %2 bytes")
                                    .arg(eventIdForLog(event.id))
                                    .arg(_options.maxEventBytes));
        if (event.id)
            takeId(*event.id);
        return;
    }
    if (!event.data) {
        // An id alone is the server telling where the stream stands now.
        if (_catchUp)
            finishCatchUp(event.id, toShow);
        else if (event.id)
            _lastEventId = *event.id;
        return;
    }
    if (event.id && !_lastEventId.isEmpty() && !isLaterEventId(*event.id, _lastEventId))
        return; // shown already
    RemoteMessage message;
    try {
        message = decodeNotice(*event.data);
    } catch (const std::exception &error) {
        _malformedWarnings.warn(QStringLiteral("Dropped notice event %1: %2")
                                    .arg(eventIdForLog(event.id), QString::fromUtf8(error.what())));
        if (event.id)
            takeId(*event.id);
        return;
    }
    if (event.id)
        takeId(*event.id);
    if (_catchUp) {
        _catchUp->newest.push_back(std::move(message));
        if (qsizetype(_catchUp->newest.size()) > std::max(0, _options.maxCatchUpShown)) {
            _catchUp->newest.pop_front();
            ++_catchUp->leftOut;
        }
        return;
    }
    if (!_shownLimit.take()) {
        _overLimitWarnings.warn(QStringLiteral("Notice %1 not shown: more than %2 notices within an hour")
                                    .arg(orNull(message.messageId))
                                    .arg(_options.maxShownPerHour));
        return;
    }
    toShow.push_back(std::move(message));
}

void DesktopMessagingClient::finishCatchUp(const std::optional<QByteArray> &position,
                                           std::vector<RemoteMessage> &toShow)
{
    CatchUp caughtUp = std::move(*_catchUp);
    _catchUp.reset();
    if (position)
        _lastEventId = *position;
    else if (!caughtUp.lastId.isEmpty())
        _lastEventId = caughtUp.lastId;
    if (caughtUp.leftOut > 0)
        qCInfo(lcNotices).noquote() << QStringLiteral(
                                           "Caught up on the notices of the last day: the newest %1 "
                                           "shown, %2 older ones not")
                                           .arg(caughtUp.newest.size())
                                           .arg(caughtUp.leftOut);
    for (auto it = caughtUp.newest.rbegin(); it != caughtUp.newest.rend(); ++it) {
        if (!_shownLimit.take()) {
            _overLimitWarnings.warn(QStringLiteral("Notice %1 not shown: more than %2 notices within an hour")
                                        .arg(orNull(it->messageId))
                                        .arg(_options.maxShownPerHour));
            continue;
        }
        toShow.push_back(std::move(*it));
    }
}

void DesktopMessagingClient::storeEventIdSoon()
{
    if (_storingEventId || (_lastEventId == _storedEventId && _lastShown == _storedLastShown))
        return;
    const auto now = Clock::current().now();
    const auto due =
        _lastEventIdStoreAt && !_stopped ? *_lastEventIdStoreAt + _options.eventIdStoreInterval : now;
    if (due <= now)
        spawn(_storeEventId(this));
    else if (!_eventIdStoreTimer.isActive())
        _eventIdStoreTimer.start(due - now);
}

QCoro::Task<> DesktopMessagingClient::_storeEventId(QPointer<DesktopMessagingClient> self)
{
    self->_eventIdStoreTimer.stop();
    self->_storingEventId = true;
    self->_lastEventIdStoreAt = Clock::current().now();
    const QByteArray id = self->_lastEventId;
    const std::optional<ShownNotice> shown = self->_lastShown;
    const bool withShown = shown && shown != self->_storedLastShown;
    const QString key = QString::fromLatin1(kLastEventIdKey);
    const QString shownKey = QString::fromLatin1(kLastShownKey);
    QString failure;
    try {
        PreferencesStore &store = self->preferences();
        if (id.isEmpty()) {
            co_await store.remove(key);
            if (withShown)
                co_await store.setString(shownKey, shownNoticeText(*shown));
        } else if (withShown) {
            QMap<QString, PreferenceValue> values;
            values.insert(key, QString::fromLatin1(id));
            values.insert(shownKey, shownNoticeText(*shown));
            co_await store.setValues(values);
        } else {
            co_await store.setString(key, QString::fromLatin1(id));
        }
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (!self)
        co_return;
    self->_storingEventId = false;
    if (failure.isEmpty()) {
        self->_storedEventId = id;
        self->_storedLastShown = shown;
    } else
        self->_storeWarnings.warn(QStringLiteral("The last notice id could not be stored: ") + failure);
    self->_eventIdStored.fire();
    // A newer id that came meanwhile; after a failure, another try a while later.
    if (failure.isEmpty() || !self->_stopped)
        self->storeEventIdSoon();
}

QCoro::Task<> DesktopMessagingClient::_storeEventIdNow(QPointer<DesktopMessagingClient> self)
{
    while (self && self->_storingEventId && !self->_stopped)
        co_await qCoro(&self->_eventIdStored, &Wakeup::fired);
    if (!self || self->_storingEventId ||
        (self->_lastEventId == self->_storedEventId && self->_lastShown == self->_storedLastShown))
        co_return;
    co_await _storeEventId(self);
}

QCoro::Task<> DesktopMessagingClient::replaceUnknownToken()
{
    ++_unknownAnswers;
    if (_unknownAnswers < kUnknownAnswersBeforeNewToken)
        co_return;
    // A new token nobody registers would be unknown too: wait for the listener.
    if (!isSignalConnected(QMetaMethod::fromSignal(&MessagingClient::tokenRefreshed)))
        co_return;
    // The token's registration is still under way (the server asked it to wait): the
    // server will know it soon, and a new token would only wait in the same queue.
    if (PushNotificationService::isRegistering(_token)) {
        _unknownAnswers = 0;
        co_return;
    }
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
