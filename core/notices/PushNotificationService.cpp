/*
 * Connects the application to push messaging through one set-up coroutine that prepares the
 * messaging client and the local notifications, subscribes to messages, fetches the push token and
 * posts it to a notice server. Start-up waits for only part of that run; the rest continues
 * detached, so every spawned step catches and logs its own failures. A token refresh, a change of
 * notice server or the device reporter's default callback leads back into the same token
 * registration, and a successful one hands its identity and server to the reporter. The state is
 * static and shared by the whole process, and several registrations may overlap.
 */
#include "PushNotificationService.h"

#include "asset_pack_manager/AssetPackManager.h"
#include "asset_pack_manager/ContentOrigin.h"
#include "base/AppConfig.h"
#include "base/AppSettings.h"
#include "base/Async.h"
#include "base/Clock.h"
#include "base/DebugLog.h"
#include "base/Http.h"
#include "base/Logging.h"
#include "notices/NoticesHttp.h"
#include "platform/DeviceInfoSource.h"
#include "platform/LocalNotifications.h"
#include "platform/PlatformServices.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>

#include <vector>

namespace brimble {

namespace {

MessagingClient &messaging()
{
    return PlatformServices::instance().get<MessagingClient>();
}

// The connections made by the set-up, so that a repeated set-up after a failure does
// not subscribe twice (every message would otherwise be shown twice).
std::vector<QMetaObject::Connection> &subscriptions()
{
    static std::vector<QMetaObject::Connection> connections;
    return connections;
}

// Also leaves the list empty, so connections recorded afterwards belong to the new set-up alone.
// Disconnecting a connection whose client is already gone has no effect.
void dropSubscriptions()
{
    for (const auto &connection : subscriptions())
        QObject::disconnect(connection);
    subscriptions().clear();
}

// 32-bit FNV-1a: stable across runs and Qt versions, unlike qHash.
quint32 fnv1a(quint32 hash, const QByteArray &bytes)
{
    for (const char byte : bytes) {
        // The FNV-1a order: xor the byte in first, then multiply, with the product wrapping modulo
        // 2^32. The cast to quint8 keeps bytes above 0x7F from being sign-extended where char is
        // signed.
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash;
}

// The length goes in before the text so that neighbouring fields cannot run together. Title "ab"
// with body "c" feeds 01 "2:ab" 01 "1:c", while "a" with "bc" feeds 01 "1:a" 01 "2:bc"; without
// the lengths only the marker's place would tell them apart. The length counts UTF-8 bytes, not
// characters.
quint32 hashOptionalText(quint32 hash, const std::optional<QString> &text)
{
    // A marker byte keeps an absent text apart from an empty one.
    hash = fnv1a(hash, text ? QByteArrayLiteral("\x01") : QByteArrayLiteral("\x00"));
    if (text) {
        const QByteArray bytes = text->toUtf8();
        hash = fnv1a(hash, QByteArray::number(bytes.size()) + ':');
        hash = fnv1a(hash, bytes);
    }
    return hash;
}

// The explicit direction marks, embeddings, overrides and isolates.
bool isBidiFormatting(char16_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The carriage return is left out on purpose of this test: textForDisplay handles it first,
// because CR LF has to count as one break.
bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// An absent text stays absent rather than becoming empty, since _showForegroundNotification drops
// a message only when title and body are both absent.
std::optional<QString> forDisplay(const std::optional<QString> &text, bool keepLineBreaks)
{
    if (!text)
        return std::nullopt;
    return PushNotificationService::textForDisplay(*text, keepLineBreaks);
}

// Keeps a missing key (nullopt) apart from a key with an empty value, which is returned as an
// empty string and counts as a present text.
std::optional<QString> dataValue(const RemoteMessage &message, const char *key)
{
    const auto it = message.data.constFind(QLatin1String(key));
    if (it == message.data.constEnd())
        return std::nullopt;
    return *it;
}

// Built outside the coroutines: g++ 12 mishandles initializer lists in coroutine frames.
FormFields tokenFormFields(const QString &token, const DeviceRegistrationInfo &info, const QString &phoneNo)
{
    FormFields fields{
        {QStringLiteral("fcm_token"), token},         {QStringLiteral("device_name"), info.deviceName},
        {QStringLiteral("platform"), info.platform},  {QStringLiteral("phone_no"), phoneNo},
        {QStringLiteral("user_name"), info.userName},
    };
    // Only when set: the request of a machine without a class stays as it was.
    if (!info.className.isEmpty())
        fields.append({QStringLiteral("class"), info.className});
    return fields;
}

// The tokens whose registration is under way, each as often as it is.
QList<QString> &registering()
{
    // A list rather than a set because the same token can be registered twice at once, for
    // instance when the notice server changes during a retry pause. The first registration to end
    // removes one entry, and the token still counts as under way for the other.
    static QList<QString> tokens;
    return tokens;
}

// Counts the token as being registered while it lives.
class RegisteringToken {
public:
    explicit RegisteringToken(QString token) : _token(std::move(token)) { registering().append(_token); }
    // Runs on every way out of the registering coroutine, including early returns and exceptions,
    // so no entry outlives its registration. Copying is disabled because a copy would remove an
    // entry it never added.
    ~RegisteringToken() { registering().removeOne(_token); }
    RegisteringToken(const RegisteringToken &) = delete;
    RegisteringToken &operator=(const RegisteringToken &) = delete;

private:
    QString _token;
};

QPointer<DeviceReporter> &reporter()
{
    // A QPointer, so it turns null by itself when the reporter is deleted, either here or by its
    // parent, the application object. deviceReporter() relies on that to know when a new one is
    // needed.
    static QPointer<DeviceReporter> made;
    return made;
}

// A setting's value said to be unusable, once per value.
void warnOnce(const QString &line)
{
    static QSet<QString> said;
    if (said.contains(line))
        return;
    said.insert(line);
    qCWarning(lcNotices).noquote() << line;
}

qsizetype characterCount(const QString &text)
{
    // Counts code points, not UTF-16 units: a character outside the basic plane, such as an emoji,
    // has a QString size of 2 but counts as 1 here.
    return text.toUcs4().size();
}

HttpHeaders jsonAcceptHeader()
{
    return HttpHeaders{{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")}};
}

// The setting device_name where it names the machine, else the platform's name for it.
QString namedDevice(const QString &machineName)
{
    // The limit is inclusive: a setting of 256 characters is sent, one of 257 gives way to the
    // machine's name as a whole and is not cut.
    const std::optional<SettingValue> found = lookupSetting(kDeviceNameSetting);
    if (!found)
        return machineName;
    if (characterCount(found->value) > PushNotificationService::kMaxDeviceNameLength) {
        warnOnce(QStringLiteral("device_name (%1) is longer than %2 characters; the computer's name is sent")
                     .arg(found->source)
                     .arg(PushNotificationService::kMaxDeviceNameLength));
        return machineName;
    }
    return found->value;
}

} // namespace

QString platformWord()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_WIN)
    return QStringLiteral("windows");
#else
    // Any platform that is neither macOS nor Windows reports itself with this word.
    return QStringLiteral("linux");
#endif
}

QCoro::Task<> PushNotificationService::initialize()
{
    // A call made while another set-up runs returns at once and does not wait for that one.
    // Because _settingUp stays set during the token registration, this holds through its retry
    // pauses too.
    if (_initialized || _settingUp)
        co_return;
    // Start-up waits for the set-up up to the token registration, which goes on in the
    // background with the rest, and for that part only so long: past the limit (a
    // notification service that does not answer) the set-up goes on in the background too.
    auto progress = std::make_shared<SetUpProgress>();
    // Only a weak reference is kept in the class; this coroutine owns the progress object. Once
    // the wait ends at the limit the object is gone, and a later _releaseStartUp() finds nothing
    // to wake.
    _startUpWait = progress;
    spawn(_setUpInBackground());
    // The spawned set-up may get as far as the release before it first suspends. Its wakeup would
    // then have fired with nobody listening, and waiting now would last until the limit, so the
    // flag is checked first.
    if (!progress->released) {
        ClockTimer limit;
        QObject::connect(&limit, &ClockTimer::timeout, &progress->wakeup, &Wakeup::fire);
        limit.start(kStartUpWaitLimit);
        co_await qCoro(&progress->wakeup, &Wakeup::fired);
    }
}

void PushNotificationService::_releaseStartUp()
{
    if (const std::shared_ptr<SetUpProgress> progress = _startUpWait.lock()) {
        // The flag is set before the wakeup fires, so it also serves a caller that has not begun
        // to wait yet.
        progress->released = true;
        progress->wakeup.fire();
    }
    _startUpWait.reset();
}

QCoro::Task<> PushNotificationService::_setUpInBackground()
{
    _settingUp = true;
    co_await _setUp();
    // Cleared before start-up is released, so that code resumed by the release can call
    // initialize() again after a failure. On the successful path start-up was already released
    // inside _setUp() and the second release does nothing.
    _settingUp = false;
    _releaseStartUp();
}

QCoro::Task<> PushNotificationService::_setUp()
{
    try {
        // The client is looked up again after every wait rather than held across it.
        co_await messaging().initialize();
        messaging().onBackgroundMessage(&_firebaseMessagingBackgroundHandler);
        co_await _initializeLocalNotifications();
        co_await _requestPermission();
        // Has to come before the token subscription below, because it clears the list of
        // connections before filling it again.
        _listenForMessages();

        const std::optional<QString> token = co_await messaging().getToken();
        debugLog(QStringLiteral("FCM token: ") + maskedToken(token));
        // Stored before the registration starts, so that a change of server during it finds a
        // token and registers that with the new server as well.
        _token = token;
        // The registration talks to the network: start-up does not wait for it.
        _releaseStartUp();
        // Failures to register are logged inside and do not come back as exceptions, so the set-up
        // still counts as done when the server refused the token. The wait includes the retry
        // pauses, and _initialized stays false until they are over.
        co_await _saveDeviceToken(token);

        MessagingClient &client = messaging();
        subscriptions().push_back(
            QObject::connect(&client, &MessagingClient::tokenRefreshed, &client, [](const QString &newToken) {
                debugLog(QStringLiteral("FCM token refreshed: ") + maskedToken(newToken));
                _token = newToken;
                spawn(_saveDeviceToken(newToken));
            }));
        _initialized = true;
    } catch (...) {
        // Any step that throws ends the set-up here with _initialized still false, so a later
        // initialize() starts again from the first step. Message connections made before the
        // failure stay until _listenForMessages() replaces them.
        debugLog(QStringLiteral("Firebase notification setup failed: ") +
                 describeError(std::current_exception()));
    }
}

QCoro::Task<> PushNotificationService::_initializeLocalNotifications()
{
    if (!_localNotifications)
        _localNotifications = &PlatformServices::instance().get<LocalNotifications>();
    // A named value: g++ 12 destroys a braced temporary in a co_await expression twice.
    LocalNotificationSettings settings;
    settings.appName = QString::fromLatin1(kAppName);
    // The installed app's icon and desktop file, so that notifications carry both.
    settings.appIcon = QString::fromLatin1(kApplicationId);
    settings.desktopEntry = QString::fromLatin1(kApplicationId);
    co_await _localNotifications->initialize(settings);
}

QCoro::Task<> PushNotificationService::_requestPermission()
{
    NotificationPermissionOptions options;
    options.alert = true;
    options.badge = true;
    options.sound = true;
    options.announcement = false;
    options.carPlay = false;
    options.criticalAlert = false;
    options.provisional = false;
    options.providesAppNotificationSettings = false;
    // No answer is read: the set-up goes on whether or not the user grants the permission. Only an
    // exception stops it.
    co_await messaging().requestPermission(options);
    ForegroundPresentationOptions presentation;
    presentation.alert = true;
    presentation.badge = true;
    presentation.sound = true;
    co_await messaging().setForegroundNotificationPresentationOptions(presentation);
}

void PushNotificationService::_listenForMessages()
{
    MessagingClient &client = messaging();
    dropSubscriptions();
    // The client is also the context object, so the connection ends with it. The message arrives
    // by reference, but _showForegroundNotification takes it by value and so keeps its own copy
    // while suspended.
    subscriptions().push_back(
        QObject::connect(&client, &MessagingClient::messageReceived, &client,
                         [](const RemoteMessage &message) { spawn(_showForegroundNotification(message)); }));
    subscriptions().push_back(QObject::connect(
        &client, &MessagingClient::messageOpenedApp, &client, [](const RemoteMessage &message) {
            debugLog(QStringLiteral("FCM notification opened: ") + orNull(message.messageId));
        }));
    spawn(_logInitialMessage());
}

QCoro::Task<> PushNotificationService::_logInitialMessage()
{
    // Catches here because the coroutine is spawned: nobody awaits it, and a failed lookup
    // concerns only this log line, not the set-up.
    try {
        const std::optional<RemoteMessage> initial = co_await messaging().getInitialMessage();
        if (initial)
            debugLog(QStringLiteral("FCM initial notification: ") + orNull(initial->messageId));
    } catch (...) {
        debugLog(QStringLiteral("FCM initial notification lookup failed: ") +
                 describeError(std::current_exception()));
    }
}

QCoro::Task<> PushNotificationService::_showForegroundNotification(RemoteMessage message)
{
    // Title and body fall back to the data part separately: a notification with a title but no
    // body shows its own title with the body found under the data key "body". The title is kept to
    // one line, the body keeps its line breaks.
    const std::optional<QString> title =
        forDisplay(message.notification && message.notification->title ? message.notification->title
                                                                       : dataValue(message, "title"),
                   false);
    const std::optional<QString> body =
        forDisplay(message.notification && message.notification->body ? message.notification->body
                                                                      : dataValue(message, "body"),
                   true);
    if (!title && !body)
        co_return;

    // The whole data part travels with the notification as compact JSON, unfiltered: the clean-up
    // for display applies to title and body, not to these values.
    QJsonObject payload;
    for (auto it = message.data.constBegin(); it != message.data.constEnd(); ++it)
        payload.insert(it.key(), it.value());
    try {
        // Looked up here as well because a message may be shown without
        // _initializeLocalNotifications() having run first.
        if (!_localNotifications)
            _localNotifications = &PlatformServices::instance().get<LocalNotifications>();
        co_await _localNotifications->show(
            notificationIdFor(message), title, body,
            QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
    } catch (...) {
        debugLog(QStringLiteral("Foreground notification failed: ") +
                 describeError(std::current_exception()));
    }
}

// Hashes the texts as received, before the clean-up for display. Equal title and body give the
// same id, whatever the message id or data; the data part plays no role here.
qint32 PushNotificationService::notificationIdFor(const RemoteMessage &message)
{
    if (!message.notification)
        return kDataOnlyNotificationId;
    quint32 hash = 2166136261u;
    hash = hashOptionalText(hash, message.notification->title);
    hash = hashOptionalText(hash, message.notification->body);
    // The upper half of the unsigned range becomes negative: 4294967295 turns into -1. Ids may
    // therefore be any 32-bit value, including, by chance, the fixed one for data-only messages.
    return qint32(hash);
}

// The order of the tests matters: line breaks and tabs are mostly control characters themselves
// and would be dropped if the last test came first. "a", CR, LF, "b", tab, "c" becomes "a", LF, "b
// c" with line breaks kept and "a b c" without.
QString PushNotificationService::textForDisplay(const QString &text, bool keepLineBreaks)
{
    const QChar lineBreak = keepLineBreaks ? QChar(u'\n') : QChar(u' ');
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            shown += lineBreak;
        } else if (isLineBreak(c)) {
            shown += lineBreak;
        } else if (c == u'\t') {
            // Surrogates are not in the control category, so both halves of a character outside
            // the basic plane pass through one after the other and the character survives.
            shown += u' ';
        } else if (!isBidiFormatting(c) && QChar::category(c) != QChar::Other_Control) {
            shown += QChar(c);
        }
    }
    return shown;
}

QString PushNotificationService::maskedToken(const std::optional<QString> &token)
{
    if (!token)
        return QStringLiteral("null");
    constexpr qsizetype kShown = 6;
    // A token of up to six characters would be shown whole by the prefix, so only its length is
    // given. A token of 163 characters starting with "abcdef" gives "abcdef…(163 chars)".
    if (token->size() <= kShown)
        return QStringLiteral("(%1 chars)").arg(token->size());
    return token->left(kShown) + QStringLiteral("…(%1 chars)").arg(token->size());
}

// Takes the token by value because the coroutine outlives its callers' variables. Absent and blank
// tokens end it without a request, and errors after that are logged, so it can be spawned as well
// as awaited.
QCoro::Task<> PushNotificationService::_saveDeviceToken(std::optional<QString> token)
{
    const QString trimmed = token.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        co_return;
    // Lives until the coroutine ends, so isRegistering() stays true during the device lookup and
    // the pauses between tries, not just while a request is open.
    const RegisteringToken underWay(trimmed);
    try {
        const DeviceRegistrationInfo info = co_await _deviceInfo();
        const QString phoneNo = _fallbackPhoneNoForToken(trimmed);
        // Read after the wait for the device information, so a server chosen meanwhile is the one
        // used. From here on it is fixed: all tries go to this server with the same identity, and
        // a later change of server starts a registration of its own.
        const NoticeServer server = noticeServer();
        const QUrl url = server.configured ? contentServerUrl(QString::fromLatin1(kSaveTokenPath))
                                           : server.urlOf(QString::fromLatin1(kSaveTokenPath));
        // The token addresses this installation: never send it in the clear, and to
        // another server than content_server only when its notices are trusted.
        if (server.configured && !isAllowedServerAddress(url))
            throw HttpError(QStringLiteral("refusing to send the push token to %1: %2")
                                .arg(addressForDisplay(url), allowedServersText()));
        // The refusal is worked out for either kind of server but counts only for one that is not
        // the configured server; the address check above covers that one.
        if (const QString refusal = NoticeTrust(server, configuredNoticeKeys()).refusal();
            !server.configured && !refusal.isEmpty())
            throw HttpError(QStringLiteral("refusing to send the push token to %1: %2")
                                .arg(addressForDisplay(url), refusal));
        std::chrono::milliseconds floor = kFirstRegistrationRetry;
        for (int attempt = 1;; ++attempt) {
            const HttpResponse response = co_await noticesHttpClient().postForm(
                url, tokenFormFields(trimmed, info, phoneNo), jsonAcceptHeader(), kTokenSaveTimeLimit);
            if (response.status >= 200 && response.status <= 299) {
                // The reporter receives exactly what was sent and the server that accepted it, not
                // the settings or server in force by now.
                deviceReporter().registered(
                    trimmed, DeviceIdentity{info.deviceName, info.userName, info.className}, server);
                co_return;
            }
            // Only a 429 is worth another try; any other status outside 200 to 299 ends the
            // registration at once, as does the fourth 429.
            if (response.status != 429 || attempt == kRegistrationTries) {
                debugLog(QStringLiteral("FCM token save failed: %1 %2")
                             .arg(response.status)
                             .arg(QString::fromUtf8(response.body)));
                co_return;
            }
            // Refused for now (the server's share of registrations is used up): the same
            // token again after the pause asked for, rather than a new token each time.
            const std::chrono::milliseconds pause =
                std::min(std::max<std::chrono::milliseconds>(
                             retryAfterSeconds(response.retryAfter).value_or(std::chrono::seconds(0)), floor),
                         kMaxRegistrationRetry);
            qCInfo(lcNotices).noquote()
                << QStringLiteral(
                       "The push token's registration was refused for now (HTTP 429); trying again "
                       "in %1 s (try %2 of %3)")
                       .arg(double(pause.count()) / 1000.0)
                       .arg(attempt + 1)
                       .arg(kRegistrationTries);
            // Without a Retry-After the pauses are 2, 4 and 8 seconds. With a Retry-After of 5
            // each time they are 5, 5 and 8, as the floor overtakes it at the third; a Retry-After
            // of 3600 is cut to the maximum of 600.
            co_await delay(pause);
            floor = std::min(floor * 2, kMaxRegistrationRetry);
        }
    } catch (...) {
        debugLog(QStringLiteral("FCM token save error: ") + describeError(std::current_exception()));
    }
}

void PushNotificationService::setNoticeServer(NoticeServer server)
{
    // Setting the same server again must cost nothing: otherwise each repeated report of an
    // unchanged origin would send the token once more.
    if (server == noticeServer())
        return;
    _noticeServer = server;
    // Uses find() and a null check, since a server may be chosen when no messaging client is
    // registered.
    if (MessagingClient *client = PlatformServices::instance().find<MessagingClient>())
        client->listenTo(server);
    // Registered there too, which reports there once it gets through. Before the set-up
    // has the token, its own registration goes to the new server.
    if (_token && !_token->trimmed().isEmpty())
        spawn(_saveDeviceToken(*_token));
}

void PushNotificationService::_useContentOrigin(const ContentOrigin &origin, bool storedCopy)
{
    const NoticeServer before = noticeServer();
    QString why;
    switch (origin.kind) {
    case ContentOrigin::Kind::Folder:
        why = QStringLiteral("the manifest in use came from %1, which serves no notices")
                  .arg(origin.displayName);
        break;
    case ContentOrigin::Kind::Configured:
        setNoticeServer(NoticeServer::configuredServer());
        break;
    case ContentOrigin::Kind::Found: {
        QUrl base = origin.base;
        QString path = base.path();
        // Trailing slashes are removed so that one server has one address in comparisons:
        // "/packs//" becomes "/packs" and "/" becomes empty.
        while (path.endsWith(u'/'))
            path.chop(1);
        base.setPath(path);
        NoticeServer found = NoticeServer::at(base);
        // A found server that turns out to be the configured one is replaced by the settings' own
        // object, so that setNoticeServer() sees no change between the two. The refusal below is
        // still asked of it.
        if (found.configured)
            found = NoticeServer::configuredServer();
        const QString refusal = NoticeTrust(found, configuredNoticeKeys()).refusal();
        if (refusal.isEmpty())
            setNoticeServer(found);
        else
            why = QStringLiteral("%1 may not show notices here: %2").arg(origin.displayName, refusal);
        break;
    }
    }
    // Read again because a refused origin or a folder leaves the server as it was; comparing with
    // the earlier value keeps an unchanged server out of the log.
    const NoticeServer now = noticeServer();
    if (storedCopy)
        qCInfo(lcNotices).noquote()
            << QStringLiteral(
                   "The stored manifest is in use; notices stay with %1, the last server that served it%2")
                   .arg(now.describe(), why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why));
    else if (!why.isEmpty())
        qCInfo(lcNotices).noquote() << QStringLiteral("Notices stay with %1: %2").arg(now.describe(), why);
    else if (now != before)
        qCInfo(lcNotices).noquote()
            << QStringLiteral("Notices from %1, where the manifest in use came from").arg(now.describe());
}

namespace {
// Once the manifest of the run is loaded (the splash loads it; this shares that load),
// notices follow its server, also where that is the stored copy's and nothing changes.
QCoro::Task<> followLoadedManifest(AssetPackManager *manager)
{
    try {
        // The pointer is used again after this wait, so the manager must live until the load has
        // ended.
        co_await manager->loadManifest();
    } catch (...) {
        co_return; // no manifest at all: notices stay with the content server
    }
    PushNotificationService::_useContentOrigin(manager->contentOrigin(),
                                               manager->manifestOrigin().storedCopy);
}
} // namespace

void PushNotificationService::followContentOrigin(AssetPackManager &manager)
{
    // A second call replaces the first: only the manager given last is followed through the
    // signal.
    QObject::disconnect(_originConnection);
    AssetPackManager *followed = &manager;
    _originConnection =
        QObject::connect(&manager.contentOriginSignal(), &ContentOriginSignal::changed,
                         &manager.contentOriginSignal(), [followed](const ContentOrigin &origin) {
                             // The stored copy's server is taken (and said)
                             // once the load is over.
                             if (!followed->manifestOrigin().storedCopy)
                                 _useContentOrigin(origin, false);
                         });
    // Takes up the origin the manager already has, for which no change signal would come any more.
    // The spawned coroutine then covers the end of the load, including the stored copy that the
    // signal handler passes over.
    _useContentOrigin(manager.contentOrigin(), false);
    spawn(followLoadedManifest(followed));
}

bool PushNotificationService::isRegistering(const QString &token)
{
    // Trimmed as in _saveDeviceToken(), which records the trimmed token; an untrimmed one would
    // not be found.
    return registering().contains(token.trimmed());
}

QString PushNotificationService::className()
{
    const std::optional<SettingValue> found = lookupSetting(kClassSetting);
    if (!found)
        return QString();
    if (characterCount(found->value) > kMaxClassLength) {
        // An overlong class is dropped, not shortened, since a cut one could name another class.
        // The log line shows at most its first 64 UTF-16 units.
        warnOnce(QStringLiteral("class = \"%1\" (%2) is longer than %3 characters; no class is sent")
                     .arg(found->value.left(64), found->source)
                     .arg(kMaxClassLength));
        return QString();
    }
    return found->value;
}

DeviceReporter &PushNotificationService::deviceReporter()
{
    if (!reporter())
        useDeviceReporter(DeviceReporter::Options{}, DeviceReporter::Sources{});
    return *reporter();
}

void PushNotificationService::useDeviceReporter(DeviceReporter::Options options,
                                                DeviceReporter::Sources sources)
{
    // Deleting the old reporter invalidates references handed out by deviceReporter() earlier, so
    // they must not be kept across this call. Without an old one the delete does nothing.
    delete reporter().data();
    if (!sources.registerAgain)
        sources.registerAgain = [](QString token) { return _saveDeviceToken(std::move(token)); };
    // Lives as long as the application object, as the HTTP client it uses does.
    reporter() = new DeviceReporter(options, std::move(sources), QCoreApplication::instance());
}

QCoro::Task<DeviceRegistrationInfo> PushNotificationService::_deviceInfo()
{
    try {
        const MachineInfo machine =
            co_await PlatformServices::instance().get<DeviceInfoSource>().machineInfo();
        // The name goes out as the user wrote it; only a blank one is replaced.
        const QString name =
            machine.computerName.trimmed().isEmpty() ? machine.modelIdentifier : machine.computerName;
        co_return DeviceRegistrationInfo{namedDevice(name), platformWord(), machine.userName, className()};
    } catch (...) {
        debugLog(QStringLiteral("Device info lookup failed: ") + describeError(std::current_exception()));
    }
    // Reached only when the lookup threw. The settings for name and class still apply, so a
    // machine with device_name set is registered under that name, with the platform "unknown" and
    // no user name.
    co_return DeviceRegistrationInfo{namedDevice(QString::fromLatin1(kUnknownDeviceName)),
                                     QString::fromLatin1(kUnknownPlatform), QString(), className()};
}

// Keeps the first 20 ASCII letters and digits and skips everything else: "ab:C-1" gives
// "device_abC1". The same token always gives the same value, of at most 27 characters.
QString PushNotificationService::_fallbackPhoneNoForToken(const QString &token)
{
    constexpr qsizetype kMaxKept = 20;
    QString kept;
    for (const QChar c : token) {
        if (kept.size() == kMaxKept)
            break;
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'))
            kept += c;
    }
    return QStringLiteral("device_") + kept;
}

// Coroutines already spawned are not stopped, and the list of tokens being registered is left
// alone, since each entry goes when its coroutine ends. With _noticeServer empty, noticeServer()
// answers with the configured server again.
void PushNotificationService::resetForTests()
{
    dropSubscriptions();
    _initialized = false;
    _settingUp = false;
    _startUpWait.reset();
    _localNotifications = nullptr;
    _noticeServer.reset();
    _token.reset();
    QObject::disconnect(_originConnection);
    delete reporter().data();
}

QCoro::Task<> _firebaseMessagingBackgroundHandler(RemoteMessage message)
{
    try {
        // A failure here is logged and the message id is still written afterwards, so the arrival
        // of the message stays visible in the log.
        co_await PlatformServices::instance().get<MessagingClient>().initialize();
    } catch (...) {
        debugLog(QStringLiteral("Firebase background init failed: ") +
                 describeError(std::current_exception()));
    }
    debugLog(QStringLiteral("FCM background message: ") + orNull(message.messageId));
}

} // namespace brimble
